#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <optional>

#include "platform/api/parcel.h"
#include "platform/api/text_output.h"
#include "platform/internal/protocol.h"
#include "testing/processes.h"

namespace tulkan::testing {
namespace {

// The expected wire bytes, as tulkan-echo logs them: lowercase hex, written out independently of
// the platform's Parcel.
std::string hex32(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x", value & 0xFF, (value >> 8) & 0xFF,
                (value >> 16) & 0xFF, value >> 24);
  return text;
}

// Length in units, the units, a 0 unit, padding to a multiple of 4 bytes.
std::string hex16(const std::u16string& text) {
  std::string hex = hex32(static_cast<uint32_t>(text.size()));
  for (char16_t unit : text) {
    char pair[5];
    std::snprintf(pair, sizeof pair, "%02x%02x", unit & 0xFF, unit >> 8);
    hex += pair;
  }
  hex += text.size() % 2 == 0 ? "00000000" : "0000";
  return hex;
}

const std::string kAbsent = hex32(0xFFFFFFFF);
const std::string kToken = hex16(u"tulkan.IEcho");

using Text = std::optional<std::u16string>;

std::string hexText(const Text& text) { return text ? hex16(*text) : kAbsent; }

// action, data, type, launch flags, component, the categories, -1.
std::string intentHex(const Text& action = {}, const Text& data = {}, const Text& type = {},
                      uint32_t launchFlags = 0, const Text& component = {},
                      const std::vector<std::u16string>& categories = {}) {
  std::string hex = hexText(action) + hexText(data) + hexText(type) + hex32(launchFlags) +
                    hexText(component) + hex32(static_cast<uint32_t>(categories.size()));
  for (const std::u16string& category : categories) hex += hex16(category);
  return hex + kAbsent;
}

// What tulkan prints after "Result: " for an echoed reply holding these bytes.
std::string rendered(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  StringTextOutput text;
  Parcel(bytes).print(text, 0);
  return text.text();
}

struct SentCase {
  std::vector<std::string> arguments;  // after "call svc"
  std::string code;                    // as logged
  std::string data;                    // as logged, hex
};

class CallCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(manager_.startEcho({"--log", log_, "svc", "blank="}), 0);
    ASSERT_GT(manager_.startEcho({"--log", log_, "--query-status", "3", "refusing"}), 0);
  }

  // The log since the last call, emptied for the next.
  std::string takeLog() {
    std::string content = readFile(log_);
    std::ofstream(log_, std::ios::trunc);
    return content;
  }

  // Calls as an unprivileged user, as most callers of a root service are.
  RunResult call(const std::vector<std::string>& arguments) {
    std::vector<std::string> words = {"call"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return manager_.tulkan(words, unprivilegedUid());
  }

  // Runs `call svc ARGUMENTS` and checks that exactly the expected transaction reached the service
  // and that its echo was printed.
  void expectSent(const SentCase& c) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    std::vector<std::string> arguments = {"svc"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const RunResult result = call(arguments);
    EXPECT_EQ(takeLog(), echoQueryLine("svc") + "svc " + c.code + " 0 " + c.data + "\n");
    EXPECT_EQ(result, (ExpectedRun{"Result: " + rendered(c.data) + "\n", "", 0}));
  }

  TestManager manager_;
  const std::string log_ = manager_.folder() + "/echo.log";
};

TEST_F(CallCommandTest, WithoutArgumentsSendsTheTokenAndPrintsTheEcho) {
  EXPECT_EQ(call({"svc", "1"}),
            (ExpectedRun{"Result: Parcel(32 bytes)\n"
                         "  0x00000000: 0000000c 00750074 006b006c 006e0061 '....t.u.l.k.a.n.'\n"
                         "  0x00000010: 0049002e 00630045 006f0068 00000000 '..I.E.c.h.o.....'\n",
                         "", 0}));
  EXPECT_EQ(takeLog(), echoQueryLine("svc") + "svc 1 0 " + kToken + "\n");
}

TEST_F(CallCommandTest, CodesAndArgumentsReachTheServiceAsTyped) {
  const SentCase cases[] = {
      {{"abc"}, "0", kToken},
      {{"4294967295"}, "4294967295", kToken},
      {{"-1"}, "4294967295", kToken},
      {{"1", "i32", "5", "s16", "hello", "null"},
       "1",
       kToken + hex32(5) + hex16(u"hello") + "0000000000000000"},
      {{"1", "i32", "-1"}, "1", kToken + "ffffffff"},
      {{"1", "i32", "2147483648"}, "1", kToken + "00000080"},
      {{"1", "i32", "99999999999"}, "1", kToken + "ffffffff"},
      {{"1", "i32", "-99999999999"}, "1", kToken + "00000080"},
      {{"1", "i32", " +12abc", "i32", "x"}, "1", kToken + hex32(12) + hex32(0)},
      {{"1", "i64", "-2"}, "1", kToken + "feffffffffffffff"},
      {{"1", "i64", "18446744073709551615"}, "1", kToken + "ffffffffffffffff"},
      {{"1", "i64", "99999999999999999999"}, "1", kToken + "ffffffffffffffff"},
      {{"1", "i64", "-99999999999999999999"}, "1", kToken + "0000000000000080"},
      {{"1", "i64", "4294967296x"}, "1", kToken + "0000000001000000"},
      {{"1", "f32", "1.5", "f32", "-2e-1"}, "1", kToken + "0000c03fcdcc4cbe"},
      {{"1", "f64", "0.1"}, "1", kToken + "9a9999999999b93f"},
      {{"1", "s16", ""}, "1", kToken + hex16(u"")},
      {{"1", "s16", "caf\xc3\xa9"}, "1", kToken + hex16(u"caf\u00e9")},
      {{"1", "s16", "a\xff"}, "1", kToken + hex16(u"a\uFFFD")},  // not UTF-8
      // U+1F600 travels as a surrogate pair.
      {{"1", "s16", "\xf0\x9f\x98\x80"}, "1", kToken + hex16({0xD83D, 0xDE00})},
  };
  for (const SentCase& c : cases) expectSent(c);
}

TEST_F(CallCommandTest, IntentWordsBuildTheRecord) {
  const SentCase cases[] = {
      {{"1", "intent"}, "1", kToken + intentHex()},
      {{"1", "intent", "action=A", "data=B", "type=C", "launchFlags=16", "component=X/Y"},
       "1",
       kToken + intentHex(u"A", u"B", u"C", 16, u"X/Y")},
      {{"1", "intent", "action=A", "action"}, "1", kToken + intentHex()},
      {{"1", "intent", "=action=A"}, "1", kToken + intentHex(u"A")},
      {{"1", "intent", "action==X"}, "1", kToken + intentHex(u"X")},
      {{"1", "intent", "data=a=b"}, "1", kToken + intentHex({}, u"a")},
      {{"1", "intent", "launchFlags=5", "launchFlags"}, "1", kToken + intentHex()},
      {{"1", "intent", "launchFlags=-1"}, "1", kToken + intentHex({}, {}, {}, 0xFFFFFFFF)},
      {{"1", "intent", "categories=a,,b"},
       "1",
       kToken + intentHex({}, {}, {}, 0, {}, {u"a", u"b"})},
      {{"1", "intent", "categories=a", "categories=b,c"},
       "1",
       kToken + intentHex({}, {}, {}, 0, {}, {u"b", u"c"})},
      {{"1", "intent", "categories=a", "categories"}, "1", kToken + intentHex()},
      // Every word after the intent is a key: these have no value and no effect.
      {{"1", "intent", "i32", "5"}, "1", kToken + intentHex()},
      {{"1", "intent", "action=A", "intent"}, "1", kToken + intentHex(u"A")},
      {{"1", "i32", "5", "intent", "flavour=x", "type=t"},
       "1",
       kToken + hex32(5) + intentHex({}, {}, u"t")},
  };
  for (const SentCase& c : cases) expectSent(c);
}

TEST_F(CallCommandTest, ArgumentErrorSendsNothingAndPrintsUsage) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"1", "i32", "5", "bogus", "i32", "7"}, "tulkan: unknown option bogus\n"},
      {{"1", "I32", "5"}, "tulkan: unknown option I32\n"},
      {{"1", "i32"}, "tulkan: no integer supplied for 'i32'\n"},
      {{"1", "s16", "x", "s16"}, "tulkan: no string supplied for 's16'\n"},
      {{"1", "null", "i32"}, "tulkan: no integer supplied for 'i32'\n"},
      {{"1", "intent", "action=A", "=", "i32", "5"}, "tulkan: unknown option =\n"},
      {{"1", "intent", "==", "i32", "5"}, "tulkan: unknown option ==\n"},
      {{"1", "intent", "", "i32", "5"}, "tulkan: unknown option \n"},
      {{"1", "i64"}, "tulkan: no integer supplied for 'i64'\n"},
      {{"1", "f32"}, "tulkan: no number supplied for 'f32'\n"},
      {{"1", "f64", "1.5x"}, "tulkan: not a number for 'f64': 1.5x\n"},
      {{"1", "f32", ""}, "tulkan: not a number for 'f32': \n"},
      {{"1", "fd"}, "tulkan: no path supplied for 'fd'\n"},
      {{"1", "fd", "/no/such/file"},
       "tulkan: cannot open /no/such/file for 'fd': No such file or directory\n"},
      {{"1", "fdnum"}, "tulkan: no descriptor supplied for 'fdnum'\n"},
      {{"1", "fdnum", "900"},
       "tulkan: cannot pass descriptor 900 for 'fdnum': Bad file descriptor\n"},
      {{"1", "fdnum", "x"}, "tulkan: not a descriptor number for 'fdnum': x\n"},
  };
  for (const auto& [words, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    std::vector<std::string> arguments = {"svc"};
    arguments.insert(arguments.end(), words.begin(), words.end());
    EXPECT_EQ(call(arguments), (ExpectedRun{kToolUsage, message, 10}));
    // The service was looked up and asked for its interface, and got nothing more.
    EXPECT_EQ(takeLog(), echoQueryLine("svc"));
  }
}

// Descriptors go with the call and come back with the echo, and no process keeps one: the
// daemon, the host and the tool hold as many after many calls as before.
TEST_F(CallCommandTest, DescriptorsTravelWithTheCallAndNoProcessKeepsThem) {
  const std::string path = manager_.folder() + "/passed.txt";
  std::ofstream(path) << "passed";
  ASSERT_EQ(::chmod(manager_.folder().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const struct {
    std::vector<std::string> arguments;
    std::string count;
    std::string data;
  } cases[] = {
      {{"1", "fd", path}, "1 descriptor", hex32(0)},
      {{"1", "fd", path, "i32", "7", "fdnum", "2"},
       "2 descriptors",
       hex32(0) + hex32(7) + hex32(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    std::vector<std::string> arguments = {"svc"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const RunResult result = call(arguments);
    EXPECT_EQ(takeLog(), echoQueryLine("svc") + "svc 1 0 " + kToken + c.data + "\n");
    std::string expected = rendered(kToken + c.data);
    expected.insert(expected.find(" bytes") + 6, ", " + c.count);
    EXPECT_EQ(result, (ExpectedRun{"Result: " + expected + "\n", "", 0}));
  }

  // The echo sends its descriptors back; the settings service reads none of them on a list.
  const pid_t echo = manager_.startEcho({"kept"});
  const pid_t settings = manager_.startService("tulkan-settings", {"unread"});
  ASSERT_GT(echo, 0);
  ASSERT_GT(settings, 0);
  const size_t daemonBefore = descriptorCount(manager_.daemonPid());
  const size_t echoBefore = descriptorCount(echo);
  const size_t settingsBefore = descriptorCount(settings);
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(call({"kept", "1", "fd", path, "fd", path, "fdnum", "1"}).status, 0) << i;
    ASSERT_EQ(call({"unread", "3", "fd", path, "fdnum", "1"}).status, 0) << i;
  }
  EXPECT_EQ(descriptorCount(manager_.daemonPid()), daemonBefore);
  EXPECT_EQ(descriptorCount(echo), echoBefore);
  EXPECT_EQ(descriptorCount(settings), settingsBefore);
}

TEST_F(CallCommandTest, DataUpToTheLimitIsSentAndDataAboveItFailsTheCall) {
  // A word of a command line holds at most 128 KiB, so four strings of equal length fill the data
  // to exactly kMaxParcelBytes: each is its length, its units, a 0 unit and 2 bytes of padding.
  const size_t tokenBytes = kToken.size() / 2;
  const size_t units = ((kMaxParcelBytes - tokenBytes) / 4 - 8) / 2;
  ASSERT_EQ(tokenBytes + 4 * (4 + 2 * units + 4), kMaxParcelBytes);
  const std::string word(units, 'x');
  std::vector<std::string> arguments = {"svc", "1"};
  std::string data = kToken;
  for (int i = 0; i < 4; ++i) {
    arguments.insert(arguments.end(), {"s16", word});
    data += hex16(std::u16string(units, u'x'));
  }

  const RunResult full = call(arguments);
  EXPECT_EQ(full.out.substr(0, full.out.find('\n') + 1),
            "Result: Parcel(" + std::to_string(kMaxParcelBytes) + " bytes)\n");
  EXPECT_EQ(full, (ExpectedRun{.err = "", .status = 0}));
  EXPECT_TRUE(takeLog() == echoQueryLine("svc") + "svc 1 0 " + data + "\n");

  // Four bytes more are not sent: the call fails as one that got no answer.
  arguments.insert(arguments.end(), {"i32", "5"});
  EXPECT_EQ(call(arguments),
            (ExpectedRun{"Result: Parcel(0 bytes, error: parcel too large)\n", "", 10}));
  EXPECT_EQ(takeLog(), echoQueryLine("svc"));
}

TEST_F(CallCommandTest, MissingWordsOrServicesSendNoTransaction) {
  struct RefusedCase {
    std::vector<std::string> arguments;
    std::string out;
    std::string err;
    std::string log;  // only the interface query, if any
  };
  const RefusedCase cases[] = {
      {{}, kToolUsage, "tulkan: No service specified for call\n", ""},
      {{"svc"}, kToolUsage, "tulkan: No code specified for call\n", ""},
      {{"missing", "1"}, "", "tulkan: Service missing does not exist\n", ""},
      {{"missing", "1", "bogus"}, "", "tulkan: Service missing does not exist\n", ""},
      {{"Svc", "1"}, "", "tulkan: Service Svc does not exist\n", ""},
      // Found, but without an interface name: an empty one, or a query answered with an error.
      {{"blank", "1", "i32", "5"},
       "",
       "tulkan: Service blank does not exist\n",
       echoQueryLine("blank")},
      {{"refusing", "1"},
       "",
       "tulkan: Service refusing does not exist\n",
       echoQueryLine("refusing")},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    EXPECT_EQ(call(c.arguments), (ExpectedRun{c.out, c.err, 10}));
    EXPECT_EQ(takeLog(), c.log);
  }
}

TEST_F(CallCommandTest, ServiceThatExitsOnTheCodeShowsAsAFailedCall) {
  const pid_t dying = manager_.startEcho({"--exit-on", "7", "dying"});
  ASSERT_GT(dying, 0);
  EXPECT_EQ(call({"dying", "1"}),
            (ExpectedRun{.out = "Result: " + rendered(kToken) + "\n", .status = 0}));

  EXPECT_EQ(call({"dying", "7", "i32", "5"}),
            (ExpectedRun{"Result: Parcel(0 bytes, error: service died)\n", "", 10}));
  EXPECT_TRUE(waitForExit(dying, 10));
  manager_.stop(dying, SIGKILL);  // already gone: only forgets it
}

}  // namespace
}  // namespace tulkan::testing
