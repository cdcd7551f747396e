#include "services/settings/settings_store.h"

#include <utility>

namespace tulkan {

int32_t SettingsStore::onRequest(const Credentials& caller, uint32_t code, Parcel& data,
                                 Parcel& reply, uint32_t /*flags*/) {
  if (data.readString16() != interfaceName()) return kWrongInterface;
  switch (code) {
    case kGet: {
      const String16 key = data.readString16();
      if (data.hasError()) return kMissingArgument;
      const auto found = settings_.find(key);
      reply.writeInt32(found != settings_.end() ? 1 : 0);
      reply.writeString16(found != settings_.end() ? found->second : String16());
      return kOk;
    }
    case kSet: {
      if (caller.uid != 0 && caller.uid != owner_) return kPermissionDenied;
      String16 key = data.readString16();
      String16 value = data.readString16();
      if (data.hasError()) return kMissingArgument;
      settings_[std::move(key)] = std::move(value);
      return kOk;
    }
    case kList:
      reply.writeInt32(static_cast<int32_t>(settings_.size()));
      for (const auto& [key, value] : settings_) reply.writeString16(key);
      return kOk;
  }
  return kUnknownRequest;
}

}  // namespace tulkan
