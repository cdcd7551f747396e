/*
 * Checks the interface query against a binder that answers with a scripted status and records what
 * it was sent.
 */
#include "tool/registry/interface_query.h"

#include <gtest/gtest.h>

namespace tulkan {
namespace {

// Answers every transaction with a fixed status and a reply holding one string, and records what
// it was sent.
class ScriptedBinder : public IBinder {
 public:
  explicit ScriptedBinder(int32_t status) : status_(status) {}
  int32_t sendTransaction(uint32_t code, const Parcel& data, Parcel& reply,
                          uint32_t flags) override {
    ++calls;
    lastCode = code;
    lastFlags = flags;
    lastDataSize = data.dataSize();
    reply.writeString16(String16("demo.IThing"));
    return status_;
  }
  int calls = 0;
  uint32_t lastCode = 0;
  // Starts at values the query must overwrite, so a test can tell that flags 0 and empty data were
  // really sent.
  uint32_t lastFlags = 1;
  size_t lastDataSize = 1;

 private:
  int32_t status_;
};

TEST(InterfaceQueryTest, AsksWithTheQueryCodeAndEmptyData) {
  const sp<ScriptedBinder> binder = makeShared<ScriptedBinder>(0);
  EXPECT_EQ(queryInterfaceName(binder), String16("demo.IThing"));
  EXPECT_EQ(binder->calls, 1);
  // The value INTERFACE_QUERY_CODE must have.
  EXPECT_EQ(binder->lastCode, 0x5F4E5446u);
  EXPECT_EQ(binder->lastFlags, 0u);
  EXPECT_EQ(binder->lastDataSize, 0u);
}

// The reply holds a string even then, so these cases show that a nonzero status alone empties the
// name.
TEST(InterfaceQueryTest, NonZeroStatusGivesTheEmptyNameEvenWithData) {
  EXPECT_TRUE(queryInterfaceName(makeShared<ScriptedBinder>(3)).empty());
  EXPECT_TRUE(queryInterfaceName(makeShared<ScriptedBinder>(-32)).empty());
}

TEST(InterfaceQueryTest, NullReferenceSendsNothing) {
  EXPECT_TRUE(queryInterfaceName(nullptr).empty());
}

}  // namespace
}  // namespace tulkan
