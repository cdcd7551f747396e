// Hands arbitrary requests to the daemon's request handling, one registry for the whole input, as
// peers of different users and connections would send them.
// Input: a sequence of records: peer byte, request code byte, data length byte, data bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "daemon/service_table.h"
#include "daemon/request_handler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  tulkan::ServiceTable registry;
  tulkan::RequestHandler handler(registry, 1000);
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t peer = input[at];
    const uint32_t code = input[at + 1] % 6;
    const size_t length = input[at + 2] * 4u;
    at += 3;
    const size_t available = length <= size - at ? length : size - at;
    tulkan::Parcel data(std::vector<uint8_t>(input + at, input + at + available));
    at += available;
    // Connections 1 to 4; users root, the owner and a stranger; a high bit ends a connection.
    const uint32_t connection = (peer & 3u) + 1;
    const uid_t uid = (peer >> 2 & 3u) == 0 ? 0 : (peer >> 2 & 3u) == 1 ? 1000 : 4242;
    if (peer & 0x80) registry.removeHost(connection);
    handler.handle(tulkan::Requester{connection, uid}, code, data);
  }
  return 0;
}
