#pragma once

// The calling side of a connection: sends a request frame and waits for its reply, for at most
// the channel's timeout.
//
// Used for manager connections and for host channels. A connection frame that arrives brings a
// client socket, kept for takeClients(). After a failure that leaves the stream in an unknown
// state (the peer closed, a malformed frame, no reply in time) the channel is broken and every
// later call fails with kDeadPeer at once: a reply that comes late is never taken for the answer
// to a later request.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/api/credentials.h"
#include "platform/api/parcel.h"
#include "platform/api/unique_fd.h"
#include "platform/internal/transport.h"

namespace tulkan {

/// A socket to a client that the service manager handed over in a connection frame, and who the
/// client is.
struct ClientSocket {
  UniqueFd socket;
  Credentials caller;
  /// The handles the client may use, sorted; every handle when absent.
  std::optional<std::vector<uint32_t>> handles;
};

class Channel {
 public:
  /// timeout: how long one transaction may take, from sending to the reply; 0 waits for ever.
  explicit Channel(UniqueFd socket, std::chrono::milliseconds timeout = {});

  /// Sends a request for the object `handle` and waits for the reply. Returns the reply's status
  /// or a platform status: kTimedOut when no reply came in time, kDeadPeer, kBadFrame (also when
  /// a descriptor of data was read out of it already: nothing is sent), kTooLarge (a data parcel
  /// above kMaxParcelBytes is not sent) or kIoError. data's descriptors go with the request and
  /// stay data's. reply receives the reply's bytes and descriptors, and the status when it is not
  /// 0. When descriptor is given it receives the reply's first descriptor instead, if any.
  int32_t transact(uint32_t handle, uint32_t code, const Parcel& data, Parcel& reply,
                   uint32_t flags, UniqueFd* descriptor = nullptr);

  /// Sends a one-way request (kOneWay in flags), which gets no reply, waiting for room for at most
  /// the channel's timeout. Returns kOk, or the failure as transact() does.
  int32_t send(uint32_t handle, uint32_t code, const Parcel& data, uint32_t flags);

  /// Receives what has arrived, without waiting, and keeps the client sockets that connection
  /// frames bring. Returns kOk, or what broke the channel: kDeadPeer when the peer went away,
  /// kBadFrame when it sent anything but connection frames.
  int32_t receiveClients();
  /// The client sockets that connection frames brought. One whose descriptor was lost on the way
  /// (this process had no descriptor left to take it) is not among them.
  std::vector<ClientSocket> takeClients();

  int socket() const { return socket_.get(); }
  /// Whether the peer has closed its end (or the socket failed), seen without waiting.
  bool peerClosed() const;
  bool broken() const { return broken_; }

 private:
  // Keeps the client socket a connection frame brings.
  void keepClient(Frame& frame);
  int32_t fail(int32_t status, Parcel& reply);

  UniqueFd socket_;
  std::chrono::milliseconds timeout_;
  FrameReader reader_{true};
  std::vector<ClientSocket> clients_;
  bool broken_ = false;
};

}  // namespace tulkan
