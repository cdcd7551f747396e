#pragma once

// An in-memory store of string settings, hosted for other processes: the model of a service that
// keeps state between transactions. The data of every transaction starts with the interface token
// "tulkan.ISettings" (tulkan call writes it); then, by code:
//
//   1 get  (key)          reply: int32 found (1 or 0), the value ("" when not found)
//   2 set  (key, value)   reply: empty; only root and the store's owner may set (kPermissionDenied)
//   3 list ()             reply: int32 count, then the keys in order of their 16-bit units
//   4 dump (descriptor)   writes every setting as a line KEY=VALUE (UTF-8) to the descriptor, in
//                         the order of list; reply: empty. The host never waits on it (any
//                         caller may pass a pipe nobody reads): a descriptor that cannot take
//                         the next piece at once, or fails, ends the dump with kDescriptorFailed.
//   5 load (descriptor)   reads KEY=VALUE lines from the descriptor, which must be a regular file
//                         (so that the host never waits on a pipe nobody writes to), from its
//                         current offset, at most kMaxLoadBytes in at most kMaxLoadLines lines;
//                         empty lines are skipped. Sets them all, or none when any line has no
//                         '=' or an empty key, or the text is too long (kBadSettingsText). Only
//                         root and the owner may load (kPermissionDenied).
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
  enum Code : uint32_t { kGet = 1, kSet = 2, kList = 3, kDump = 4, kLoad = 5 };
  /// The statuses this service answers with besides 0 and kUnknownRequest (an unknown code): the
  /// data does not start with the interface token, an argument is missing, the descriptor given
  /// cannot be written or is not a readable regular file, the text loaded is not settings.
  enum : int32_t {
    kWrongInterface = 1,
    kMissingArgument = 2,
    kDescriptorFailed = 3,
    kBadSettingsText = 4,
  };
  /// What a load reads at most, in bytes and in lines.
  static constexpr size_t kMaxLoadBytes = 64 * 1024;
  static constexpr size_t kMaxLoadLines = 1024;

  /// owner: the user who may set values besides root; anyone may get and list them.
  explicit SettingsStore(uid_t owner) : HostedObject(String16(kSettingsInterface)), owner_(owner) {}

 protected:
  ~SettingsStore() override = default;

  int32_t onRequest(const Credentials& caller, uint32_t code, Parcel& data, Parcel& reply,
                    uint32_t flags) override;

 private:
  int32_t dump(int descriptor) const;
  int32_t load(int descriptor);

  uid_t owner_;
  std::map<String16, String16> settings_;
};

}  // namespace tulkan
