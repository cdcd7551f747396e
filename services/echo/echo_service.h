#pragma once

// The object tulkan-echo hosts: it answers every transaction with status 0 and a reply whose bytes
// are the data it received and whose descriptors are the ones that came with it, so that a caller
// sees exactly what it sent.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/api/hosted_object.h"

namespace tulkan {

struct EchoBehaviour {
  /// The status of answers to the interface query (the reply still holds the name).
  int32_t queryStatus = 0;
  /// A transaction with this code ends the process at once, unanswered.
  std::optional<uint32_t> exitOnCode;
  /// Codes answered this long after they arrive, from the host's loop, while other transactions
  /// are answered at once.
  std::map<uint32_t, std::chrono::milliseconds> delays;
  /// Where to append one line per transaction received; -1 for no log.
  int logFd = -1;
};

/// Made with makeShared and ended by its last reference.
class EchoService : public HostedObject {
 public:
  EchoService(std::string name, String16 interfaceName, EchoBehaviour behaviour);

 protected:
  ~EchoService() override = default;

  int32_t onRequest(const Credentials& caller, uint32_t code, Parcel& data, Parcel& reply,
                    uint32_t flags) override;
  int32_t onInterfaceQuery(Parcel& data, Parcel& reply, uint32_t flags) override;

 private:
  // Logs the transaction and ends the process when its code says so.
  void received(uint32_t code, const Parcel& data, uint32_t flags);

  std::string name_;
  EchoBehaviour behaviour_;
};

/// The log line of one transaction: "NAME CODE FLAGS HEX\n", code and flags in unsigned decimal,
/// the data bytes in lowercase hex without spaces, "-" when there are none.
std::string echoLogLine(const std::string& name, uint32_t code, uint32_t flags,
                        const std::vector<uint8_t>& data);

}  // namespace tulkan
