#pragma once

// ClientQueues without sockets, for the daemon's tests: every frame queued is kept, in order,
// and counts as queued until the test reads it with take(); what the server would report of a
// client (unread bytes, queued descriptors, a full share, a failed socket) is set by the test.

#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "daemon/client_queues.h"

namespace tulkan {

struct RecordedFrame {
  FrameHeader header;
  std::vector<uint8_t> data;
  bool descriptor = false;
};

class RecordedClientQueues : public ClientQueues {
 public:
  bool isOpen(uint32_t id) const override { return !closed.contains(id); }
  size_t queuedBytes(uint32_t id) const override {
    size_t bytes = 0;
    if (const auto queued = frames.find(id); queued != frames.end()) {
      for (const RecordedFrame& frame : queued->second) {
        bytes += kFrameHeaderBytes + frame.data.size();
      }
    }
    return bytes;
  }
  size_t unreadBytes(uint32_t id) const override { return queuedBytes(id) + valueOf(unread, id); }
  size_t queuedDescriptors(uint32_t id) const override { return valueOf(descriptors, id); }
  bool shareMayTake(uint32_t id) const override { return !shareFull.contains(id); }
  void push(uint32_t id, const FrameHeader& header, const uint8_t* data) override {
    frames[id].push_back(RecordedFrame{header, std::vector<uint8_t>(data, data + header.size)});
  }
  bool flush(uint32_t id) override { return !failing.contains(id); }
  bool send(uint32_t id, const FrameHeader& header, const uint8_t* data, UniqueFd fd) override {
    if (failing.contains(id)) return false;
    push(id, header, data);
    frames[id].back().descriptor = fd.valid();
    return true;
  }
  bool makeSocketPair(UniqueFd* first, UniqueFd* second) override {
    int ends[2];
    if (noDescriptors || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0)
      return false;
    first->reset(ends[0]);
    second->reset(ends[1]);
    return true;
  }
  void waitForShare(uint32_t id) override { waiting.insert(id); }
  void close(uint32_t id) override { closed.insert(id); }

  /// The frames queued to the client since the last take(): it has read them.
  std::vector<RecordedFrame> take(uint32_t id) { return std::exchange(frames[id], {}); }

  std::map<uint32_t, std::vector<RecordedFrame>> frames;
  std::map<uint32_t, size_t> unread;       // unread bytes beyond what is queued here
  std::map<uint32_t, size_t> descriptors;  // descriptors queued
  std::set<uint32_t> shareFull, failing;   // users' shares full; sockets that failed
  bool noDescriptors = false;              // socket pairs cannot be made
  std::set<uint32_t> waiting, closed;      // waitForShare(), close() were called

 private:
  template <typename Map>
  static typename Map::mapped_type valueOf(const Map& map, uint32_t id) {
    const auto found = map.find(id);
    return found == map.end() ? typename Map::mapped_type() : found->second;
  }
};

}  // namespace tulkan
