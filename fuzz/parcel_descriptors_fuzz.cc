// Reads arbitrary bytes as a parcel that came with descriptors, item by item in an order the input
// chooses, then hands over and closes what was left, as a host does after a request.
// Input: one byte giving how many descriptors came (modulo one more than a parcel holds), one byte
// of item kinds (two bits per item, used in turn), then the parcel's bytes.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "platform/api/parcel.h"
#include "platform/api/text_output.h"

namespace {

// The descriptors this process has open: every one the parcel was given must be closed after it.
size_t openDescriptors() {
  size_t count = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 2) return 0;
  const size_t given = input[0] % (tulkan::kMaxParcelDescriptors + 1);
  const uint8_t kinds = input[1];
  const size_t before = openDescriptors();
  {
    std::vector<tulkan::UniqueFd> descriptors;
    for (size_t i = 0; i < given; ++i) descriptors.emplace_back(::open("/dev/null", O_RDONLY));
    tulkan::Parcel parcel(std::vector<uint8_t>(input + 2, input + size), std::move(descriptors));
    std::set<int> handedOver;
    for (int item = 0; !parcel.hasError() && parcel.dataPosition() < parcel.dataSize(); ++item) {
      switch ((kinds >> (2 * (item % 4))) & 3) {
        case 0:
          parcel.readInt64();
          break;
        case 1:
          parcel.readFloat();
          break;
        case 2:
          parcel.readDouble();
          break;
        case 3: {
          tulkan::UniqueFd descriptor = parcel.readFileDescriptor();
          // A descriptor is handed over once, and only when read without error.
          if (descriptor.valid() == parcel.hasError()) __builtin_trap();
          if (descriptor.valid() && !handedOver.insert(descriptor.get()).second) __builtin_trap();
          break;
        }
      }
    }
    if (parcel.descriptorCount() != given) __builtin_trap();
    tulkan::StringTextOutput out;
    parcel.print(out);
    // What nobody read is handed over whole, and then the parcel holds none.
    const std::vector<tulkan::UniqueFd> rest = parcel.takeDescriptors();
    if (rest.size() + handedOver.size() > given || parcel.descriptorCount() != 0) __builtin_trap();
  }
  if (openDescriptors() != before) __builtin_trap();
  return 0;
}
