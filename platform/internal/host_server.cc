#include "platform/internal/host_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "platform/api/deadline.h"
#include "platform/api/status.h"
#include "platform/internal/manager_connection.h"
#include "platform/internal/protocol.h"

namespace tulkan {
namespace {

constexpr uint64_t kManagerKey = 0;

}  // namespace

Status ServiceHost::connect(sp<ServiceHost>* host, const HostLimits& limits) {
  const std::chrono::milliseconds timeout = callTimeout();
  UniqueFd socket;
  const Status connected = connectToManager(timeout, &socket);
  if (!connected.ok()) return connected;
  *host = HostServer::make(std::move(socket), timeout, limits);
  return Status();
}

sp<HostServer> HostServer::make(UniqueFd managerSocket, std::chrono::milliseconds managerTimeout,
                                const HostLimits& limits) {
  return sp<HostServer>(new HostServer(std::move(managerSocket), managerTimeout, limits));
}

HostServer::HostServer(UniqueFd managerSocket, std::chrono::milliseconds managerTimeout,
                       const HostLimits& limits)
    : manager_(std::in_place, std::move(managerSocket), managerTimeout),
      managerTimeout_(managerTimeout),
      limits_(limits),
      counts_(limits.maxClients, limits.maxClientsPerUser, ::geteuid()),
      clients_(poller_,
               ShareLimits{limits.maxBufferedBytes, limits.maxBufferedBytesPerUser,
                           limits.reservedBytes},
               ::geteuid(), limits.maxPartialRequestTime) {}

HostServer::~HostServer() {
  for (const sp<HostedObject>& object : objects_) object->host_ = nullptr;
  // Handles the service still keeps (in timers or elsewhere) answer nobody from now on.
  for (auto& [key, client] : callers_) cancelHeld(client);
}

uint32_t HostServer::handleOf(const HostedObject& object) const {
  for (size_t i = 0; i < objects_.size(); ++i) {
    if (objects_[i].get() == &object) return static_cast<uint32_t>(i + 1);
  }
  return 0;
}

int32_t HostServer::registerService(const String16& name, const sp<HostedObject>& object) {
  if (object->host_ != nullptr && object->host_ != this) return kPermissionDenied;
  uint32_t handle = handleOf(*object);
  if (handle == 0) {
    objects_.push_back(object);
    object->host_ = this;
    handle = static_cast<uint32_t>(objects_.size());
  }
  const int32_t status = sendRegistration(name, handle);
  if (status == kOk) registrations_.emplace_back(name, handle);
  return status;
}

int32_t HostServer::sendRegistration(const String16& name, uint32_t handle) {
  if (!manager_) return kDeadPeer;
  Parcel data;
  Parcel reply;
  data.writeString16(name);
  data.writeInt32(static_cast<int32_t>(handle));
  return manager_->transact(kManagerHandle, kRegisterService, data, reply, 0);
}

Status HostServer::startLoop() {
  if (serving_) return Status();
  Status made = poller_.open();
  if (made.ok() && manager_) made = poller_.add(manager_->socket(), kManagerKey, true, false);
  if (made.ok()) serving_ = true;
  return made;
}

Status HostServer::serve() {
  lostNames_.clear();
  const Status started = startLoop();
  if (!started.ok()) return started;
  // Called again after it gave up: a new round of tries.
  if (!manager_ && !loseManager()) return Status(kDeadPeer, "no service manager answers");
  acceptClients();
  std::vector<Poller::Event> events;
  for (;;) {
    // While the manager is away the wait ends at the next try, so that clients are served between
    // tries and no try waits for them.
    const int retryMs = msUntilRetry();
    const int timerMs = msUntilTimer();
    const int otherMs = retryMs < 0 ? timerMs : timerMs < 0 ? retryMs : std::min(retryMs, timerMs);
    const Status waited = poller_.wait(clients_.msToWait(otherMs), &events);
    if (!waited.ok()) return waited;
    for (const Poller::Event& event : events) {
      if (const auto watch = watches_.find(event.key); watch != watches_.end()) {
        // A copy: the callback may stop the watch.
        const std::function<void()> callback = watch->second.second;
        callback();
        continue;
      }
      if (outgoing_.count(event.key) != 0) {
        serveOutgoing(event.key, event);
        continue;
      }
      if (event.key != kManagerKey) {
        clients_.noteEvent(event);
        continue;
      }
      if (!manager_) continue;
      const bool open = manager_->receiveClients() == kOk;
      // Connections announced before the end are clients like any other.
      acceptClients();
      if (!open && !loseManager()) return Status(kDeadPeer, "the service manager went away");
    }
    runDueTimers();
    expireOutgoing();
    serveClients();
    if (!manager_ && Clock::now() >= nextRetry_) {
      const Status status = reconnect();
      if (!status.ok()) return status;
      if (manager_ && !lostNames_.empty()) {
        return Status(lostNames_.front().status, "the service manager refused a name again");
      }
      if (!manager_ && Clock::now() >= giveUpAt_) {
        return Status(kDeadPeer, "no service manager came back");
      }
    }
  }
}

bool HostServer::loseManager() {
  manager_.reset();  // closing the socket also stops the poller watching it
  if (reconnect_.giveUpAfter <= std::chrono::milliseconds(0)) return false;
  const Clock::time_point now = Clock::now();
  giveUpAt_ = now + reconnect_.giveUpAfter;
  nextRetry_ = std::min(now + reconnect_.firstRetry, giveUpAt_);
  retryDelay_ = reconnect_.firstRetry;
  return true;
}

Status HostServer::reconnect() {
  // The wait doubles after each failed try, at least by a millisecond so that a first delay of 0
  // cannot make the loop spin, and stays within maxRetry.
  retryDelay_ = std::min(std::max(retryDelay_ * 2, std::chrono::milliseconds(1)),
                         std::max(reconnect_.maxRetry, std::chrono::milliseconds(1)));
  nextRetry_ = std::min(Clock::now() + retryDelay_, giveUpAt_);
  UniqueFd socket;
  // Whatever kept the manager away (nothing listens yet, a full queue, no descriptor to spare),
  // the next try may find it.
  if (!connectToManager(managerTimeout_, &socket).ok()) return Status();
  manager_.emplace(std::move(socket), managerTimeout_);
  std::vector<std::pair<String16, uint32_t>> kept;
  std::vector<LostName> lost;
  for (const auto& [name, handle] : registrations_) {
    const int32_t status = sendRegistration(name, handle);
    if (status == kOk) {
      kept.emplace_back(name, handle);
    } else if (isDeliveryFailure(status) || manager_->broken()) {
      // The new manager went away or does not answer: every name is asked for again next time.
      manager_.reset();
      return Status();
    } else {
      lost.push_back(LostName{name, status});
    }
  }
  const Status watched = poller_.add(manager_->socket(), kManagerKey, true, false);
  if (!watched.ok()) {
    manager_.reset();
    return watched;
  }
  registrations_ = std::move(kept);
  lostNames_ = std::move(lost);
  acceptClients();
  return Status();
}

int HostServer::msUntilRetry() const {
  return manager_ ? -1 : Deadline::at(nextRetry_).remainingMs();
}

void HostServer::acceptClients() {
  if (!manager_) return;
  // Connection frames may have come with the reply to a registration, already read from the
  // socket: no readiness would tell of them. A failure here shows again at the next event of the
  // manager's socket, where the loop handles it.
  [[maybe_unused]] const int32_t status = manager_->receiveClients();
  for (ClientSocket& client : manager_->takeClients()) addClient(std::move(client));
}

void HostServer::addClient(ClientSocket client) {
  // Beyond the limits the socket closes here: the client sees its connection end.
  if (!counts_.admits(client.caller.uid)) return;
  PeerLimits peerLimits;
  peerLimits.maxQueuedBytes = limits_.maxQueuedBytesPerClient;
  peerLimits.acceptDescriptors = true;
  const uint64_t key = nextKey_++;
  if (!clients_.add(key, client.caller.uid, std::move(client.socket), peerLimits).ok()) return;
  counts_.add(client.caller.uid);
  Client known;
  known.caller = client.caller;
  known.handles = std::move(client.handles);
  callers_.emplace(key, std::move(known));
}

void HostServer::serveClients() {
  std::vector<PeerGroup::Served> served;
  clients_.serveTurns([&](uint64_t key, Frame& frame) { return answer(key, frame); }, &served);
  for (const PeerGroup::Served& peer : served) {
    if (!peer.open) removeClient(peer.key);
  }
}

void HostServer::removeClient(uint64_t key) {
  auto found = callers_.find(key);
  if (found == callers_.end()) return;
  counts_.remove(found->second.caller.uid);
  cancelHeld(found->second);
  clients_.shares().change(found->second.caller.uid, found->second.chargedBytes, 0);
  callers_.erase(found);
  clients_.remove(key);
  poller_.releaseMemoryWhenIdle();
}

bool HostServer::Client::mayUse(uint32_t handle) const {
  return !handles || std::binary_search(handles->begin(), handles->end(), handle);
}

bool HostServer::answer(uint64_t key, Frame& request) {
  if (request.header.type != kRequest) return false;
  const bool oneWay = (request.header.transactionFlags() & kOneWay) != 0;
  Client& client = callers_.at(key);
  uint64_t slot = 0;
  if (!oneWay) {
    slot = client.firstSlot + client.replies.size();
    client.replies.emplace_back();
    client.replies.back().handle = request.header.handle;
  }
  Parcel reply;
  int32_t status = kNameNotFound;
  const uint32_t handle = request.header.handle;
  Dispatch dispatch{key, slot, oneWay, false, false};
  // A handle the client may not use is answered as one the host does not have.
  if (handle >= 1 && handle <= objects_.size() && client.mayUse(handle)) {
    HostedObject& object = *objects_[handle - 1];
    // The descriptors the object does not read close with data, after the request.
    Parcel data(std::move(request.data), std::move(request.descriptors));
    current_ = &dispatch;
    object.keepable_ = request.header.code != INTERFACE_QUERY_CODE;
    status = object.handleTransaction(client.caller, request.header.code, data, reply,
                                      request.header.transactionFlags());
    object.keepable_ = false;
    current_ = nullptr;
  }
  if (dispatch.refused) {
    status = kBusy;
    reply = Parcel();
  }
  // Nothing to send now: a failed socket shows when the peer is served next.
  if (oneWay || dispatch.kept) return true;
  return fill(key, slot, status, std::move(reply));
}

PendingReply HostServer::keepCurrent() {
  if (current_ == nullptr) return PendingReply();
  Client& client = callers_.at(current_->key);
  if (client.held.size() >= limits_.maxHeldRequestsPerClient ||
      heldCount_ >= limits_.maxHeldRequests) {
    current_->refused = true;
    return PendingReply();
  }
  auto held = std::make_shared<HeldRequest>();
  held->host = this;
  held->client = current_->key;
  held->slot = current_->slot;
  held->oneWay = current_->oneWay;
  held->caller = client.caller;
  client.held.push_back(held);
  ++heldCount_;
  current_->kept = true;
  return PendingReply(std::move(held));
}

bool HostServer::deliver(HeldRequest& held, int32_t status) {
  Client& client = callers_.at(held.client);
  std::erase_if(client.held, [&](const auto& kept) { return kept.get() == &held; });
  --heldCount_;
  if (held.oneWay) return true;
  return fill(held.client, held.slot, status, std::move(held.reply));
}

bool HostServer::fill(uint64_t key, uint64_t slot, int32_t status, Parcel reply) {
  Client& client = callers_.at(key);
  if (reply.dataSize() > kMaxParcelBytes) {
    status = kTooLarge;
    reply = Parcel();
  }
  ReplySlot& place = client.replies[slot - client.firstSlot];
  place.ready = true;
  place.status = status;
  place.reply = std::move(reply);
  const size_t chargedBefore = client.chargedBytes;
  if (slot != client.firstSlot) {
    // It waits behind a held reply: the bytes are the client's user's, as queued replies are, and
    // its descriptors are bounded, so that a client cannot pile them up in the host.
    if (client.waitingDescriptors + place.reply.descriptorCount() > kMaxParcelDescriptors) {
      place.status = kBusy;
      place.reply = Parcel();
    }
    // The slot itself is counted, not only the frame it will send: memory follows what is kept.
    place.charged = sizeof(ReplySlot) + place.reply.dataSize();
    client.chargedBytes += place.charged;
    client.waitingDescriptors += place.reply.descriptorCount();
  }
  Peer* peer = clients_.find(key);
  bool open = true;
  while (!client.replies.empty() && client.replies.front().ready) {
    ReplySlot& first = client.replies.front();
    std::vector<UniqueFd> descriptors = first.reply.takeDescriptors();
    if (first.charged > 0) client.waitingDescriptors -= descriptors.size();
    const FrameHeader header =
        makeFrameHeader(kReply, static_cast<uint32_t>(first.status), first.handle,
                        first.reply.dataSize(), descriptorCountFlags(descriptors.size()));
    open = peer->send(header, first.reply.data(), std::move(descriptors)) && open;
    client.chargedBytes -= first.charged;
    client.replies.pop_front();
    ++client.firstSlot;
  }
  clients_.shares().change(client.caller.uid, chargedBefore, client.chargedBytes);
  return open;
}

void HostServer::cancelHeld(Client& client) {
  for (const std::shared_ptr<HeldRequest>& held : client.held) held->host = nullptr;
  heldCount_ -= client.held.size();
  client.held.clear();
}

void HostServer::runAfter(std::chrono::milliseconds delay, std::function<void()> callback) {
  timers_.emplace(Clock::now() + delay, std::move(callback));
}

int HostServer::msUntilTimer() const {
  std::optional<Clock::time_point> first;
  if (!timers_.empty()) first = timers_.begin()->first;
  for (const auto& [key, calls] : outgoing_) {
    if (!calls.waiting.empty() && (!first || calls.waiting.front().first < *first)) {
      first = calls.waiting.front().first;
    }
  }
  return first ? Deadline::at(*first).remainingMs() : -1;
}

void HostServer::runDueTimers() {
  // Those due now run; those they add wait for the next turn of the loop, so that a callback
  // that runs itself again cannot keep the clients waiting.
  std::vector<std::function<void()>> due;
  const Clock::time_point now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    due.push_back(std::move(timers_.begin()->second));
    timers_.erase(timers_.begin());
  }
  for (const std::function<void()>& callback : due) callback();
}

Status HostServer::watchReadable(int fd, std::function<void()> callback) {
  for (const auto& [key, watch] : watches_) {
    if (watch.first == fd) {
      return Status(kNameTaken, "descriptor " + std::to_string(fd) + " is watched already");
    }
  }
  Status status = startLoop();
  const uint64_t key = nextKey_++;
  if (status.ok()) status = poller_.add(fd, key, true, false);
  if (status.ok()) watches_.emplace(key, std::make_pair(fd, std::move(callback)));
  return status;
}

void HostServer::stopWatching(int fd) {
  for (auto watch = watches_.begin(); watch != watches_.end(); ++watch) {
    if (watch->second.first != fd) continue;
    // A descriptor closed already is no longer watched: nothing is left to undo.
    [[maybe_unused]] const Status removed = poller_.remove(fd);
    watches_.erase(watch);
    return;
  }
}

int32_t HostServer::callLater(const sp<IBinder>& service, uint32_t code, const Parcel& data,
                              AnswerCallback answered) {
  auto* remote = dynamic_cast<RemoteService*>(service.get());
  if (remote == nullptr) {
    // An object of this process answers at once; the answer still comes from the loop, as the
    // caller expects.
    // A parcel cannot be copied (it owns its descriptors): the callback shares it.
    auto reply = std::make_shared<Parcel>();
    const int32_t status = service->sendTransaction(code, data, *reply, 0);
    runAfter(std::chrono::milliseconds(0), [answered, status, reply] { answered(status, *reply); });
    return kOk;
  }
  if (data.dataSize() > kMaxParcelBytes) return kTooLarge;
  auto calls = std::find_if(outgoing_.begin(), outgoing_.end(),
                            [&](const auto& entry) { return entry.second.service == service; });
  if (calls == outgoing_.end()) {
    UniqueFd socket;
    const int32_t opened = remote->openSocket(&socket);
    if (opened != kOk) return opened;
    const int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) < 0) return kIoError;
    const uint64_t key = nextKey_++;
    if (!startLoop().ok() || !poller_.add(socket.get(), key, true, false).ok()) return kIoError;
    calls = outgoing_.try_emplace(key).first;
    calls->second.service = service;
    calls->second.socket = std::move(socket);
  }
  Outgoing& out = calls->second;
  if (out.waiting.size() >= kMaxCallsWaiting) return kBusy;
  // The caller keeps its parcel: the call takes copies of its descriptors.
  std::vector<UniqueFd> descriptors;
  for (const UniqueFd& descriptor : data.descriptors()) {
    descriptors.emplace_back(::fcntl(descriptor.get(), F_DUPFD_CLOEXEC, 0));
    if (!descriptors.back().valid()) return kIoError;
  }
  const FrameHeader header = makeFrameHeader(kRequest, code, remote->handle(), data.dataSize(),
                                             descriptorCountFlags(descriptors.size()));
  out.output.pushFrame(header, data.data(), std::move(descriptors));
  const Clock::time_point due =
      managerTimeout_.count() > 0 ? Clock::now() + managerTimeout_ : Clock::time_point::max();
  out.waiting.emplace_back(due, std::move(answered));
  serveOutgoing(calls->first, Poller::Event{calls->first, false, true, false});
  return kOk;
}

void HostServer::serveOutgoing(uint64_t key, const Poller::Event& event) {
  Outgoing& out = outgoing_.at(key);
  bool open = !event.hangup || event.readable;
  if (open && event.writable) open = out.output.flushTo(out.socket.get()).ok();
  if (open && event.readable) {
    size_t received = 0;
    open = out.reader.receiveFrom(out.socket.get(), &received).ok();
  }
  std::vector<std::pair<AnswerCallback, Frame>> answers;
  Frame frame;
  FrameReader::Result result = FrameReader::kNeedMore;
  while (open && (result = out.reader.takeFrame(&frame)) == FrameReader::kFrameReady) {
    // A frame that is not the reply to a call waiting breaks the stream.
    if (frame.header.type != kReply || out.waiting.empty()) {
      open = false;
      break;
    }
    answers.emplace_back(std::move(out.waiting.front().second), std::move(frame));
    out.waiting.pop_front();
  }
  if (result == FrameReader::kMalformed || result == FrameReader::kOversized) open = false;
  if (open) open = poller_.modify(out.socket.get(), key, true, !out.output.empty()).ok();
  // The callbacks run last: they may call again, or end the calls.
  if (!open) failOutgoing(key, kDeadPeer);
  for (auto& [answered, reply] : answers) {
    const auto status = static_cast<int32_t>(reply.header.code);
    Parcel parcel(std::move(reply.data), std::move(reply.descriptors));
    parcel.setTransactionStatus(status);
    answered(status, parcel);
  }
}

void HostServer::failOutgoing(uint64_t key, int32_t status) {
  const auto found = outgoing_.find(key);
  if (found == outgoing_.end()) return;
  std::deque<std::pair<Clock::time_point, AnswerCallback>> waiting =
      std::move(found->second.waiting);
  outgoing_.erase(found);  // closing the socket also stops the poller watching it
  for (auto& [due, answered] : waiting) {
    Parcel reply;
    reply.setTransactionStatus(status);
    answered(status, reply);
  }
}

void HostServer::expireOutgoing() {
  const Clock::time_point now = Clock::now();
  std::vector<uint64_t> overdue;
  for (const auto& [key, calls] : outgoing_) {
    if (!calls.waiting.empty() && calls.waiting.front().first <= now) overdue.push_back(key);
  }
  // A reply that comes late could not be told from the next one's: the socket goes.
  for (const uint64_t key : overdue) failOutgoing(key, kTimedOut);
}

}  // namespace tulkan
