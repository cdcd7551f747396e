/*
 * Wraps an epoll set. Each descriptor is registered with a 64-bit key that comes back in its
 * events, and wait() turns ready entries into Events. When a memory release is pending, wait()
 * first polls without blocking. It calls malloc_trim(0) only if nothing is ready, so the trim
 * happens when the process is idle.
 */
#include "platform/poller.h"

#include <errno.h>
#include <malloc.h>
#include <sys/epoll.h>

#include "platform/status.h"

namespace tulkan {
namespace {

// Descriptors ready beyond these 64 are left for the next wait.
constexpr int kEventsPerWait = 64;

}  // namespace

int32_t Poller::open() {
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  return epoll_.valid() ? kOk : kIoError;
}

int32_t Poller::add(int fd, uint64_t key, bool readable, bool writable) {
  return control(EPOLL_CTL_ADD, fd, key, readable, writable);
}

int32_t Poller::modify(int fd, uint64_t key, bool readable, bool writable) {
  return control(EPOLL_CTL_MOD, fd, key, readable, writable);
}

int32_t Poller::control(int operation, int fd, uint64_t key, bool readable, bool writable) {
  epoll_event event{};
  // epoll reports EPOLLHUP and EPOLLERR without being asked, so a hangup shows even for a
  // descriptor watched for neither reading nor writing.
  event.events = (readable ? uint32_t{EPOLLIN} : 0) | (writable ? uint32_t{EPOLLOUT} : 0);
  event.data.u64 = key;
  return ::epoll_ctl(epoll_.get(), operation, fd, &event) == 0 ? kOk : kIoError;
}

int32_t Poller::wait(int timeoutMs, std::vector<Event>* events) {
  epoll_event ready[kEventsPerWait];
  events->clear();
  int count = releasePending_ ? ::epoll_wait(epoll_.get(), ready, kEventsPerWait, 0) : 0;
  if (releasePending_ && count == 0) {
    ::malloc_trim(0);
    releasePending_ = false;
  }
  if (count == 0) count = ::epoll_wait(epoll_.get(), ready, kEventsPerWait, timeoutMs);
  // An interrupted wait returns kOk with no events, because the list was cleared first.
  if (count < 0) return errno == EINTR ? kOk : kIoError;
  for (int i = 0; i < count; ++i) {
    Event event;
    event.key = ready[i].data.u64;
    event.readable = (ready[i].events & EPOLLIN) != 0;
    event.writable = (ready[i].events & EPOLLOUT) != 0;
    event.hangup = (ready[i].events & (EPOLLHUP | EPOLLERR)) != 0;
    events->push_back(event);
  }
  return kOk;
}

}  // namespace tulkan
