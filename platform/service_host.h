#pragma once

// Hosts objects in this process: registers them by name with the service manager and serves the
// transactions other processes send them.
//
//   auto host = ServiceHost::connect();
//   host->registerService(String16("settings"), makeShared<SettingsStore>());
//   host->serve();
//
// The names live as long as the host's connection to the manager: when the process ends, or the
// ServiceHost is destroyed, they disappear. One thread; serve() runs the loop until the manager
// goes away.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/channel.h"
#include "platform/hosted_object.h"

namespace tulkan {

class ServiceHost {
 public:
  /// Connects to the service manager at serviceManagerPath(). Returns null when nothing answers.
  static std::unique_ptr<ServiceHost> connect();

  explicit ServiceHost(UniqueFd managerSocket);

  /// Registers object under name. Returns kOk, or the manager's refusal: kNameTaken,
  /// kPermissionDenied (only root and the manager's own user may register), kInvalidName; or
  /// kDeadPeer when the manager is gone. One object may be registered under several names.
  int32_t registerService(const String16& name, const sp<HostedObject>& object);

  /// Serves transactions until the connection to the manager ends; then returns kDeadPeer.
  int32_t serve();

 private:
  // A connection from a client. Its socket is non-blocking and its replies wait in a queue, so
  // that a client that stops reading stalls only itself.
  struct Client {
    UniqueFd socket;
    FrameReader reader{false};
    OutputQueue output;
  };

  void acceptConnections();
  void addClient(UniqueFd socket);
  // Handles what poll reported for a client. Returns false when the client is done with (closed,
  // gone, or sent something malformed).
  bool serveClient(Client& client, short events);
  // Answers the whole requests that have arrived, as long as the client's queue has room.
  bool answerRequests(Client& client);
  // Has the object the request names handle it; returns the reply and sets *status.
  Parcel answer(Frame& request, int32_t* status);

  Channel manager_;
  std::unordered_map<uint32_t, sp<HostedObject>> objects_;
  std::vector<std::unique_ptr<Client>> clients_;
};

}  // namespace tulkan
