#include "daemon/watch_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon/recorded_client_queues.h"
#include "platform/api/status.h"

namespace tulkan {
namespace {

// A name of 40 units, in the order of i.
String16 nameOf(int i, const char* suffix = "") {
  char name[48];
  std::snprintf(name, sizeof name, "n%04d%s", i, suffix);
  std::string padded(name);
  padded.resize(40, '.');
  return String16(padded.c_str());
}

struct WatchTableTest : ::testing::Test {
  void add(const String16& name, uint32_t host = 7) {
    ASSERT_EQ(services.add(name, Registration{host, 1}), kOk);
    watches.notify(kNameAdded, name);
  }
  void removeHost(uint32_t host) {
    for (const String16& name : services.removeHost(host)) watches.notify(kNameRemoved, name);
  }
  // What the watcher reads now, "+name", "-name", "=" (current names sent) or "!" (dropped).
  std::vector<std::string> read(uint32_t id) {
    std::vector<std::string> told;
    for (const RecordedFrame& frame : clients.take(id)) {
      EXPECT_EQ(frame.header.type, kEvent);
      std::string line(1, "?+-=!"[std::min<uint32_t>(frame.header.code, 5) % 5]);
      Parcel data(frame.data);
      const String16 name = frame.data.empty() ? String16() : data.readString16();
      // The names are ASCII, told apart without their padding.
      for (const char16_t unit : name.units()) {
        if (unit != '.') line += static_cast<char>(unit);
      }
      told.push_back(line);
    }
    watches.noteRead(id, clients);
    return told;
  }

  ServiceTable services;
  Policy policy{0};
  WatchTable watches{services, policy};
  RecordedClientQueues clients;
};

using Told = std::vector<std::string>;

TEST_F(WatchTableTest, TellsCurrentNamesThenEachChangeOnce) {
  add(nameOf(1));
  add(nameOf(2), 8);
  const struct {
    uint32_t id;
    std::optional<String16> only;
    Told current;
    Told changes;
  } cases[] = {
      {1, std::nullopt, {"+n0001", "+n0002", "="}, {"+n0003", "-n0001", "-n0003"}},
      {2, nameOf(2), {"+n0002", "="}, {}},
      {3, nameOf(3), {"="}, {"+n0003", "-n0003"}},
  };
  for (const auto& c : cases) watches.add(c.id, c.only, 0, {});
  watches.deliver(clients);
  for (const auto& c : cases) EXPECT_EQ(read(c.id), c.current) << c.id;
  add(nameOf(3));
  removeHost(7);
  watches.deliver(clients);
  for (const auto& c : cases) EXPECT_EQ(read(c.id), c.changes) << c.id;
  watches.deliver(clients);
  for (const auto& c : cases) EXPECT_EQ(read(c.id), Told()) << c.id;
  EXPECT_FALSE(watches.hasWork());
}

TEST_F(WatchTableTest, PagesCurrentNamesWithinRoomAndTellsChangesMeanwhileOnce) {
  for (int i = 0; i < 1000; ++i) add(nameOf(i), i == 1 || i == 999 ? 8 : 7);
  watches.add(1, std::nullopt, 0, {});
  watches.deliver(clients);
  // The watcher has not read: it is given no more than its room and a page.
  EXPECT_LT(clients.queuedBytes(1), WatchTable::kWatcherRoom + WatchTable::kCurrentNamesPage * 2);
  ASSERT_GT(clients.frames[1].size(), 6u);
  ASSERT_LT(clients.frames[1].size(), 999u);
  // Changes behind the names sent and beyond them, while the rest is still to be sent.
  add(nameOf(5, "x"));
  add(nameOf(9999));
  removeHost(8);
  std::map<std::string, std::string> history;  // each name's events, in order; "" for "="
  for (int round = 0; round < 100; ++round) {
    for (const std::string& line : read(1)) history[line.substr(1)] += line[0];
    if (!watches.hasWork()) break;
    // Nothing is given while its user's share is full.
    clients.shareFull = {1};
    watches.deliver(clients);
    EXPECT_TRUE(clients.frames[1].empty());
    EXPECT_TRUE(clients.waiting.contains(1));
    clients.shareFull.clear();
    clients.waiting.clear();
    watches.noteRead(1, clients);
    watches.deliver(clients);
  }
  const std::map<std::string, std::string> expected = {
      {"", "="}, {"n0001", "+-"}, {"n0005x", "+"}, {"n0999", ""}, {"n9999", "+"}, {"n0500", "+"}};
  for (const auto& [name, events] : expected) EXPECT_EQ(history[name], events) << name;
}

TEST_F(WatchTableTest, DropsAWatcherTooFarBehind) {
  watches.add(1, std::nullopt, 0, {});  // never reads
  watches.add(2, std::nullopt, 0, {});  // reads every time
  size_t logged = 0;
  size_t toldReader = 0;
  for (int i = 0; i < 20000 && !clients.closed.contains(1); ++i) {
    add(nameOf(i));
    logged += kFrameHeaderBytes + 88;
    // Unread: every event, and the end of the current names.
    const bool beyondLimit = logged + kFrameHeaderBytes > WatchTable::kMaxUnreadEvents;
    watches.deliver(clients);
    const bool dropped =
        !clients.frames[1].empty() && clients.frames[1].back().header.code == kWatchDropped;
    EXPECT_EQ(dropped, beyondLimit) << i;
    if (dropped) {
      read(1);
      EXPECT_TRUE(clients.closed.contains(1));
    }
    for (const std::string& line : read(2)) toldReader += line != "=";
  }
  EXPECT_TRUE(clients.closed.contains(1));
  EXPECT_FALSE(clients.closed.contains(2));
  EXPECT_EQ(toldReader, services.size());
}

}  // namespace
}  // namespace tulkan
