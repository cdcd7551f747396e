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

#include "platform/parcel.h"

namespace tulkan {
namespace {

constexpr uint64_t kListenerKey = 0;
constexpr uint64_t kSignalsKey = UINT64_MAX;

// What one client may make the daemon hold. Requests are tiny; replies wait while the peer does
// not read them, up to 64 KiB (and one listing page beyond); descriptors wait for a host that is
// slow to take the sockets of its new clients.
constexpr size_t kMaxQueuedBytes = 64 * 1024;
constexpr size_t kMaxQueuedDescriptors = 8;
// What all clients together may make it hold.
constexpr size_t kMaxBufferedBytes = 64 * 1024 * 1024;
// A host with more than this not yet read (about 80 connection frames) gets no new clients until it
// catches up: a stopped host cannot pile up sockets.
constexpr size_t kMaxUnreadByHost = 64 * 1024;

// Events a watcher may leave unread here (beyond what its socket holds) before it is dropped: some
// 20,000 changes at once, a host of 10,000 names coming and going; and the share of its current
// names sent at a time.
constexpr size_t kMaxUnreadEvents = 1024 * 1024;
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

Server::Server(UniqueFd listener, Registry& registry, RequestHandler& handler,
               const ServerLimits& limits)
    : listener_(std::move(listener)),
      registry_(registry),
      handler_(handler),
      counts_(limits.maxConnections, limits.maxConnectionsPerUser, ::geteuid()),
      budget_(kMaxBufferedBytes) {}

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
    status = poller_.wait(retryAccept_.remainingMs(), &events);
    if (!status.ok()) return status;
    // A stop request goes before everything else that is waiting.
    for (const Poller::Event& event : events) {
      if (event.key == kSignalsKey) return Status();
    }
    for (const Poller::Event& event : events) {
      if (event.key == kListenerKey) {
        acceptClients();
      } else {
        serve(static_cast<uint32_t>(event.key), event);
      }
    }
    if (budget_.takeFreed()) serveAll();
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
    auto peer = std::make_unique<Peer>(std::move(socket), id, peerLimits, poller_, budget_);
    // A client whose socket the poll set cannot take is closed at once, like one beyond the
    // limits: the daemon goes on serving the others.
    if (!peer->watch().ok()) continue;
    counts_.add(credentials.uid);
    clients_.emplace(id, Client{credentials, std::move(peer), nullptr});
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

void Server::serve(uint32_t id, const Poller::Event& event) {
  // Events of a client closed earlier in this round find nothing.
  auto found = clients_.find(id);
  if (found == clients_.end()) return;
  Client& client = found->second;
  const bool open =
      client.peer->serve(event, [&](Frame& frame) { return answer(id, client, frame); });
  if (!open) {
    closing_.push_back(id);
    return;
  }
  if (client.watch == nullptr) return;
  if (!client.watch->sentCurrent) sendCurrentNames(id, client);
  // A dropped watcher goes once it has taken what was sent.
  if (client.watch->dropped && client.peer->queuedBytes() == 0) closing_.push_back(id);
}

void Server::sendCurrentNames(uint32_t id, Client& client) {
  Watch& watch = *client.watch;
  while (!watch.sentCurrent && !watch.dropped && client.peer->queuedBytes() < kCurrentNamesPage) {
    if (watch.only) {
      if (registry_.find(*watch.only) != nullptr) {
        sendEvent(id, client, kNameAdded, &*watch.only);
      }
      watch.sentCurrent = true;
    } else {
      bool more = false;
      for (const String16* name : registry_.namesAfter(watch.sentUpTo, kCurrentNamesPage, &more)) {
        sendEvent(id, client, kNameAdded, name);
        watch.sentUpTo = *name;
      }
      watch.sentCurrent = !more;
    }
    if (watch.sentCurrent) sendEvent(id, client, kCurrentNamesSent, nullptr);
  }
}

void Server::notifyWatchers(RegistryEvent event, const String16& name) {
  for (uint32_t id : watchers_) {
    Client& client = clients_.at(id);
    const Watch* watch = client.watch.get();
    if (watch->dropped || (watch->only && *watch->only != name)) continue;
    // Names beyond the last current name sent are yet to be sent as they then stand.
    if (!watch->sentCurrent && (!watch->sentUpTo || *watch->sentUpTo < name)) continue;
    sendEvent(id, client, event, &name);
  }
}

void Server::sendEvent(uint32_t id, Client& client, RegistryEvent event, const String16* name) {
  Parcel data;
  if (name != nullptr) data.writeString16(*name);
  FrameHeader header;
  header.type = kEvent;
  header.code = event;
  header.size = static_cast<uint32_t>(data.dataSize());
  if (!client.peer->send(header, data.data())) {
    closing_.push_back(id);
    return;
  }
  // Past its own bound, or past a fair share while all peers together hold too much, a watcher is
  // dropped: events are sent whether or not it reads, so this is what bounds them.
  const size_t queued = client.peer->queuedBytes();
  if (event == kWatchDropped ||
      (queued <= kMaxUnreadEvents && !(budget_.exhausted() && queued > kMaxQueuedBytes))) {
    return;
  }
  // The watcher does not read: it is told so, gets nothing more, and closes once it has read.
  client.watch->dropped = true;
  sendEvent(id, client, kWatchDropped, nullptr);
}

void Server::serveAll() {
  std::vector<uint32_t> ids;
  for (const auto& [id, client] : clients_) ids.push_back(id);
  for (uint32_t id : ids) serve(id, Poller::Event{id});
}

bool Server::answer(uint32_t id, Client& client, Frame& frame) {
  if (frame.header.type != kRequest) return false;
  Parcel data(std::move(frame.data));
  Response response =
      handler_.handle(Requester{id, client.credentials.uid}, frame.header.code, data);
  UniqueFd clientEnd;
  if (response.connectToHost != 0) {
    clientEnd = connectToHost(client, response.connectToHost, &response.status);
  }
  FrameHeader reply;
  reply.type = kReply;
  reply.code = static_cast<uint32_t>(response.status);
  reply.flags = clientEnd.valid() ? uint32_t{kCarriesDescriptor} : 0;
  reply.size = static_cast<uint32_t>(response.reply.dataSize());
  if (!client.peer->send(reply, response.reply.data(), std::move(clientEnd))) return false;
  if (response.registered) notifyWatchers(kNameAdded, *response.registered);
  if (response.watch && client.watch == nullptr) {
    client.watch = std::make_unique<Watch>();
    client.watch->only = std::move(response.watchName);
    watchers_.insert(id);
    sendCurrentNames(id, client);
  }
  return true;
}

UniqueFd Server::connectToHost(Client& requester, uint32_t hostId, int32_t* status) {
  // A caller reads each reply before it sends its next request. One that has not read its earlier
  // replies gets no further socket, so that no client can pile up descriptors.
  if (requester.peer->unreadBytes() > 0) {
    *status = kBusy;
    return UniqueFd();
  }
  auto host = clients_.find(hostId);
  if (host == clients_.end() ||
      std::find(closing_.begin(), closing_.end(), hostId) != closing_.end()) {
    *status = kNameNotFound;
    return UniqueFd();
  }
  Peer& hostPeer = *host->second.peer;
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
  writeCredentials(caller, requester.credentials);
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
  clients_.erase(found);
  watchers_.erase(id);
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
