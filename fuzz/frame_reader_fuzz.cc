// Feeds arbitrary bytes through a socket to a frame reader, as the daemon (descriptors refused) and
// a client (descriptors accepted) read them, in pieces whose sizes the input chooses.
// Input: one byte choosing the reader and the piece size, then the stream's bytes.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "platform/internal/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size == 0) return 0;
  const bool acceptDescriptors = (input[0] & 0x80) != 0;
  const size_t piece = (input[0] & 0x7F) + 1u;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) < 0) return 0;
  tulkan::UniqueFd writer(ends[0]);
  tulkan::UniqueFd reader(ends[1]);
  tulkan::FrameReader frames(acceptDescriptors);
  tulkan::Frame frame;
  bool broken = false;
  for (size_t at = 1; at < size && !broken; at += piece) {
    const size_t length = at + piece <= size ? piece : size - at;
    if (::write(writer.get(), input + at, length) != static_cast<ssize_t>(length)) break;
    size_t received = 0;
    if (!frames.receiveFrom(reader.get(), &received).ok() || received == 0) break;
    tulkan::FrameReader::Result result;
    while ((result = frames.takeFrame(&frame)) == tulkan::FrameReader::kFrameReady) {
    }
    broken = result != tulkan::FrameReader::kNeedMore;
  }
  return 0;
}
