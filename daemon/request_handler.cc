#include "daemon/request_handler.h"

#include "platform/api/status.h"
#include "platform/internal/protocol.h"

namespace tulkan {
namespace {

Response withStatus(int32_t status) {
  Response response;
  response.status = status;
  return response;
}

}  // namespace

RequestHandler::RequestHandler(ServiceTable& registry, uid_t ownerUid)
    : registry_(registry), ownerUid_(ownerUid) {}

Response RequestHandler::handle(const Requester& requester, uint32_t code, Parcel& data) {
  switch (code) {
    case kRegisterService:
      return registerService(requester, data);
    case kFindService:
      return findService(data);
    case kListNames:
      return listNames(data);
    case kConnectToHost:
      return connectToHost(data);
    case kWatchNames:
      return watchNames(data);
  }
  return withStatus(kUnknownRequest);
}

Response RequestHandler::registerService(const Requester& requester, Parcel& data) {
  const String16 name = data.readString16();
  const auto handle = static_cast<uint32_t>(data.readInt32());
  if (data.hasError()) return withStatus(kBadFrame);
  if (requester.uid != 0 && requester.uid != ownerUid_) return withStatus(kPermissionDenied);
  Response response = withStatus(registry_.add(name, Registration{requester.clientId, handle}));
  if (response.status == kOk) response.registered = name;
  return response;
}

Response RequestHandler::findService(Parcel& data) {
  const String16 name = data.readString16();
  if (data.hasError()) return withStatus(kBadFrame);
  const Registration* registration = registry_.find(name);
  if (registration == nullptr) return withStatus(kNameNotFound);
  Response response;
  response.reply.writeInt32(static_cast<int32_t>(registration->hostId));
  response.reply.writeInt32(static_cast<int32_t>(registration->handle));
  return response;
}

Response RequestHandler::listNames(Parcel& data) {
  const std::optional<String16> after = data.readOptionalString16();
  if (data.hasError()) return withStatus(kBadFrame);
  bool more = false;
  const std::vector<const String16*> page = registry_.namesAfter(after, kListPageBytes, &more);
  Response response;
  response.reply.writeInt32(static_cast<int32_t>(page.size()));
  for (const String16* name : page) response.reply.writeString16(*name);
  response.reply.writeInt32(more ? 1 : 0);
  return response;
}

Response RequestHandler::connectToHost(Parcel& data) {
  const auto hostId = static_cast<uint32_t>(data.readInt32());
  if (data.hasError()) return withStatus(kBadFrame);
  if (hostId == 0 || !registry_.hasHost(hostId)) return withStatus(kNameNotFound);
  Response response;
  response.connectToHost = hostId;
  return response;
}

Response RequestHandler::watchNames(Parcel& data) {
  std::optional<String16> name = data.readOptionalString16();
  if (data.hasError()) return withStatus(kBadFrame);
  Response response;
  response.watch = true;
  response.watchName = std::move(name);
  return response;
}

}  // namespace tulkan
