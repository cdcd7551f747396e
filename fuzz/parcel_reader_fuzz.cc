// Reads arbitrary bytes as a parcel, item by item in an order the input chooses, then prints it.
// Input: one byte of item kinds (two bits per item, used in turn), then the parcel's bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/api/parcel.h"
#include "platform/api/text_output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size == 0) return 0;
  const uint8_t kinds = input[0];
  tulkan::Parcel parcel(std::vector<uint8_t>(input + 1, input + size));
  parcel.setTransactionStatus(static_cast<int32_t>(kinds) - 128);
  for (int item = 0; !parcel.hasError() && parcel.dataPosition() < parcel.dataSize(); ++item) {
    switch ((kinds >> (2 * (item % 4))) & 3) {
      case 0:
        parcel.readInt32();
        break;
      case 1:
        parcel.readString16();
        break;
      case 2:
        parcel.readOptionalString16();
        break;
      case 3:
        parcel.readBinderRef();
        break;
    }
  }
  tulkan::StringTextOutput out;
  parcel.print(out);
  return 0;
}
