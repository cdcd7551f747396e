#pragma once

// The daemon's clients as the request handler and the watch table see them: how much each has
// queued and not yet read, and the frames queued to it. The server holds the sockets behind it,
// so that what is answered and what watchers are told is decided without one.

#include <cstddef>
#include <cstdint>

#include "platform/api/unique_fd.h"
#include "platform/internal/protocol.h"

namespace tulkan {

/// Every call but isOpen() is about a client the server holds: one that has not been closed.
class ClientQueues {
 public:
  virtual ~ClientQueues() = default;

  /// Whether the client is connected and not about to be closed.
  virtual bool isOpen(uint32_t clientId) const = 0;
  /// Bytes queued to the client in the daemon.
  virtual size_t queuedBytes(uint32_t clientId) const = 0;
  /// Bytes sent to the client that it has not read: queued in the daemon or in its socket.
  virtual size_t unreadBytes(uint32_t clientId) const = 0;
  /// Descriptors queued to the client in the daemon.
  virtual size_t queuedDescriptors(uint32_t clientId) const = 0;
  /// Whether the client's user may make the daemon hold more bytes.
  virtual bool shareMayTake(uint32_t clientId) const = 0;

  /// Queues a frame to the client without writing it: flush() then.
  virtual void push(uint32_t clientId, const FrameHeader& header, const uint8_t* data) = 0;
  /// Writes what is queued to the client. Returns false when its socket failed.
  virtual bool flush(uint32_t clientId) = 0;
  /// Queues a frame, and the descriptor when valid, and writes. Returns false when the socket
  /// failed.
  virtual bool send(uint32_t clientId, const FrameHeader& header, const uint8_t* data,
                    UniqueFd descriptor) = 0;
  /// Makes a connected pair of sockets. Returns false when the daemon has no descriptors for it.
  virtual bool makeSocketPair(UniqueFd* first, UniqueFd* second) = 0;
  /// Leaves the client out of the turns until its user may make the daemon hold more.
  virtual void waitForShare(uint32_t clientId) = 0;
  /// Closes the client once the current round of events is handled.
  virtual void close(uint32_t clientId) = 0;
};

}  // namespace tulkan
