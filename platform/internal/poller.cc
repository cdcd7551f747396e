/*
 * Wraps a Linux epoll set. Each descriptor is registered with the caller's key in the event data,
 * and wait turns epoll's ready list back into Events carrying that key. add and modify share
 * control, which sets only EPOLLIN and EPOLLOUT, so watching is level-triggered.
 * releaseMemoryWhenIdle sets a flag that wait acts on once a poll that does not wait finds nothing
 * ready.
 */
#include "platform/internal/poller.h"

#include <errno.h>
#include <malloc.h>
#include <sys/epoll.h>

#include <string>

namespace tulkan {
namespace {

// Events taken at once: enough for every connection one user may hold at the daemon and more, so
// that a socket which just became ready is seen at the next wait however many others stay ready.
constexpr int kEventsPerWait = 512;

}  // namespace

Status Poller::open() {
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  return epoll_.valid() ? Status() : Status::fromErrno("cannot make the poll set");
}

Status Poller::add(int fd, uint64_t key, bool readable, bool writable) {
  return control(EPOLL_CTL_ADD, fd, key, readable, writable);
}

Status Poller::modify(int fd, uint64_t key, bool readable, bool writable) {
  return control(EPOLL_CTL_MOD, fd, key, readable, writable);
}

Status Poller::remove(int fd) {
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr) == 0) return Status();
  return Status::fromErrno("cannot stop watching descriptor " + std::to_string(fd));
}

Status Poller::control(int operation, int fd, uint64_t key, bool readable, bool writable) {
  epoll_event event{};
  event.events = (readable ? uint32_t{EPOLLIN} : 0) | (writable ? uint32_t{EPOLLOUT} : 0);
  event.data.u64 = key;
  if (::epoll_ctl(epoll_.get(), operation, fd, &event) == 0) return Status();
  return Status::fromErrno("cannot watch descriptor " + std::to_string(fd));
}

Status Poller::wait(int timeoutMs, std::vector<Event>* events) {
  epoll_event ready[kEventsPerWait];
  events->clear();
  // With a release pending, poll first without waiting. The heap is trimmed only when nothing is
  // ready, so trimming never holds back ready sockets; when events were found, they are used and
  // the flag stays set.
  int count = releasePending_ ? ::epoll_wait(epoll_.get(), ready, kEventsPerWait, 0) : 0;
  if (releasePending_ && count == 0) {
    ::malloc_trim(0);
    releasePending_ = false;
  }
  // count is still 0 when no release was pending or nothing was ready, so the real wait runs.
  if (count == 0) count = ::epoll_wait(epoll_.get(), ready, kEventsPerWait, timeoutMs);
  // A signal leaves events empty and reports success.
  if (count < 0) return errno == EINTR ? Status() : Status::fromErrno("cannot wait for events");
  for (int i = 0; i < count; ++i) {
    Event event;
    event.key = ready[i].data.u64;
    event.readable = (ready[i].events & EPOLLIN) != 0;
    event.writable = (ready[i].events & EPOLLOUT) != 0;
    // epoll reports these even though control never asks for them.
    event.hangup = (ready[i].events & (EPOLLHUP | EPOLLERR)) != 0;
    events->push_back(event);
  }
  return Status();
}

}  // namespace tulkan
