#pragma once

// An in-memory store of string settings, hosted for other processes: the model of a service that
// keeps state between transactions. The data of every transaction starts with the interface token
// "tulkan.ISettings" (tulkan call writes it); then, by code:
//
//   1 get  (key)          reply: int32 found (1 or 0), the value ("" when not found)
//   2 set  (key, value)   reply: empty; only root and the store's owner may set (kPermissionDenied)
//   3 list ()             reply: int32 count, then the keys in order of their 16-bit units
//
// Keys and values are 16-bit strings. The store lives as long as the process.

#include <sys/types.h>

#include <cstdint>
#include <map>

#include "platform/api/hosted_object.h"

namespace tulkan {

inline constexpr char kSettingsInterface[] = "tulkan.ISettings";

/// Made with makeShared and ended by its last reference.
class SettingsStore : public HostedObject {
 public:
  enum Code : uint32_t { kGet = 1, kSet = 2, kList = 3 };
  /// The statuses this service answers with besides 0 and kUnknownRequest (an unknown code): the
  /// data does not start with the interface token, or an argument is missing.
  enum : int32_t { kWrongInterface = 1, kMissingArgument = 2 };

  /// owner: the user who may set values besides root; anyone may get and list them.
  explicit SettingsStore(uid_t owner) : HostedObject(String16(kSettingsInterface)), owner_(owner) {}

 protected:
  ~SettingsStore() override = default;

  int32_t onRequest(const Credentials& caller, uint32_t code, Parcel& data, Parcel& reply,
                    uint32_t flags) override;

 private:
  uid_t owner_;
  std::map<String16, String16> settings_;
};

}  // namespace tulkan
