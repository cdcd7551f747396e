#pragma once

// The daemon's event loop: accepts connections, reads request frames, has the request handler
// answer them, and writes the replies, all in one thread without ever blocking on a peer.
//
// A connection that sends a malformed or oversized frame is closed; one that stops reading its
// replies is not read from until it catches up. When a connection ends, every name it registered
// goes with it.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "daemon/registry.h"
#include "daemon/request_handler.h"
#include "platform/transport.h"
#include "platform/unique_fd.h"

namespace tulkan {

class Server {
 public:
  Server(UniqueFd listener, Registry& registry, RequestHandler& handler);

  /// Blocks SIGTERM and SIGINT, which from now on end run() instead of the process. Returns false
  /// when that fails.
  bool start();
  /// Serves until SIGTERM or SIGINT arrives. Returns 0 then, 1 when the loop itself fails.
  int run();

 private:
  struct Connection {
    uint32_t id;
    UniqueFd socket;
    uid_t uid;
    FrameReader reader{false};
    OutputQueue output;
    bool reading = true;   // watched for input
    bool writing = false;  // watched for output room
  };

  bool makeEventLoop();
  void acceptConnections();
  void onReadable(Connection& connection);
  void onWritable(Connection& connection);
  // Answers the whole requests that have arrived. Returns false when the connection must close.
  bool answerRequests(Connection& connection);
  void send(Connection& connection, const FrameHeader& header, const uint8_t* data,
            UniqueFd descriptor);
  // Writes what the connection's queue holds and watches for what it can take next.
  void flush(Connection& connection);
  void watch(Connection& connection);
  // The one clean-up of a connection: its names go, then its socket.
  void close(uint32_t id);

  UniqueFd listener_;
  UniqueFd spare_;  // given up to accept-and-close a connection when descriptors run out
  UniqueFd epoll_;
  UniqueFd signals_;
  Registry& registry_;
  RequestHandler& handler_;
  std::unordered_map<uint32_t, std::unique_ptr<Connection>> connections_;
  std::vector<uint32_t> closing_;  // connections to close once the current event is handled
  uint32_t nextId_ = 1;
};

}  // namespace tulkan
