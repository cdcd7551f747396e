/*
 * Drives RequestHandler through handle() against a real ServiceTable, WatchTable and Policy and a
 * RecordedClientQueues, and checks the frames it queues. The fixture's send() passes one request,
 * delivers pending watch events, then reads every client's frames into a Response and clears them,
 * so each Response holds only what that request caused. kWatcher watches every name from the start
 * and is how the tests see which names were announced. The Policy is never given rules, so only
 * root and kOwner may register, and every name may be found by anyone.
 */
#include "daemon/request_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "daemon/recorded_client_queues.h"
#include "platform/api/status.h"
#include "platform/internal/protocol.h"

namespace tulkan {
namespace {

// Given to the Policy as the daemon's own user, who like root may register any name.
constexpr uid_t kOwner = 1000;
// A client that watches every name from the start.
constexpr uint32_t kWatcher = 99;

// What one request made the handler send: the reply, the host the requester was connected to
// (0 when none), the name kWatcher was told was added, and whether the requester was sent
// events.
struct Response {
  int32_t status = 0;
  Parcel reply;
  uint32_t connectToHost = 0;
  std::optional<String16> registered;
  // Set by any event frame sent to the requester, added-name or not.
  bool watch = false;
  std::vector<String16> told;  // the names the requester was told were added
};

struct RequestHandlerTest : ::testing::Test {
  RequestHandlerTest() {
    // A watch of every name by uid 0 with no groups; the frames its setting-up queued are taken
    // and dropped so no test sees them.
    watches.add(kWatcher, std::nullopt, 0, {});
    watches.deliver(clients);
    clients.take(kWatcher);
  }

  // Requests come from client 1 unless a requester is given.
  Response send(uint32_t code, Parcel data, Requester requester = {1, {}}) {
    const bool open = handler.handle(requester, code, data, clients);
    // handle() is false only when the requester's reply fails, and no test makes client 1's socket
    // fail.
    EXPECT_TRUE(open);
    // Events the request caused are queued by the watch table only here, so the Response sees
    // them.
    watches.deliver(clients);
    // Every client reads what it was sent.
    Response response;
    for (auto& [id, frames] : clients.frames) {
      for (const RecordedFrame& frame : frames) {
        if (id == requester.clientId && frame.header.type == kReply) {
          response.status = static_cast<int32_t>(frame.header.code);
          response.reply = Parcel(frame.data);
          // A reply's descriptor flag must match whether a descriptor really came with it.
          EXPECT_EQ(frame.descriptor, frame.header.carriesDescriptor());
        }
        if (id == requester.clientId && frame.header.type == kEvent) {
          response.watch = true;
          if (frame.header.code == kNameAdded) {
            response.told.push_back(Parcel(frame.data).readString16());
          }
        }
        // A connection frame with a socket marks its receiver as the host the requester was
        // connected to.
        if (frame.header.type == kConnection && frame.descriptor) response.connectToHost = id;
        if (id == kWatcher && frame.header.code == kNameAdded) {
          response.registered = Parcel(frame.data).readString16();
        }
      }
      // Clearing keeps one request's frames out of the next request's Response.
      frames.clear();
    }
    return response;
  }

  Response add(const String16& name, int32_t handle, Requester requester) {
    Parcel data;
    data.writeString16(name);
    data.writeInt32(handle);
    return send(kRegisterService, std::move(data), requester);
  }

  Response find(const String16& name) {
    Parcel data;
    data.writeString16(name);
    return send(kFindService, std::move(data));
  }

  // The tests write an absent name as the int32 -1.
  Response list(const std::optional<String16>& after) {
    Parcel data;
    if (after) {
      data.writeString16(*after);
    } else {
      data.writeInt32(-1);
    }
    return send(kListNames, std::move(data));
  }

  ServiceTable registry;
  Policy policy{kOwner};
  WatchTable watches{registry, policy};
  RecordedClientQueues clients;
  DenialLog denials{-1};  // refusals are not logged here
  RequestHandler handler{registry, watches, policy, denials};
};

// The cases share one table in order: the fourth re-adds "by.root" as the owner and gets
// kNameTaken because the first added it, and the empty name is refused even for root, leaving two
// names.
TEST_F(RequestHandlerTest, AddsNamesForRootAndTheOwnerOnly) {
  const struct {
    const char* name;
    uid_t uid;
    int32_t status;
  } cases[] = {
      {"by.root", 0, kOk},
      {"by.owner", kOwner, kOk},
      {"by.other", kOwner + 1, kPermissionDenied},
      {"by.root", kOwner, kNameTaken},
      {"", 0, kInvalidName},
  };
  for (const auto& c : cases) {
    const Response response = add(String16(c.name), 4, {3, {c.uid, 0, 0}});
    EXPECT_EQ(response.status, c.status) << c.name << " " << c.uid;
    EXPECT_EQ(response.reply.dataSize(), 0u);
    EXPECT_EQ(response.connectToHost, 0u);
    // Only a name that was added is told to the watchers.
    EXPECT_EQ(response.registered,
              c.status == kOk ? std::optional<String16>(String16(c.name)) : std::nullopt);
  }
  EXPECT_EQ(registry.size(), 2u);
  EXPECT_EQ(registry.find(String16("by.other")), nullptr);
}

TEST_F(RequestHandlerTest, FindsTheHostAndHandle) {
  ASSERT_EQ(add(String16("svc"), 17, {6, {}}).status, kOk);
  Response found = find(String16("svc"));
  ASSERT_EQ(found.status, kOk);
  // 6 is the host's client id, 17 the handle it registered.
  EXPECT_EQ(found.reply.readInt32(), 6);
  EXPECT_EQ(found.reply.readInt32(), 17);
  EXPECT_EQ(found.reply.dataPosition(), found.reply.dataSize());

  const Response missing = find(String16("other"));
  EXPECT_EQ(missing.status, kNameNotFound);
  EXPECT_EQ(missing.reply.dataSize(), 0u);
}

TEST_F(RequestHandlerTest, ListsAnEmptyRegistry) {
  Response response = list(std::nullopt);
  ASSERT_EQ(response.status, kOk);
  EXPECT_EQ(response.reply.bytes(), std::vector<uint8_t>(8, 0));  // count 0, more 0
}

TEST_F(RequestHandlerTest, ListsInPages) {
  // Names of the largest size, more than two pages of them, added out of order.
  std::vector<String16> all;
  // As 7 and 1200 share no factor, i * 7 % 1200 hits each of 0..1199 once, scrambled: i = 1199
  // gives 8393 % 1200 = 1193.
  for (int i = 1199; i >= 0; --i) {
    std::string name = std::to_string(i * 7 % 1200);
    // Padded with dots to kMaxNameUnits, so every name has the largest size and few fit in a page.
    name.resize(kMaxNameUnits, '.');
    all.emplace_back(name.c_str());
    ASSERT_EQ(add(all.back(), i, {1, {}}).status, kOk);
  }
  // Listings come in sorted order, so the sorted names are what the pages must add up to.
  std::sort(all.begin(), all.end());

  std::vector<String16> listed;
  std::optional<String16> after;
  int pages = 0;
  // The cap of ten pages stops a listing that never clears its more flag.
  for (bool more = true; more && pages < 10; ++pages) {
    Response response = list(after);
    ASSERT_EQ(response.status, kOk);
    Parcel& reply = response.reply;
    const int32_t count = reply.readInt32();
    ASSERT_GT(count, 0);
    for (int32_t i = 0; i < count; ++i) listed.push_back(reply.readString16());
    const int32_t flag = reply.readInt32();
    ASSERT_FALSE(reply.hasError());
    EXPECT_EQ(reply.dataPosition(), reply.dataSize());
    // The eight bytes beyond a page are the count and the more flag.
    EXPECT_LE(reply.dataSize(), kListPageBytes + 8);
    ASSERT_TRUE(flag == 0 || flag == 1) << flag;
    more = flag == 1;
    // Each next page starts after the last name listed.
    after = listed.back();
  }
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(listed, all);
}

// Host 5 holds "svc", 6 holds nothing and 0 is never a host; once removeHost(5) empties the table,
// 5 is refused too.
TEST_F(RequestHandlerTest, ConnectsToLiveHostsOnly) {
  ASSERT_EQ(add(String16("svc"), 1, {5, {}}).status, kOk);
  const struct {
    int32_t hostId;
    int32_t status;
    uint32_t connectTo;
  } cases[] = {{5, kOk, 5}, {6, kNameNotFound, 0}, {0, kNameNotFound, 0}};
  for (const auto& c : cases) {
    Parcel data;
    data.writeInt32(c.hostId);
    const Response response = send(kConnectToHost, std::move(data));
    EXPECT_EQ(response.status, c.status) << c.hostId;
    EXPECT_EQ(response.connectToHost, c.connectTo);
  }
  registry.removeHost(5);
  Parcel data;
  data.writeInt32(5);
  EXPECT_EQ(send(kConnectToHost, std::move(data)).status, kNameNotFound);
}

TEST_F(RequestHandlerTest, DecidesEachConnectionOnce) {
  ASSERT_EQ(add(String16("svc"), 1, {5, {}}).status, kOk);
  const size_t busyHost = RequestHandler::kMaxUnreadByHost + 1;
  const struct {
    uint32_t unreadOf;  // a client with unread bytes, or 0
    size_t unread;
    size_t hostDescriptors;
    bool noDescriptors;
    uint32_t failing;  // a client whose socket failed, or 0
    uint32_t closing;  // a client about to be closed, or 0
    int32_t status;
  } cases[] = {
      {0, 0, 0, false, 0, 0, kOk},
      {1, 1, 0, false, 0, 0, kBusy},
      {5, busyHost, 0, false, 0, 0, kBusy},
      {5, busyHost - 1, RequestHandler::kMaxQueuedDescriptors, false, 0, 0, kBusy},
      {0, 0, RequestHandler::kMaxQueuedDescriptors - 1, true, 0, 0, kIoError},
      {0, 0, 0, false, 0, 5, kNameNotFound},
      {0, 0, 0, false, 5, 0, kNameNotFound},
  };
  // Every knob is set anew each case. In order: the requester with one unread byte is busy; the
  // host one byte over its limit is busy; the host under it but at the descriptor cap is busy; a
  // socket pair that cannot be made is kIoError; a closed host and one whose socket fails are not
  // found.
  for (const auto& c : cases) {
    clients.unread = {{c.unreadOf, c.unread}};
    clients.descriptors = {{5, c.hostDescriptors}};
    clients.noDescriptors = c.noDescriptors;
    clients.failing = {c.failing};
    clients.closed = {c.closing};
    Parcel data;
    data.writeInt32(5);
    const Response response = send(kConnectToHost, std::move(data));
    EXPECT_EQ(response.status, c.status) << c.unreadOf << " " << c.failing;
    EXPECT_EQ(response.connectToHost, c.status == kOk ? 5u : 0u);
    // A host that cannot take its connection is closed.
    EXPECT_EQ(clients.closed.contains(5), c.failing == 5 || c.closing == 5);
  }
}

// The requester is neither root nor the owner but may still find every name. A watch of "svc" is
// told "svc", one of an absent name nothing, and one of every name both, in sorted order.
TEST_F(RequestHandlerTest, AnswersAWatchOfOneNameOrOfEvery) {
  ASSERT_EQ(add(String16("svc"), 1, {5, {}}).status, kOk);
  ASSERT_EQ(add(String16("other"), 2, {5, {}}).status, kOk);
  const struct {
    uint32_t watcher;
    std::optional<String16> name;
    std::vector<String16> told;
  } cases[] = {
      {2, String16("svc"), {String16("svc")}},
      {3, String16("absent"), {}},
      {4, std::nullopt, {String16("other"), String16("svc")}},
  };
  for (const auto& c : cases) {
    Parcel data;
    if (c.name) {
      data.writeString16(*c.name);
    } else {
      data.writeInt32(-1);
    }
    const Response response = send(kWatchNames, std::move(data), {c.watcher, {kOwner + 1, 0, 0}});
    EXPECT_EQ(response.status, kOk);
    EXPECT_TRUE(response.watch);
    // The watch is of the name alone when one was given.
    EXPECT_EQ(response.told, c.told);
    EXPECT_EQ(response.reply.dataSize(), 0u);
    // Watching adds no name, so kWatcher is told of none.
    EXPECT_FALSE(response.registered);
  }
}

// Each frame is empty, cut short, or does not match what its request reads, and is refused with
// kBadFrame; codes 0, 6 and one far outside the protocol get kUnknownRequest.
TEST_F(RequestHandlerTest, RefusesMalformedAndUnknownRequests) {
  Parcel nameOnly;
  nameOnly.writeString16(String16("svc"));
  const struct {
    uint32_t code;
    std::vector<uint8_t> data;
    int32_t status;
  } cases[] = {
      {kRegisterService, nameOnly.bytes(), kBadFrame},
      {kRegisterService, {}, kBadFrame},
      {kFindService, {3, 0, 0, 0, 's', 0}, kBadFrame},
      {kFindService, {0xfe, 0xff, 0xff, 0xff}, kBadFrame},
      {kListNames, {}, kBadFrame},
      {kListNames, {1, 0, 0, 0, 'a', 0, 'b', 0}, kBadFrame},
      {kConnectToHost, {1, 0}, kBadFrame},
      {0, {}, kUnknownRequest},
      {kWatchNames, {}, kBadFrame},
      {kWatchNames, {2, 0, 0, 0, 'a', 0, 'b', 0}, kBadFrame},
      {kWatchNames, {0xfe, 0xff, 0xff, 0xff}, kBadFrame},
      {6, {}, kUnknownRequest},
      {0x5f4e5446, {}, kUnknownRequest},
  };
  for (const auto& c : cases) {
    const Response response = send(c.code, Parcel(c.data));
    EXPECT_EQ(response.status, c.status) << c.code << " " << c.data.size();
    EXPECT_EQ(response.reply.dataSize(), 0u);
    EXPECT_EQ(response.connectToHost, 0u);
    EXPECT_FALSE(response.watch);
  }
  // No refused request, the name-only registration among them, left a name behind.
  EXPECT_EQ(registry.size(), 0u);
}

}  // namespace
}  // namespace tulkan
