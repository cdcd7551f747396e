// Hands arbitrary requests to the daemon's request handling, one service table and one watch
// table for the whole input, as peers of different users and connections would send them, under
// a policy that lets the stranger register some names and hides others from it; the watchers are
// given their events after each request and read them.
// Input: a sequence of records: peer byte, request code byte, data length byte, data bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "daemon/denial_log.h"
#include "daemon/policy.h"
#include "daemon/recorded_client_queues.h"
#include "daemon/request_handler.h"
#include "daemon/service_table.h"
#include "daemon/watch_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  using tulkan::PolicyRule;
  tulkan::Policy policy(1000);
  // The stranger may register every name and find only those that begin with an 'a'.
  policy.setRules({
      {PolicyRule::kRegister, tulkan::String16(""), true, PolicyRule::kUser, 4242, "fuzz", 1, "*"},
      {PolicyRule::kFind, tulkan::String16(""), true, PolicyRule::kUser, 1000, "fuzz", 2, "*"},
      {PolicyRule::kFind, tulkan::String16("a"), true, PolicyRule::kAnyone, 0, "fuzz", 3, "a*"},
  });
  tulkan::DenialLog denials(-1);  // refusals are not written anywhere
  tulkan::ServiceTable services;
  tulkan::WatchTable watches(services, policy);
  tulkan::RequestHandler handler(services, watches, policy, denials);
  tulkan::RecordedClientQueues clients;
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
    if (peer & 0x80) handler.clientClosed(connection);
    handler.handle(tulkan::Requester{connection, {uid, 0, 0}}, code, data, clients);
    watches.deliver(clients);
    for (uint32_t id = 1; id <= 4; ++id) {
      clients.take(id);
      watches.noteRead(id, clients);
    }
  }
  return 0;
}
