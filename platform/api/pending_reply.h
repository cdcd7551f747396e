#pragma once

// A request that a hosted object answers later: taken in onRequest with keepRequest(), answered
// from the host's loop (a timer, a descriptor that became readable) while the host serves its
// other clients. Replies on one client's connection still go out in the order of its requests:
// an answer to a later request waits for the held earlier one.
//
// A handle answers once. One destroyed without an answer answers with kAbandoned, so that no
// caller waits for a request that nobody holds. When the client goes away first, the answer is
// dropped and answer() returns false. One thread: the host's.

#include <cstdint>
#include <memory>

#include "platform/api/credentials.h"
#include "platform/api/export.h"
#include "platform/api/parcel.h"

namespace tulkan {

struct HeldRequest;

class TULKAN_PLATFORM_EXPORT PendingReply {
 public:
  /// Holds nothing: what keepRequest() gives when the request cannot be held.
  PendingReply() = default;
  PendingReply(PendingReply&& other) noexcept = default;
  /// Answers the request this handle held, if any, with kAbandoned, then takes other's.
  PendingReply& operator=(PendingReply&& other) noexcept;
  /// Answers with kAbandoned when the request was not answered.
  ~PendingReply();

  /// Whether the handle holds a request not answered yet.
  explicit operator bool() const;
  /// Who sent the request.
  const Credentials& caller() const;
  /// Whether the request was one-way: its answer goes nowhere, but answering releases it.
  bool oneWay() const;
  /// The reply sent by answer(); empty when the request was kept. Must not be called on an empty
  /// handle.
  Parcel& reply();
  /// Sends reply() with status (of the service's own, not a status of isDeliveryFailure()).
  /// Returns true when the answer was queued for the client (or the request was one-way); false
  /// when the handle holds nothing, or the client went away or the host ended: the answer is
  /// dropped.
  bool answer(int32_t status);

 private:
  friend class HostServer;
  explicit PendingReply(std::shared_ptr<HeldRequest> held) : held_(std::move(held)) {}

  std::shared_ptr<HeldRequest> held_;
};

}  // namespace tulkan
