#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "testing/processes.h"

namespace tulkan::testing {
namespace {

// A line of a reply dump: the offset, the words (padded as tulkan pads them) and the characters.
std::string dumpLine(unsigned offset, const std::string& words, const std::string& characters) {
  char line[128];
  std::snprintf(line, sizeof line, "  0x%08x: %-35s '%s'\n", offset, words.c_str(),
                characters.c_str());
  return line;
}

// The example settings service, driven by tulkan call as a user would: what is set stays, and
// what comes back is laid out as the service's header says.
TEST(SettingsServiceTest, KeepsSettingsAcrossCallsFromSeparateProcesses) {
  TestManager manager;
  ASSERT_GT(manager.startService("tulkan-settings", {"example.settings"}), 0);

  const std::string empty = "Result: Parcel(0 bytes)\n";
  const struct {
    std::vector<std::string> arguments;
    std::string out;
  } steps[] = {
      {{"list"}, "Found 1 services:\n0\texample.settings: [tulkan.ISettings]\n"},
      {{"call", "example.settings", "3"},
       "Result: Parcel(4 bytes)\n" + dumpLine(0, "00000000", "....")},
      {{"call", "example.settings", "2", "s16", "colour", "s16", "blue"}, empty},
      {{"call", "example.settings", "1", "s16", "colour"},
       "Result: Parcel(20 bytes)\n" +
           dumpLine(0, "00000001 00000004 006c0062 00650075", "........b.l.u.e.") +
           dumpLine(16, "00000000", "....")},
      {{"call", "example.settings", "2", "s16", "colour", "s16", "red"}, empty},
      {{"call", "example.settings", "2", "s16", "Ab", "s16", ""}, empty},
      // Found, then the value: "red" (3 units, the 0 unit ends the third word).
      {{"call", "example.settings", "1", "s16", "colour"},
       "Result: Parcel(16 bytes)\n" +
           dumpLine(0, "00000001 00000003 00650072 00000064", "........r.e.d...")},
      // Not found: 0 and the empty string.
      {{"call", "example.settings", "1", "s16", "size"},
       "Result: Parcel(12 bytes)\n" + dumpLine(0, "00000000 00000000 00000000", "............")},
      // Two keys, "Ab" before "colour".
      {{"call", "example.settings", "3"},
       "Result: Parcel(36 bytes)\n" +
           dumpLine(0, "00000002 00000002 00620041 00000000", "........A.b.....") +
           dumpLine(16, "00000006 006f0063 006f006c 00720075", "....c.o.l.o.u.r.") +
           dumpLine(32, "00000000", "....")},
      {{"call", "example.settings", "1"}, "Result: Parcel(0 bytes, error: service status 2)\n"},
      {{"call", "example.settings", "7", "s16", "x"},
       "Result: Parcel(0 bytes, error: unknown request)\n"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(::testing::PrintToString(step.arguments));
    EXPECT_EQ(manager.tulkan(step.arguments), (ExpectedRun{step.out, "", 0}));
  }
}

// The store decides from the caller's identity, which the platform hands it with each
// transaction: any user may read; only root and the store's own user, root here, may write.
TEST(SettingsServiceTest, AnotherUserMayGetButNotSet) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kNobody = 65534;
  TestManager manager;
  ASSERT_GT(manager.startService("tulkan-settings", {}), 0);
  const std::string blue = "Result: Parcel(20 bytes)\n" +
                           dumpLine(0, "00000001 00000004 006c0062 00650075", "........b.l.u.e.") +
                           dumpLine(16, "00000000", "....");

  const std::string loaded = manager.folder() + "/loaded.txt";
  const std::string notSettings = manager.folder() + "/not-settings.txt";
  std::ofstream(loaded) << "size=big\n\nshape=round\n";
  std::ofstream(notSettings) << "size=small\nno equals sign\n";

  const struct {
    uid_t uid;
    std::vector<std::string> arguments;
    std::string out;
  } steps[] = {
      {0, {"call", "settings", "2", "s16", "colour", "s16", "blue"}, "Result: Parcel(0 bytes)\n"},
      // Refused by the service itself: a reply like any other, so the tool ends with 0.
      {kNobody,
       {"call", "settings", "2", "s16", "colour", "s16", "red"},
       "Result: Parcel(0 bytes, error: permission denied)\n"},
      {kNobody,
       {"call", "settings", "2", "s16", "size", "s16", "big"},
       "Result: Parcel(0 bytes, error: permission denied)\n"},
      {kNobody, {"call", "settings", "1", "s16", "colour"}, blue},
      {0, {"call", "settings", "1", "s16", "colour"}, blue},
      // Only the key root set is there.
      {kNobody,
       {"call", "settings", "3"},
       "Result: Parcel(24 bytes)\n" +
           dumpLine(0, "00000001 00000006 006f0063 006f006c", "........c.o.l.o.") +
           dumpLine(16, "00720075 00000000", "u.r.....")},
      // Loading and dumping through descriptors: only a regular file is read, all lines or none.
      {kNobody,
       {"call", "settings", "5", "fd", "/dev/null"},
       "Result: Parcel(0 bytes, error: permission denied)\n"},
      {0,
       {"call", "settings", "5", "fd", "/dev/null"},
       "Result: Parcel(0 bytes, error: service status 3)\n"},
      {0,
       {"call", "settings", "5", "fd", notSettings},
       "Result: Parcel(0 bytes, error: service status 4)\n"},
      {kNobody, {"call", "settings", "4", "fdnum", "1"}, "colour=blue\nResult: Parcel(0 bytes)\n"},
      {0, {"call", "settings", "5", "fd", loaded}, "Result: Parcel(0 bytes)\n"},
      {kNobody,
       {"call", "settings", "4", "fdnum", "1"},
       "colour=blue\nshape=round\nsize=big\nResult: Parcel(0 bytes)\n"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE("uid " + std::to_string(step.uid) + " " +
                 ::testing::PrintToString(step.arguments));
    EXPECT_EQ(manager.tulkan(step.arguments, step.uid == 0 ? static_cast<uid_t>(-1) : step.uid),
              (ExpectedRun{step.out, "", 0}));
  }
}

}  // namespace
}  // namespace tulkan::testing
