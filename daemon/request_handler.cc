/*
 * Carries out each request the server passes to handle(): the request's words are read from its
 * Parcel, checked against the policy, applied to the service table, and answered with one reply
 * frame through ClientQueues. handle() dispatches on the code to one private method per request,
 * and each returns what reply() returns, so a false from any of them means the requester's socket
 * could not take its answer. Registering and a client's closing feed the watch table, which tells
 * watchers of names added and removed. connectToHost leaves the decision to connect(), which uses
 * visibleHandles() to narrow what the host is told the new client may use.
 */
#include "daemon/request_handler.h"

#include <algorithm>
#include <utility>

#include "platform/api/status.h"
#include "platform/internal/protocol.h"

namespace tulkan {
namespace {

// Sends the reply to a request, with the descriptor when valid. Returns false when it could not
// be written.
bool reply(ClientQueues& clients, uint32_t clientId, int32_t status, const Parcel& data = Parcel(),
           UniqueFd descriptor = UniqueFd()) {
  // The flag is set only when a descriptor really travels, so a reply whose clientEnd was never
  // filled or was reset carries none.
  const uint32_t flags = descriptor.valid() ? uint32_t{kCarriesDescriptor} : 0;
  // The status travels as the frame's code, which is where the tests read it back.
  return clients.send(clientId,
                      makeFrameHeader(kReply, static_cast<uint32_t>(status), kManagerHandle,
                                      data.dataSize(), flags),
                      data.data(), std::move(descriptor));
}

}  // namespace

RequestHandler::RequestHandler(ServiceTable& services, WatchTable& watches, const Policy& policy,
                               DenialLog& denials)
    : services_(services), watches_(watches), policy_(policy), denials_(denials) {}

bool RequestHandler::handle(const Requester& requester, uint32_t code, Parcel& data,
                            ClientQueues& clients) {
  // Any other code, 0 among them, falls through to kUnknownRequest without reading the data.
  switch (code) {
    case kRegisterService:
      return registerService(requester, data, clients);
    case kFindService:
      return findService(requester, data, clients);
    case kListNames:
      return listNames(requester, data, clients);
    case kConnectToHost:
      return connectToHost(requester, data, clients);
    case kWatchNames:
      return watchNames(requester, data, clients);
  }
  return reply(clients, requester.clientId, kUnknownRequest);
}

void RequestHandler::clientClosed(uint32_t clientId) {
  // The watch goes first, so the closing client is not among those told its own names were
  // removed.
  watches_.remove(clientId);
  for (const String16& name : services_.removeHost(clientId)) watches_.notify(kNameRemoved, name);
}

bool RequestHandler::registerService(const Requester& requester, Parcel& data,
                                     ClientQueues& clients) {
  const String16 name = data.readString16();
  const auto handle = static_cast<uint32_t>(data.readInt32());
  // A short or malformed frame is answered before the policy is asked, so it is never reported as
  // a denial.
  if (data.hasError()) return reply(clients, requester.clientId, kBadFrame);
  if (!policy_.mayRegister(requester.identity(), name)) {
    denials_.report(requester.credentials, "register", name);
    return reply(clients, requester.clientId, kPermissionDenied);
  }
  // The table decides the status: the tests show kNameTaken for a name already held and
  // kInvalidName for the empty name.
  const int32_t status = services_.add(name, Registration{requester.clientId, handle});
  // Watchers are told of the name once the reply is written.
  if (!reply(clients, requester.clientId, status)) return false;
  if (status == kOk) watches_.notify(kNameAdded, name);
  return true;
}

bool RequestHandler::findService(const Requester& requester, Parcel& data, ClientQueues& clients) {
  const String16 name = data.readString16();
  if (data.hasError()) return reply(clients, requester.clientId, kBadFrame);
  const Registration* registration = services_.find(name);
  // The policy is asked only for a registered name, and a refusal then answers kNameNotFound like
  // absence, so the reply does not show whether the name exists.
  if (registration != nullptr && !policy_.mayFind(requester.identity(), name)) {
    denials_.report(requester.credentials, "find", name);
    registration = nullptr;
  }
  if (registration == nullptr) return reply(clients, requester.clientId, kNameNotFound);
  // Two int32 words: the host's client id, then its handle.
  Parcel found;
  found.writeInt32(static_cast<int32_t>(registration->hostId));
  found.writeInt32(static_cast<int32_t>(registration->handle));
  return reply(clients, requester.clientId, kOk, found);
}

bool RequestHandler::listNames(const Requester& requester, Parcel& data, ClientQueues& clients) {
  const std::optional<String16> after = data.readOptionalString16();
  if (data.hasError()) return reply(clients, requester.clientId, kBadFrame);
  bool more = false;
  // The page takes names past `after` that the requester may find, in order and filling at most
  // kListPageBytes; more is set when names remain.
  const std::vector<const String16*> page = services_.namesAfter(
      after, kListPageBytes, &more,
      [&](const String16& name) { return policy_.mayFind(requester.identity(), name); });
  Parcel listing;
  // Count, the names, then the more flag: an empty listing is eight zero bytes.
  listing.writeInt32(static_cast<int32_t>(page.size()));
  for (const String16* name : page) listing.writeString16(*name);
  listing.writeInt32(more ? 1 : 0);
  return reply(clients, requester.clientId, kOk, listing);
}

bool RequestHandler::connectToHost(const Requester& requester, Parcel& data,
                                   ClientQueues& clients) {
  const auto hostId = static_cast<uint32_t>(data.readInt32());
  if (data.hasError()) return reply(clients, requester.clientId, kBadFrame);
  UniqueFd clientEnd;
  const int32_t status = connect(requester, hostId, clients, &clientEnd);
  // The reply goes out whatever the status; only on kOk does clientEnd hold a socket to carry.
  return reply(clients, requester.clientId, status, Parcel(), std::move(clientEnd));
}

int32_t RequestHandler::connect(const Requester& requester, uint32_t hostId, ClientQueues& clients,
                                UniqueFd* clientEnd) {
  // Id 0 is never a host. The table is asked here, the socket only after the policy.
  if (hostId == 0 || !services_.hasHost(hostId)) return kNameNotFound;
  // A host none of whose names the requester may find does not exist for it either; one that has
  // names hidden from it is told which handles it may use.
  const std::optional<std::vector<uint32_t>> handles = visibleHandles(requester, hostId);
  // nullopt means every name is visible; an empty vector means none is.
  if (handles && handles->empty()) return kNameNotFound;
  // A caller reads each reply before it sends its next request. One that has not read its earlier
  // replies gets no further socket, so that no client can pile up descriptors.
  if (clients.unreadBytes(requester.clientId) > 0) return kBusy;
  // The table may still list a host whose socket the server has already closed.
  if (!clients.isOpen(hostId)) return kNameNotFound;
  if (clients.unreadBytes(hostId) > kMaxUnreadByHost ||
      clients.queuedDescriptors(hostId) >= kMaxQueuedDescriptors) {
    return kBusy;
  }
  // The requester is told, and may ask again once descriptors free.
  UniqueFd hostEnd;
  if (!clients.makeSocketPair(&hostEnd, clientEnd)) return kIoError;
  // The host learns who its new client is from the kernel's word on the requester, never from
  // the requester.
  Parcel caller;
  writeCredentials(caller, requester.credentials);
  // kEveryHandle in place of a count tells the host nothing is hidden; otherwise the count is
  // followed by the sorted handles.
  caller.writeInt32(handles ? static_cast<int32_t>(handles->size()) : kEveryHandle);
  if (handles) {
    for (const uint32_t handle : *handles) caller.writeInt32(static_cast<int32_t>(handle));
  }
  if (!clients.send(hostId,
                    makeFrameHeader(kConnection, 0, 0, caller.dataSize(), kCarriesDescriptor),
                    caller.data(), std::move(hostEnd))) {
    // A host whose socket cannot take the connection is closed, and the requester's end is dropped
    // so its kNameNotFound carries no descriptor.
    clients.close(hostId);
    clientEnd->reset();
    return kNameNotFound;
  }
  return kOk;
}

std::optional<std::vector<uint32_t>> RequestHandler::visibleHandles(const Requester& requester,
                                                                    uint32_t hostId) const {
  std::vector<uint32_t> visible;
  bool hidden = false;
  // Several names of one host may share a handle.
  for (const auto& [name, handle] : services_.namesOf(hostId)) {
    if (policy_.mayFind(requester.identity(), *name)) {
      visible.push_back(handle);
    } else {
      hidden = true;
    }
  }
  // A host with no hidden names, including one with no names at all, gets nullopt.
  if (!hidden) return std::nullopt;
  // Sorting before unique leaves each handle once: visible {4, 2, 4} becomes {2, 4}.
  std::sort(visible.begin(), visible.end());
  visible.erase(std::unique(visible.begin(), visible.end()), visible.end());
  return visible;
}

bool RequestHandler::watchNames(const Requester& requester, Parcel& data, ClientQueues& clients) {
  std::optional<String16> name = data.readOptionalString16();
  if (data.hasError()) return reply(clients, requester.clientId, kBadFrame);
  // The reply is queued before the watch exists, so it comes ahead of anything the watch delivers,
  // and a watcher that could not be answered is never added.
  if (!reply(clients, requester.clientId, kOk)) return false;
  // The groups are copied out of the span so the watch keeps them past this request.
  watches_.add(requester.clientId, std::move(name), requester.credentials.uid,
               std::vector<gid_t>(requester.groups.begin(), requester.groups.end()));
  return true;
}

}  // namespace tulkan
