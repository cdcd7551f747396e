/*
 * Implements the single answer of a held request: the handle counts as live only while it holds an
 * unanswered request, and both move-assignment and destruction answer such a request with
 * kAbandoned first.
 */
#include "platform/api/pending_reply.h"

#include "platform/api/status.h"
#include "platform/internal/host_server.h"

namespace tulkan {

PendingReply& PendingReply::operator=(PendingReply&& other) noexcept {
  if (this != &other) {
    if (*this) answer(kAbandoned);
    held_ = std::move(other.held_);
  }
  return *this;
}

PendingReply::~PendingReply() {
  if (*this) {
    // Drops whatever reply was being written, so the abandonment goes out with an empty parcel.
    held_->reply = Parcel();
    answer(kAbandoned);
  }
}

PendingReply::operator bool() const { return held_ != nullptr && !held_->answered; }

const Credentials& PendingReply::caller() const { return held_->caller; }

bool PendingReply::oneWay() const { return held_->oneWay; }

Parcel& PendingReply::reply() { return held_->reply; }

bool PendingReply::answer(int32_t status) {
  if (!*this) return false;
  held_->answered = true;
  HostServer* host = held_->host;
  return host != nullptr && host->deliver(*held_, status);
}

}  // namespace tulkan
