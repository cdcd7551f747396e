/*
 * Answers each transaction with the data bytes and descriptors the caller sent, after received()
 * logs it. A code listed in the behaviour's delays, with a host attached, keeps the request and
 * answers it later from the host's loop; every other code is answered at once. onInterfaceQuery
 * lets the base class write the reply and returns the configured status. A code matching
 * exitOnCode ends the process inside received(), so it is logged but never answered.
 */
#include "services/echo/echo_service.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/api/service_host.h"

namespace tulkan {

EchoService::EchoService(std::string name, String16 interfaceName, EchoBehaviour behaviour)
    : HostedObject(std::move(interfaceName)),
      name_(std::move(name)),
      behaviour_(std::move(behaviour)) {}

int32_t EchoService::onRequest(const Credentials& /*caller*/, uint32_t code, Parcel& data,
                               Parcel& reply, uint32_t flags) {
  received(code, data, flags);
  const auto delay = behaviour_.delays.find(code);
  if (delay != behaviour_.delays.end() && host() != nullptr) {
    // A refused request is answered busy by the host; a client gone by then gets nothing.
    auto later = std::make_shared<PendingReply>(keepRequest());
    if (*later) {
      // The echo goes into the kept request's reply; the reply parameter is left untouched on this
      // path.
      later->reply() = Parcel(data.bytes(), data.takeDescriptors());
      host()->runAfter(delay->second, [later] { later->answer(kOk); });
    }
    return kOk;
  }
  reply = Parcel(data.bytes(), data.takeDescriptors());
  return kOk;
}

int32_t EchoService::onInterfaceQuery(Parcel& data, Parcel& reply, uint32_t flags) {
  received(INTERFACE_QUERY_CODE, data, flags);
  HostedObject::onInterfaceQuery(data, reply, flags);
  return behaviour_.queryStatus;
}

void EchoService::received(uint32_t code, const Parcel& data, uint32_t flags) {
  if (behaviour_.logFd >= 0) {
    const std::string line = echoLogLine(name_, code, flags, data.bytes());
    // One write per line on a file opened for appending: lines never interleave.
    [[maybe_unused]] const ssize_t written = ::write(behaviour_.logFd, line.data(), line.size());
  }
  // _Exit runs no destructors or atexit handlers; the log line has already gone out by a direct
  // write, so it is not lost.
  if (behaviour_.exitOnCode && *behaviour_.exitOnCode == code) std::_Exit(0);
}

std::string echoLogLine(const std::string& name, uint32_t code, uint32_t flags,
                        const std::vector<uint8_t>& data) {
  static const char kHex[] = "0123456789abcdef";
  std::string line = name + ' ' + std::to_string(code) + ' ' + std::to_string(flags) + ' ';
  if (data.empty()) line += '-';
  // Each byte becomes two hex digits, high nibble first: bytes 0x0f, 0xab give "0fab".
  for (uint8_t byte : data) {
    line += kHex[byte >> 4];
    line += kHex[byte & 0xF];
  }
  line += '\n';
  return line;
}

}  // namespace tulkan
