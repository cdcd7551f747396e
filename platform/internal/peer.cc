/*
 * Serves one peer socket in turns driven by the poller. serve() flushes the queue, reads while
 * nothing whole is pending and hands frames to the handler. It then calls settle(), which charges
 * the bytes held to the peer's uid in the shared ByteShares and changes the poll interest only
 * when it differs from what is watched. A socket failure sets failed_, which stays set and ends
 * the peer at its next serve().
 */
#include "platform/internal/peer.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <utility>

#include "platform/api/status.h"

namespace tulkan {

Peer::Peer(UniqueFd socket, uint64_t key, uid_t uid, const PeerLimits& limits, Poller& poller,
           ByteShares& shares)
    : socket_(std::move(socket)),
      key_(key),
      uid_(uid),
      limits_(limits),
      poller_(poller),
      shares_(shares),
      reader_(limits.acceptDescriptors, limits.maxFrameBytes) {}

// Moving the charge from accounted_ to 0 returns everything this peer still held to its user's
// share.
Peer::~Peer() { shares_.change(uid_, accounted_, 0); }

Status Peer::watch() { return poller_.add(socket_.get(), key_, true, false); }

bool Peer::serve(const Poller::Event& event, const FrameHandler& handle) {
  if (event.hangup || failed_) return false;
  // Flushing first can make room in the queue, which may make mayRead() true for this same turn.
  if (event.writable && !flush()) return false;
  if (event.readable && mayRead()) {
    size_t received = 0;
    if (!reader_.receiveFrom(socket_.get(), &received).ok()) return false;
    account();
  }
  const bool open = answer(handle);
  // Checked after answering, so a frame that was just completed does not count as partial. The
  // timestamp is kept while the same partial frame persists, so its age runs from when it was
  // first seen.
  if (reader_.holdsPartialFrame()) {
    if (!partialSince_) partialSince_ = Deadline::Clock::now();
  } else {
    partialSince_.reset();
  }
  settle();
  return open && !failed_;
}

bool Peer::send(const FrameHeader& header, const uint8_t* data, UniqueFd descriptor) {
  output_.pushFrame(header, data, std::move(descriptor));
  return flush();
}

bool Peer::send(const FrameHeader& header, const uint8_t* data, std::vector<UniqueFd> descriptors) {
  output_.pushFrame(header, data, std::move(descriptors));
  return flush();
}

void Peer::push(const FrameHeader& header, const uint8_t* data) {
  output_.pushFrame(header, data, UniqueFd());
  // Only the charge is updated: the poller learns of the new output at the next flush() or
  // settle().
  account();
}

bool Peer::flush() {
  if (!output_.flushTo(socket_.get()).ok()) failed_ = true;
  settle();
  return !failed_;
}

bool Peer::hasWork() const { return !failed_ && reader_.holdsWholeFrame() && mayAnswer(); }

size_t Peer::unreadBytes() const {
  int inSocket = 0;
  // A socket that cannot tell has its queue counted alone: the peer is then judged by what this
  // process holds for it.
  if (::ioctl(socket_.get(), SIOCOUTQ, &inSocket) < 0 || inSocket < 0) inSocket = 0;
  return output_.queuedBytes() + static_cast<size_t>(inSocket);
}

// With the default limits, a single queued byte or a single queued descriptor already stops both
// answering and reading until the peer drains its queue.
bool Peer::mayAnswer() const {
  if (output_.queuedBytes() > limits_.maxQueuedBytes) return false;
  if (output_.queuedDescriptors() >= limits_.maxQueuedDescriptors) return false;
  return shares_.mayTake(uid_);
}

// A peer with a whole frame still unanswered is not read, so its input cannot grow past that one
// frame.
bool Peer::mayRead() const { return mayAnswer() && !reader_.holdsWholeFrame(); }

bool Peer::answer(const FrameHandler& handle) {
  Frame frame;
  // mayAnswer() is checked again before each frame, since each reply grows the queue. Frames left
  // over are what hasWork() reports.
  for (size_t handled = 0; handled < kFramesPerTurn && mayAnswer() && !failed_; ++handled) {
    switch (reader_.takeFrame(&frame)) {
      case FrameReader::kFrameReady:
        if (!handle(frame)) return false;
        // The reply counts before the next frame is judged.
        account();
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

void Peer::account() {
  const size_t held = reader_.heldBytes() + output_.heldBytes();
  // The previous charge is passed along with the new one, so ByteShares is told what was charged
  // before as well as what is charged now.
  shares_.change(uid_, accounted_, held);
  accounted_ = held;
}

void Peer::settle() {
  account();
  const bool input = mayRead();
  const bool output = !output_.empty();
  // The flags start as true and false, matching the interest that watch() registers, so the first
  // turn calls the poller only when that interest changes.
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
