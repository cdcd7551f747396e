#pragma once

// Registrations and removals as they happen, told by the service manager: what `tulkan wait` and
// `tulkan watch` are made of, and what a program uses to wait for a service without asking again
// and again.
//
// A watch has a connection to the manager of its own. It first reports every name registered when
// it began (kAdded each), then kCurrentNamesSent, then each registration and removal in the
// order the manager made them, each once: nothing happens unseen between the two. One thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/api/deadline.h"
#include "platform/api/export.h"
#include "platform/api/string16.h"
#include "platform/api/unique_fd.h"

namespace tulkan {

class FrameReader;

class TULKAN_PLATFORM_EXPORT RegistryWatch {
 public:
  struct Event {
    enum Kind { kAdded, kRemoved, kCurrentNamesSent };
    Kind kind = kCurrentNamesSent;
    /// The name that came or went; empty for kCurrentNamesSent.
    String16 name;
  };

  /// Asks the manager on socket (a connection for the watch alone) to report every name, or only
  /// `name` when given, waiting at most timeout (0: for ever) for its answer, and puts the watch in
  /// *watch. Returns kOk; the status of a transaction that got no answer (kTimedOut, kDeadPeer,
  /// kBadFrame...); or the manager's refusal.
  static int32_t start(UniqueFd socket, const std::optional<String16>& name,
                       std::chrono::milliseconds timeout, std::unique_ptr<RegistryWatch>* watch);

  /// Waits until the deadline for the next event. Returns kOk with *event; kTimedOut when none
  /// came in time (the watch goes on); kDeadPeer when the manager went away; kDropped when it
  /// dropped the watch because its events were not read in time; kBadFrame when it sent anything
  /// else. After any but kOk and kTimedOut, every later call returns the same.
  int32_t next(const Deadline& deadline, Event* event);

  /// The connection's socket, for a caller that waits for it among other descriptors: next() with
  /// a deadline passed already takes what has arrived without waiting.
  int socket() const { return socket_.get(); }

  // Out of line: the frame reader is internal to the library.
  ~RegistryWatch();

 private:
  explicit RegistryWatch(UniqueFd socket);

  UniqueFd socket_;
  std::unique_ptr<FrameReader> reader_;
  int32_t ended_ = 0;  // the status the watch ended with, once it has
};

}  // namespace tulkan
