/*
 * Tests drive a SettingsStore within the test's own process. send builds a transaction the way
 * tulkan call does and returns the status together with the reply. readGet and readList decode
 * replies and also check that nothing follows the decoded data. The tests cover how values are
 * kept and keys are ordered, how malformed requests are refused without any change to the store,
 * and which callers may set a value. The permission test calls handleTransaction directly with
 * credentials it makes up, so that each request comes from a uid the test chooses.
 */
#include "services/settings/settings_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tulkan {
namespace {

using Strings = std::vector<std::string>;

// A transaction as tulkan call makes it: the interface token, then 16-bit strings.
struct Answer {
  int32_t status;
  Parcel reply;
};

Answer send(const sp<IBinder>& store, uint32_t code, const Strings& arguments,
            const char* token = kSettingsInterface) {
  Parcel data;
  // A null token writes no interface token at all, which is how the "no token" case is built.
  if (token != nullptr) data.writeInterfaceToken(String16(token));
  for (const std::string& argument : arguments) data.writeString16(String16(argument.c_str()));
  Answer answer;
  answer.status = store->sendTransaction(code, data, answer.reply, 0);
  return answer;
}

// The reply of get as (found, value), read through the parcel's own reader.
std::pair<int32_t, String16> readGet(Parcel& reply) {
  const int32_t found = reply.readInt32();
  String16 value = reply.readString16();
  EXPECT_FALSE(reply.hasError());
  EXPECT_EQ(reply.dataPosition(), reply.dataSize()) << "nothing follows the value";
  return {found, value};
}

std::vector<String16> readList(Parcel& reply) {
  std::vector<String16> keys(static_cast<size_t>(reply.readInt32()));
  for (String16& key : keys) key = reply.readString16();
  EXPECT_FALSE(reply.hasError());
  EXPECT_EQ(reply.dataPosition(), reply.dataSize()) << "nothing follows the keys";
  return keys;
}

TEST(SettingsStoreTest, KeepsTheLastValueOfEachKeyAndListsKeysInUnitOrder) {
  // The owner is the test's own effective uid, so every set this test sends passes the owner
  // check.
  const sp<IBinder> store = makeShared<SettingsStore>(::geteuid());
  Answer listed = send(store, SettingsStore::kList, {});
  EXPECT_EQ(listed.status, kOk);
  EXPECT_TRUE(readList(listed.reply).empty());

  const Strings writes[] = {
      {"colour", "blue"}, {"size", "10"}, {"colour", "red"}, {"Zone", ""}, {"caf\xc3\xa9", "x"}};
  for (const Strings& write : writes) {
    const Answer answer = send(store, SettingsStore::kSet, write);
    EXPECT_EQ(answer.status, kOk);
    EXPECT_EQ(answer.reply.dataSize(), 0u);
  }

  const struct {
    const char* key;
    int32_t found;
    const char* value;
  } reads[] = {
      {"colour", 1, "red"},     // overwritten
      {"size", 1, "10"},        //
      {"Zone", 1, ""},          // an empty value is still a value
      {"caf\xc3\xa9", 1, "x"},  //
      {"zone", 0, ""},          // keys are compared unit by unit
      {"", 0, ""},              //
  };
  for (const auto& read : reads) {
    SCOPED_TRACE(read.key);
    Answer answer = send(store, SettingsStore::kGet, {read.key});
    EXPECT_EQ(answer.status, kOk);
    EXPECT_EQ(readGet(answer.reply), std::make_pair(read.found, String16(read.value)));
  }

  listed = send(store, SettingsStore::kList, {});
  EXPECT_EQ(listed.status, kOk);
  // Keys are compared by 16-bit units: "Zone" comes first because 'Z' (0x5A) is below every
  // lowercase letter, and "caf…" comes before "colour" because 'a' is below 'o'.
  const std::vector<String16> keys = {String16("Zone"), String16("caf\xc3\xa9"), String16("colour"),
                                      String16("size")};
  EXPECT_EQ(readList(listed.reply), keys);
}

TEST(SettingsStoreTest, RefusesMalformedRequestsWithoutChangingTheStore) {
  const sp<IBinder> store = makeShared<SettingsStore>(::geteuid());
  const struct {
    const char* what;
    uint32_t code;
    Strings arguments;
    const char* token;
    int32_t status;
  } cases[] = {
      {"no token", SettingsStore::kSet, {}, nullptr, SettingsStore::kWrongInterface},
      {"another interface",
       SettingsStore::kSet,
       {"k", "v"},
       "tulkan.IEcho",
       SettingsStore::kWrongInterface},
      {"get without key",
       SettingsStore::kGet,
       {},
       kSettingsInterface,
       SettingsStore::kMissingArgument},
      {"set without value",
       SettingsStore::kSet,
       {"k"},
       kSettingsInterface,
       SettingsStore::kMissingArgument},
      {"dump without a descriptor",
       SettingsStore::kDump,
       {"k", "v"},
       kSettingsInterface,
       SettingsStore::kMissingArgument},
      {"unknown code", 6, {"k", "v"}, kSettingsInterface, kUnknownRequest},
  };
  // Every refused request must also leave the reply empty, so that no partial answer reaches the
  // caller.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer answer = send(store, c.code, c.arguments, c.token);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.reply.dataSize(), 0u);
  }
  // An empty list shows that no case stored anything, not even the set that carried a key and
  // value under another interface token.
  Answer listed = send(store, SettingsStore::kList, {});
  EXPECT_TRUE(readList(listed.reply).empty());
}

TEST(SettingsStoreTest, OnlyRootAndTheOwnerMaySetAnyoneMayGet) {
  constexpr uid_t kOwner = 4242;
  const sp<SettingsStore> store = makeShared<SettingsStore>(kOwner);
  // The credentials give the same uid twice and a fixed third field, which lets a single lambda
  // stand for root, the owner and a stranger.
  const auto call = [&](uid_t uid, uint32_t code, const Strings& arguments, Parcel* reply) {
    Parcel data;
    data.writeInterfaceToken(String16(kSettingsInterface));
    for (const std::string& argument : arguments) data.writeString16(String16(argument.c_str()));
    return store->handleTransaction(Credentials{uid, uid, 1}, code, data, *reply, 0);
  };
  const struct {
    uid_t uid;
    const char* value;
    int32_t status;
  } sets[] = {
      {0, "by root", kOk}, {kOwner, "by owner", kOk}, {1000, "by stranger", kPermissionDenied}};
  std::string kept;
  for (const auto& set : sets) {
    SCOPED_TRACE(set.uid);
    Parcel reply;
    EXPECT_EQ(call(set.uid, SettingsStore::kSet, {"k", set.value}, &reply), set.status);
    // kept changes only when a set is allowed, so after the stranger is refused it still holds the
    // owner's value.
    if (set.status == kOk) kept = set.value;
    // Whoever asks reads the value the last permitted caller set.
    Parcel got;
    // uid 1000 is neither root nor the owner, which shows that get answers any caller.
    ASSERT_EQ(call(1000, SettingsStore::kGet, {"k"}, &got), kOk);
    EXPECT_EQ(readGet(got), std::make_pair(1, String16(kept.c_str())));
  }
}

}  // namespace
}  // namespace tulkan
