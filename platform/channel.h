#pragma once

// The calling side of a connection: sends a request frame and waits for its reply.
//
// Used for the connection to the service manager and for connections to hosting processes. A
// kConnection frame that arrives while waiting is kept for takeConnections(). After a failure that
// leaves the stream in an unknown state (the peer closed, a malformed frame) the channel is broken
// and every later call fails with kDeadPeer at once.

#include <cstdint>
#include <vector>

#include "platform/parcel.h"
#include "platform/transport.h"
#include "platform/unique_fd.h"

namespace tulkan {

class Channel {
 public:
  explicit Channel(UniqueFd socket);

  /// Sends a request for the object `handle` and waits for the reply. Returns the reply's status
  /// or a platform status; reply receives the reply's bytes, and the status when it is not 0.
  /// A data parcel above kMaxParcelBytes is not sent: kTooLarge. When descriptor is given it
  /// receives the descriptor that came with the reply, if any.
  int32_t transact(uint32_t handle, uint32_t code, const Parcel& data, Parcel& reply,
                   uint32_t flags, UniqueFd* descriptor = nullptr);

  /// The sockets that kConnection frames brought while waiting for replies.
  std::vector<UniqueFd> takeConnections();

  int socket() const { return socket_.get(); }
  FrameReader& reader() { return reader_; }
  bool broken() const { return broken_; }

 private:
  int32_t fail(int32_t status, Parcel& reply);

  UniqueFd socket_;
  FrameReader reader_{true};
  std::vector<UniqueFd> connections_;
  bool broken_ = false;
};

}  // namespace tulkan
