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

#include "platform/api/parcel.h"

namespace tulkan {
namespace {

constexpr uint64_t kListenerKey = 0;
constexpr uint64_t kSignalsKey = UINT64_MAX;

// What one client may make the daemon hold. Requests are tiny; replies wait while the peer does
// not read them, up to 64 KiB (and one listing page beyond); descriptors wait for a host that is
// slow to take the sockets of its new clients.
constexpr size_t kMaxQueuedBytes = 64 * 1024;
constexpr size_t kMaxQueuedDescriptors = 8;
// What all clients together may make it hold; what the clients of one user other than root and
// the daemon's own may hold, an eighth, so that eight accounts are needed to fill it; and what
// only root and the daemon's own user may take, an eighth too, so that hosts can register and
// root can look up however many accounts fill the rest.
constexpr ShareLimits kShares{64 * 1024 * 1024, 8 * 1024 * 1024, 8 * 1024 * 1024};
// How long a client may hold part of a request before it is closed. A request is at most 4 KiB
// and comes in one write, so only a client stopped in the middle of one loses its connection.
constexpr std::chrono::milliseconds kMaxPartialRequestTime{10000};
// A host with more than this not yet read (about 80 connection frames) gets no new clients until it
// catches up: a stopped host cannot pile up sockets.
constexpr size_t kMaxUnreadByHost = 64 * 1024;

// Events a watcher may leave unread (given it but queued here, or not given it yet) before it is
// dropped: some 10,000 changes at once, a host of 5,000 names coming and going. Events are given
// to a watcher while it has less than kWatcherRoom queued, kEventsPerWatcherTurn at a time,
// kEventsPerWake in all between two looks for requests; and the share of its current names sent
// at a time.
constexpr size_t kMaxUnreadEvents = 1024 * 1024;
constexpr size_t kWatcherRoom = 64 * 1024;
constexpr size_t kEventsPerWatcherTurn = 256;
constexpr size_t kEventsPerWake = 4096;
// Watchers given events between two looks for requests: each is one write, so that a burst of
// registrations is answered first and reaches each watcher in a few writes, not one per event.
constexpr size_t kWatchersPerWake = 16;
constexpr size_t kCurrentNamesPage = 16 * 1024;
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

sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

}  // namespace

size_t connectionsWithin(rlim_t descriptors) {
  if (descriptors <= kReservedDescriptors) return 0;
  return static_cast<size_t>((descriptors - kReservedDescriptors) / 2);
}

Server::Server(UniqueFd listener, ServiceTable& registry, RequestHandler& handler,
               const ServerLimits& limits)
    : listener_(std::move(listener)),
      registry_(registry),
      handler_(handler),
      counts_(limits.maxConnections, limits.maxConnectionsPerUser, ::geteuid()),
      peers_(poller_, kShares, ::geteuid(), kMaxPartialRequestTime) {}

Status Server::start() {
  const sigset_t signals = stopSignals();
  if (::sigprocmask(SIG_BLOCK, &signals, nullptr) < 0) {
    return Status::fromErrno("cannot block the stop signals");
  }
  return Status();
}

// Made in the process that serves: a signalfd watched through epoll wakes only the process that
// added it, so neither may be made before a fork.
Status Server::makeEventLoop() {
  const sigset_t signals = stopSignals();
  signals_.reset(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals_.valid()) return Status::fromErrno("cannot watch the stop signals");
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
    const int waitMs = scheduled_.empty() ? peers_.msToWait(retryAccept_.remainingMs()) : 0;
    status = poller_.wait(waitMs, &events);
    if (!status.ok()) return status;
    // A stop request goes before everything else that is waiting.
    for (const Poller::Event& event : events) {
      if (event.key == kSignalsKey) return Status();
    }
    for (const Poller::Event& event : events) {
      if (event.key == kListenerKey) {
        acceptClients();
      } else {
        peers_.noteEvent(event);
      }
    }
    serveClients();
    deliverEvents();
    closeFinished();
    // Spares given up for clients or socket pairs come back as descriptors free.
    if (spares_.size() < kSpareDescriptors) refillSpares();
  }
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
    peerLimits.maxQueuedDescriptors = kMaxQueuedDescriptors;
    // A client whose socket the poll set cannot take is closed at once, like one beyond the
    // limits: the daemon goes on serving the others.
    if (!peers_.add(id, credentials.uid, std::move(socket), peerLimits).ok()) continue;
    counts_.add(credentials.uid);
    clients_.emplace(id, Client{credentials, nullptr});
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
    if (!peer.open) {
      closing_.push_back(id);
      continue;
    }
    const auto client = clients_.find(id);
    if (client == clients_.end() || client->second.watch == nullptr) continue;
    // A dropped watcher goes once it has taken what was sent; one that read may be given more.
    if (client->second.watch->dropped) {
      if (peers_.find(id)->queuedBytes() == 0) closing_.push_back(id);
    } else {
      schedule(id);
    }
  }
}

bool Server::answer(uint32_t id, Frame& frame) {
  if (frame.header.type != kRequest) return false;
  Client& client = clients_.at(id);
  Parcel data(std::move(frame.data));
  Response response =
      handler_.handle(Requester{id, client.credentials.uid}, frame.header.code, data);
  UniqueFd clientEnd;
  if (response.connectToHost != 0) {
    clientEnd = connectToHost(id, client.credentials, response.connectToHost, &response.status);
  }
  FrameHeader reply;
  reply.type = kReply;
  reply.code = static_cast<uint32_t>(response.status);
  reply.flags = clientEnd.valid() ? uint32_t{kCarriesDescriptor} : 0;
  reply.size = static_cast<uint32_t>(response.reply.dataSize());
  if (!peers_.find(id)->send(reply, response.reply.data(), std::move(clientEnd))) return false;
  if (response.registered) notifyWatchers(kNameAdded, *response.registered);
  if (response.watch && client.watch == nullptr) {
    client.watch = std::make_unique<Watch>();
    client.watch->only = std::move(response.watchName);
    client.watch->next = logStart_ + log_.size();
    watchers_.insert(id);
    schedule(id);
  }
  return true;
}

void Server::notifyWatchers(RegistryEvent event, const String16& name) {
  if (watchers_.empty()) return;
  LoggedEvent logged{event, name, Parcel(), logBytes_};
  logged.data.writeString16(name);
  logBytes_ += kFrameHeaderBytes + logged.data.dataSize();
  log_.push_back(std::move(logged));
  logChanged_ = true;
  for (const uint32_t id : caughtUp_) schedule(id);
  caughtUp_.clear();
}

void Server::deliverEvents() {
  size_t left = kEventsPerWake;
  for (size_t served = 0; served < kWatchersPerWake && left > 0 && !scheduled_.empty(); ++served) {
    const uint32_t id = scheduled_.front();
    scheduled_.pop_front();
    const auto client = clients_.find(id);
    Peer* peer = peers_.find(id);
    if (client == clients_.end() || peer == nullptr) continue;
    Watch& watch = *client->second.watch;
    watch.scheduled = false;
    if (watch.dropped) continue;
    const size_t given = deliverTo(id, watch, *peer, std::min(left, kEventsPerWatcherTurn));
    left -= std::min(left, std::max<size_t>(given, 1));
    if (watch.dropped) continue;
    if (!owed(watch)) {
      caughtUp_.insert(id);
    } else if (!peers_.shares().mayTake(peer->uid())) {
      peers_.waitForShare(id);
    } else if (peer->queuedBytes() < kWatcherRoom) {
      schedule(id);
    }
    // Otherwise it is given more once it has read: serveClients() schedules it then.
  }
  if (logChanged_) trimLog();
}

size_t Server::deliverTo(uint32_t id, Watch& watch, Peer& peer, size_t most) {
  size_t given = 0;
  const uint64_t logEnd = logStart_ + log_.size();
  while (given < most && peer.queuedBytes() < kWatcherRoom && peers_.shares().mayTake(peer.uid())) {
    FrameHeader header;
    header.type = kEvent;
    if (watch.next < logEnd) {
      const LoggedEvent& event = log_[watch.next - logStart_];
      ++watch.next;
      ++given;
      logChanged_ = true;
      if (!tells(watch, event)) continue;
      header.code = event.event;
      header.size = static_cast<uint32_t>(event.data.dataSize());
      peer.push(header, event.data.data());
    } else if (!watch.sentCurrent) {
      std::vector<const String16*> names;
      if (watch.only) {
        if (registry_.find(*watch.only) != nullptr) names.push_back(&*watch.only);
        watch.sentCurrent = true;
      } else {
        bool more = false;
        names = registry_.namesAfter(watch.sentUpTo, kCurrentNamesPage, &more);
        if (!names.empty()) watch.sentUpTo = *names.back();
        watch.sentCurrent = !more;
      }
      for (const String16* name : names) {
        Parcel data;
        data.writeString16(*name);
        header.code = kNameAdded;
        header.size = static_cast<uint32_t>(data.dataSize());
        peer.push(header, data.data());
      }
      if (watch.sentCurrent) {
        header.code = kCurrentNamesSent;
        header.size = 0;
        peer.push(header, nullptr);
      }
      given += names.size() + 1;
    } else {
      break;
    }
  }
  if (given > 0 && !peer.flush()) closing_.push_back(id);
  return given;
}

bool Server::tells(const Watch& watch, const LoggedEvent& event) {
  if (watch.only && *watch.only != event.name) return false;
  // Names beyond the last current name sent are yet to be sent as they then stand.
  return watch.sentCurrent || (watch.sentUpTo && !(*watch.sentUpTo < event.name));
}

bool Server::owed(const Watch& watch) const {
  return !watch.dropped && (watch.next < logStart_ + log_.size() || !watch.sentCurrent);
}

void Server::schedule(uint32_t id) {
  // A watcher that closed meanwhile finds nothing.
  const auto client = clients_.find(id);
  if (client == clients_.end() || client->second.watch == nullptr) return;
  Watch& watch = *client->second.watch;
  if (watch.scheduled || !owed(watch)) return;
  watch.scheduled = true;
  scheduled_.push_back(id);
}

void Server::trimLog() {
  logChanged_ = false;
  uint64_t oldest = logStart_ + log_.size();
  std::vector<uint32_t> dropped;
  for (const uint32_t id : watchers_) {
    Watch& watch = *clients_.at(id).watch;
    if (watch.next >= logStart_ + log_.size()) continue;
    // Events are given whether or not the watcher reads, so this is what bounds them.
    const size_t behind = logBytes_ - log_[watch.next - logStart_].bytesFrom;
    if (behind + peers_.find(id)->queuedBytes() > kMaxUnreadEvents) {
      dropped.push_back(id);
    } else {
      oldest = std::min(oldest, watch.next);
    }
  }
  for (const uint32_t id : dropped) drop(id, *clients_.at(id).watch, *peers_.find(id));
  while (logStart_ < oldest) {
    log_.pop_front();
    ++logStart_;
  }
}

void Server::drop(uint32_t id, Watch& watch, Peer& peer) {
  watch.dropped = true;
  watchers_.erase(id);
  FrameHeader header;
  header.type = kEvent;
  header.code = kWatchDropped;
  // One that has already taken everything is done with now: nothing more would wake it.
  if (!peer.send(header, nullptr) || peer.queuedBytes() == 0) closing_.push_back(id);
}

UniqueFd Server::connectToHost(uint32_t requesterId, const Credentials& requester, uint32_t hostId,
                               int32_t* status) {
  // A caller reads each reply before it sends its next request. One that has not read its earlier
  // replies gets no further socket, so that no client can pile up descriptors.
  if (peers_.find(requesterId)->unreadBytes() > 0) {
    *status = kBusy;
    return UniqueFd();
  }
  Peer* host = peers_.find(hostId);
  if (host == nullptr || std::find(closing_.begin(), closing_.end(), hostId) != closing_.end()) {
    *status = kNameNotFound;
    return UniqueFd();
  }
  Peer& hostPeer = *host;
  if (hostPeer.unreadBytes() > kMaxUnreadByHost ||
      hostPeer.queuedDescriptors() >= kMaxQueuedDescriptors) {
    *status = kBusy;
    return UniqueFd();
  }
  int ends[2];
  int made = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
  if (made < 0 && (errno == EMFILE || errno == ENFILE) && spares_.size() >= 2) {
    // At the descriptor limit two spares make room: both ends leave the daemon as soon as the
    // host and the requester take them.
    spares_.resize(spares_.size() - 2);
    made = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
  }
  if (made < 0) {
    // The requester is told, and may ask again once descriptors free.
    *status = kIoError;
    return UniqueFd();
  }
  UniqueFd hostEnd(ends[0]);
  UniqueFd clientEnd(ends[1]);
  // The host learns who its new client is from the kernel's word on the requester, never from
  // the requester.
  Parcel caller;
  writeCredentials(caller, requester);
  FrameHeader announce;
  announce.type = kConnection;
  announce.flags = kCarriesDescriptor;
  announce.size = static_cast<uint32_t>(caller.dataSize());
  if (!hostPeer.send(announce, caller.data(), std::move(hostEnd))) {
    closing_.push_back(hostId);
    *status = kNameNotFound;
    return UniqueFd();
  }
  return clientEnd;
}

void Server::closeFinished() {
  if (closing_.empty()) return;
  // Closing tells watchers, and a watcher that fails to take it joins the list meanwhile.
  for (size_t i = 0; i < closing_.size(); ++i) close(closing_[i]);
  closing_.clear();
  poller_.releaseMemoryWhenIdle();
}

void Server::close(uint32_t id) {
  auto found = clients_.find(id);
  if (found == clients_.end()) return;
  counts_.remove(found->second.credentials.uid);
  // Closing the socket takes it out of the poll set.
  peers_.remove(id);
  clients_.erase(found);
  // A watcher that comes and goes while nothing changes leaves nothing behind.
  caughtUp_.erase(id);
  if (watchers_.erase(id) > 0) logChanged_ = true;
  for (const String16& name : registry_.removeHost(id)) notifyWatchers(kNameRemoved, name);
  // A descriptor is free again.
  if (!accepting_) resumeAccepting();
}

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
