/*
 * Serves one peer socket in steps. serve() writes what is queued, reads if allowed, and hands
 * whole frames to the handler while answering is allowed. settle() then brings the shared
 * BufferBudget and the poller's interest up to date. Each Peer keeps in accounted_ what it last
 * added to the budget and moves the budget by the difference, so the budget's used_ is what the
 * live peers hold between them.
 */
#include "platform/peer.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <utility>

#include "platform/status.h"

namespace tulkan {

bool BufferBudget::takeFreed() { return std::exchange(freed_, false); }

// Example: with limit 100 and used 100 the budget is exhausted. A peer going from 30 to 10 leaves
// 80 and sets freed_ for takeFreed(). from is what this peer added before, so the subtraction
// cannot go below zero.
void BufferBudget::change(size_t from, size_t to) {
  const bool wasExhausted = exhausted();
  used_ = used_ - from + to;
  if (wasExhausted && !exhausted()) freed_ = true;
}

Peer::Peer(UniqueFd socket, uint64_t key, const PeerLimits& limits, Poller& poller,
           BufferBudget& budget)
    : socket_(std::move(socket)),
      key_(key),
      limits_(limits),
      poller_(poller),
      budget_(budget),
      reader_(false, limits.maxFrameBytes) {}

Peer::~Peer() { budget_.change(accounted_, 0); }

Status Peer::watch() { return poller_.add(socket_.get(), key_, true, false); }

bool Peer::serve(const Poller::Event& event, const FrameHandler& handle) {
  if (event.hangup || failed_) return false;
  // Writing first can shrink the queue, which lets mayAnswer() and mayRead() allow more in this
  // round.
  if (event.writable && !output_.flushTo(socket_.get()).ok()) return false;
  if (event.readable && mayRead()) {
    size_t received = 0;
    if (!reader_.receiveFrom(socket_.get(), &received).ok()) return false;
  }
  const bool open = answer(handle);
  settle();
  return open && !failed_;
}

bool Peer::send(const FrameHeader& header, const uint8_t* data, UniqueFd descriptor) {
  output_.pushFrame(header, data, std::move(descriptor));
  // A failed write is only flagged here; the caller learns of it through the return value and the
  // next serve().
  if (!output_.flushTo(socket_.get()).ok()) failed_ = true;
  settle();
  return !failed_;
}

size_t Peer::unreadBytes() const {
  int inSocket = 0;
  // A socket that cannot tell has its queue counted alone: the peer is then judged by what this
  // process holds for it.
  if (::ioctl(socket_.get(), SIOCOUTQ, &inSocket) < 0 || inSocket < 0) inSocket = 0;
  return output_.queuedBytes() + static_cast<size_t>(inSocket);
}

// With the default maxQueuedBytes of 0, any queued byte stops answers; with maxQueuedDescriptors
// at 1, one queued descriptor does. Once the budget is spent, only a peer with an empty queue is
// answered.
bool Peer::mayAnswer() const {
  if (output_.queuedBytes() > limits_.maxQueuedBytes) return false;
  if (output_.queuedDescriptors() >= limits_.maxQueuedDescriptors) return false;
  return !budget_.exhausted() || output_.empty();
}

// While the budget is spent, a peer holding partial input is not read further, so its held bytes
// grow no more until its frames are answered.
bool Peer::mayRead() const {
  return mayAnswer() && (!budget_.exhausted() || reader_.heldBytes() == 0);
}

bool Peer::answer(const FrameHandler& handle) {
  Frame frame;
  // When a reply fills the queue, the loop stops with frames left in the reader. A later serve()
  // with an empty event answers them.
  while (mayAnswer() && !failed_) {
    switch (reader_.takeFrame(&frame)) {
      case FrameReader::kFrameReady:
        if (!handle(frame)) return false;
        break;
      case FrameReader::kNeedMore:
        return true;
      case FrameReader::kMalformed:
      case FrameReader::kOversized:
        return false;
    }
  }
  return true;
}

void Peer::settle() {
  const size_t held = reader_.heldBytes() + output_.queuedBytes();
  budget_.change(accounted_, held);
  accounted_ = held;
  const bool input = mayRead();
  const bool output = !output_.empty();
  // The poller is asked to change only when the wanted interest differs from what was last set.
  if (input == watchingInput_ && output == watchingOutput_) return;
  // Watching the wrong events could leave the loop spinning on a peer it does not read.
  if (!poller_.modify(socket_.get(), key_, input, output).ok()) {
    failed_ = true;
    return;
  }
  watchingInput_ = input;
  watchingOutput_ = output;
}

}  // namespace tulkan
