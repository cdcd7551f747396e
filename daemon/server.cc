#include "daemon/server.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "daemon/user_database.h"
#include "platform/api/parcel.h"

namespace tulkan {
namespace {

constexpr uint64_t kListenerKey = 0;
constexpr uint64_t kSignalsKey = UINT64_MAX;

// What one client may make the daemon hold. Requests are tiny; replies wait while the peer does
// not read them, up to 64 KiB (and one listing page beyond); descriptors wait for a host that is
// slow to take the sockets of its new clients, up to RequestHandler::kMaxQueuedDescriptors.
constexpr size_t kMaxQueuedBytes = 64 * 1024;
// What all clients together may make it hold; what the clients of one user other than root and
// the daemon's own may hold, an eighth, so that eight accounts are needed to fill it; and what
// only root and the daemon's own user may take, an eighth too, so that hosts can register and
// root can look up however many accounts fill the rest.
constexpr ShareLimits kShares{64 * 1024 * 1024, 8 * 1024 * 1024, 8 * 1024 * 1024};
// How long a client may hold part of a request before it is closed. A request is at most 4 KiB
// and comes in one write, so only a client stopped in the middle of one loses its connection.
constexpr std::chrono::milliseconds kMaxPartialRequestTime{10000};
// Clients accepted per wake-up, so that a flood of them cannot keep the loop from the rest.
constexpr int kAcceptsPerWake = 64;
// Out of descriptors, the daemon tries accepting again when a client closes, or after this.
constexpr std::chrono::milliseconds kAcceptRetry{1000};
// Descriptors kept in reserve for when the daemon is at its descriptor limit: each lets in one
// more client of root or of the daemon's own user (see ClientCount).
constexpr size_t kSpareDescriptors = 4;
// Descriptors kept for the daemon's own use (listener, poll set, signals, standard streams, the
// spares) and for those queued to hosts.
constexpr rlim_t kReservedDescriptors = 64;

// The signals the loop takes: SIGTERM and SIGINT stop it, SIGHUP asks for the policy again.
sigset_t loopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  return signals;
}

}  // namespace

size_t connectionsWithin(rlim_t descriptors) {
  if (descriptors <= kReservedDescriptors) return 0;
  return static_cast<size_t>((descriptors - kReservedDescriptors) / 2);
}

Server::Server(UniqueFd listener, RequestHandler& handler, WatchTable& watches,
               const ServerLimits& limits, std::function<void()> onHangup)
    : listener_(std::move(listener)),
      onHangup_(std::move(onHangup)),
      handler_(handler),
      watches_(watches),
      counts_(limits.maxConnections, limits.maxConnectionsPerUser, ::geteuid()),
      peers_(poller_, kShares, ::geteuid(), kMaxPartialRequestTime) {}

Status Server::start() {
  const sigset_t signals = loopSignals();
  if (::sigprocmask(SIG_BLOCK, &signals, nullptr) < 0) {
    return Status::fromErrno("cannot block the stop and reload signals");
  }
  return Status();
}

// Made in the process that serves: a signalfd watched through epoll wakes only the process that
// added it, so neither may be made before a fork.
Status Server::makeEventLoop() {
  const sigset_t signals = loopSignals();
  signals_.reset(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals_.valid()) return Status::fromErrno("cannot watch the stop and reload signals");
  refillSpares();
  Status status = poller_.open();
  if (status.ok()) status = poller_.add(listener_.get(), kListenerKey, true, false);
  if (status.ok()) status = poller_.add(signals_.get(), kSignalsKey, true, false);
  return status;
}

Status Server::run() {
  Status status = makeEventLoop();
  if (!status.ok()) return status;
  std::vector<Poller::Event> events;
  for (;;) {
    if (!accepting_ && retryAccept_.remainingMs() == 0) resumeAccepting();
    if (!loopFailure_.ok()) return loopFailure_;
    // Watchers owed events are given them before the loop waits again.
    const int waitMs = watches_.hasWork() ? 0 : peers_.msToWait(retryAccept_.remainingMs());
    status = poller_.wait(waitMs, &events);
    if (!status.ok()) return status;
    // Signals go before everything else that is waiting: a request sent after SIGHUP is
    // answered under the policy read then.
    for (const Poller::Event& event : events) {
      if (event.key == kSignalsKey && takeSignals()) return Status();
    }
    for (const Poller::Event& event : events) {
      if (event.key == kListenerKey) {
        acceptClients();
      } else {
        peers_.noteEvent(event);
      }
    }
    serveClients();
    watches_.deliver(*this);
    closeFinished();
    // Spares given up for clients or socket pairs come back as descriptors free.
    if (spares_.size() < kSpareDescriptors) refillSpares();
  }
}

bool Server::takeSignals() {
  bool stop = false;
  signalfd_siginfo signal;
  while (::read(signals_.get(), &signal, sizeof signal) == static_cast<ssize_t>(sizeof signal)) {
    if (signal.ssi_signo == SIGHUP) {
      if (onHangup_) onHangup_();
    } else {
      stop = true;
    }
  }
  return stop;
}

void Server::acceptClients() {
  for (int accepted = 0; accepted < kAcceptsPerWake && accepting_; ++accepted) {
    UniqueFd socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    bool spareTaken = false;
    if (!socket.valid() && (errno == EMFILE || errno == ENFILE) && !spares_.empty()) {
      // At the descriptor limit a spare descriptor makes room for one client.
      spares_.pop_back();
      spareTaken = true;
      socket.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    }
    if (!socket.valid()) {
      const int error = errno;
      if (spareTaken) refillSpares();
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      // Out of descriptors (or memory): the listener would stay ready and the loop spin on it.
      pauseAccepting();
      return;
    }
    // Beyond the limits a connection is closed at once: its client sees the end of the stream. So
    // is one whose user the kernel cannot tell, since the limits and the right to register go by
    // user.
    Credentials credentials;
    if (!readPeerCredentials(socket.get(), &credentials).ok() ||
        !counts_.admits(credentials.uid, spareTaken)) {
      socket.reset();
      if (spareTaken) refillSpares();
      continue;
    }
    const uint32_t id = nextId_++;
    PeerLimits peerLimits;
    peerLimits.maxFrameBytes = kMaxManagerRequestBytes;
    peerLimits.maxQueuedBytes = kMaxQueuedBytes;
    peerLimits.maxQueuedDescriptors = RequestHandler::kMaxQueuedDescriptors;
    // A client whose socket the poll set cannot take is closed at once, like one beyond the
    // limits: the daemon goes on serving the others.
    if (!peers_.add(id, credentials.uid, std::move(socket), peerLimits).ok()) continue;
    counts_.add(credentials.uid);
    // Groups are read once, as the client comes, and only while a rule names a group.
    Client client{credentials, {}};
    if (handler_.needsGroups()) client.groups = groupsOfUser(credentials.uid);
    clients_.emplace(id, std::move(client));
  }
}

void Server::refillSpares() {
  while (spares_.size() < kSpareDescriptors) {
    UniqueFd spare(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // Out of descriptors, or no /dev/null: the daemon serves with fewer spares, and tries again
    // after the next round of events.
    if (!spare.valid()) return;
    spares_.push_back(std::move(spare));
  }
}

void Server::serveClients() {
  std::vector<PeerGroup::Served> served;
  peers_.serveTurns(
      [&](uint64_t key, Frame& frame) { return answer(static_cast<uint32_t>(key), frame); },
      &served);
  for (const PeerGroup::Served& peer : served) {
    const auto id = static_cast<uint32_t>(peer.key);
    if (peer.open) {
      watches_.noteRead(id, *this);
    } else {
      closing_.push_back(id);
    }
  }
}

bool Server::answer(uint32_t id, Frame& frame) {
  if (frame.header.type != kRequest) return false;
  Parcel data(std::move(frame.data));
  const Client& client = clients_.at(id);
  return handler_.handle(Requester{id, client.credentials, client.groups}, frame.header.code, data,
                         *this);
}

void Server::closeFinished() {
  if (closing_.empty()) return;
  // Closing tells watchers, and a watcher that fails to take it joins the list meanwhile.
  for (size_t i = 0; i < closing_.size(); ++i) closeNow(closing_[i]);
  closing_.clear();
  poller_.releaseMemoryWhenIdle();
}

void Server::closeNow(uint32_t id) {
  auto found = clients_.find(id);
  if (found == clients_.end()) return;
  counts_.remove(found->second.credentials.uid);
  // Closing the socket takes it out of the poll set.
  peers_.remove(id);
  clients_.erase(found);
  handler_.clientClosed(id);
  // A descriptor is free again.
  if (!accepting_) resumeAccepting();
}

bool Server::isOpen(uint32_t clientId) const {
  return peers_.find(clientId) != nullptr &&
         std::find(closing_.begin(), closing_.end(), clientId) == closing_.end();
}

size_t Server::queuedBytes(uint32_t clientId) const { return peers_.find(clientId)->queuedBytes(); }

size_t Server::unreadBytes(uint32_t clientId) const { return peers_.find(clientId)->unreadBytes(); }

size_t Server::queuedDescriptors(uint32_t clientId) const {
  return peers_.find(clientId)->queuedDescriptors();
}

bool Server::shareMayTake(uint32_t clientId) const {
  return peers_.shares().mayTake(peers_.find(clientId)->uid());
}

void Server::push(uint32_t clientId, const FrameHeader& header, const uint8_t* data) {
  peers_.find(clientId)->push(header, data);
}

bool Server::flush(uint32_t clientId) { return peers_.find(clientId)->flush(); }

bool Server::send(uint32_t clientId, const FrameHeader& header, const uint8_t* data,
                  UniqueFd descriptor) {
  return peers_.find(clientId)->send(header, data, std::move(descriptor));
}

bool Server::makeSocketPair(UniqueFd* first, UniqueFd* second) {
  int ends[2];
  int made = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
  if (made < 0 && (errno == EMFILE || errno == ENFILE) && spares_.size() >= 2) {
    // Both ends leave the daemon as soon as the host and the requester take them.
    spares_.resize(spares_.size() - 2);
    made = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
  }
  if (made < 0) return false;
  first->reset(ends[0]);
  second->reset(ends[1]);
  return true;
}

void Server::waitForShare(uint32_t clientId) { peers_.waitForShare(clientId); }

void Server::close(uint32_t clientId) { closing_.push_back(clientId); }

void Server::pauseAccepting() {
  watchListener(false);
  accepting_ = false;
  retryAccept_ = Deadline::after(kAcceptRetry);
}

void Server::resumeAccepting() {
  watchListener(true);
  accepting_ = true;
  retryAccept_ = Deadline::never();
}

void Server::watchListener(bool readable) {
  const Status status = poller_.modify(listener_.get(), kListenerKey, readable, false);
  // The first failure is the cause; run() ends with it before the next wait.
  if (!status.ok() && loopFailure_.ok()) loopFailure_ = status;
}

}  // namespace tulkan
