// Policy files as an administrator writes them. The daemon reads its users and groups from a user
// database of the test's own, bound over /etc/passwd and /etc/group in a mount namespace that only
// the daemon sees; hosts and clients run as those users, without supplementary groups of their
// own, so that a group rule can only match through the database.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/api/parcel.h"
#include "platform/internal/channel.h"
#include "platform/internal/protocol.h"
#include "testing/processes.h"
#include "testing/raw_frames.h"

namespace tulkan::testing {
namespace {

constexpr uid_t kSensord = 61001;  // registers sensors.* and secret.*
constexpr uid_t kOutsider = 61002;
constexpr uid_t kAudio = 61003;  // in the group polaudio, as a supplementary group

constexpr char kPasswd[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "sensord:x:61001:61001::/:/bin/false\n"
    "outsider:x:61002:61002::/:/bin/false\n"
    "audio:x:61003:61003::/:/bin/false\n";
constexpr char kGroup[] =
    "root:x:0:\n"
    "sensord:x:61001:\n"
    "outsider:x:61002:\n"
    "audio:x:61003:\n"
    "polaudio:x:61100:audio\n";
constexpr char kPolicy[] =
    "# who may register\n"
    "register sensors.*    user=sensord\n"
    "register secret.*     user=sensord\n"
    "register audio.mixer  group=polaudio\n"
    "\n"
    "find     secret.*     user=outsider   # hidden from everyone else\n";

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "binding a user database of its own needs root";
    writeFile(dir_.path() + "/passwd", kPasswd);
    writeFile(dir_.path() + "/group", kGroup);
    ASSERT_EQ(::mkdir(policy_.c_str(), 0755), 0);
    writeFile(policy_ + "/10-test.conf", kPolicy);
    manager_ = std::make_unique<TestManager>(
        std::vector<std::string>{"--policy-dir", policy_},
        std::vector<std::string>{
            "unshare", "--mount", "--", "sh", "-c",
            R"(mount --bind "$0" /etc/passwd && mount --bind "$1" /etc/group && shift && exec "$@")",
            dir_.path() + "/passwd", dir_.path() + "/group"});
    ASSERT_GT(manager_->daemonPid(), 0);
  }

  void TearDown() override {
    for (const pid_t host : hosts_) stopProcess(host, SIGTERM);
  }

  // Starts a host (tulkan-echo unless said) as uid with the names; its status says whether every
  // name was registered.
  RunResult host(uid_t uid, const std::vector<std::string>& names,
                 const std::string& program = "tulkan-echo") {
    std::vector<std::string> argv = {programPath(program), "--daemonize"};
    argv.insert(argv.end(), names.begin(), names.end());
    RunResult result = run(argv, uid);
    if (result.status == 0) hosts_.push_back(std::stoi(result.out));
    return result;
  }

  // What uid sees of name through the tool: check, list, call, and wait's status.
  std::string reach(uid_t uid, const std::string& name) {
    const RunResult called = manager_->tulkan({"call", name, "1", "i32", "7"}, uid);
    return manager_->tulkan({"check", name}, uid).out + manager_->tulkan({"list"}, uid).out +
           (called.status == 0 ? called.out.substr(0, called.out.find('\n') + 1) : called.err) +
           "wait: " + std::to_string(manager_->tulkan({"wait", name, "0.2"}, uid).status);
  }

  void reload() { ASSERT_EQ(::kill(manager_->daemonPid(), SIGHUP), 0); }

  TempDir dir_;
  std::string policy_ = dir_.path() + "/policy.d";
  std::unique_ptr<TestManager> manager_;
  std::vector<pid_t> hosts_;
};

TEST_F(PolicyTest, RegistersWhatARuleAllowsOnly) {
  const struct {
    uid_t uid;
    const char* name;
    int status;
    const char* program = "tulkan-echo";
  } cases[] = {
      {kSensord, "sensors.cpu", 0},  // by user name
      {kSensord, "sensors.settings", 0, "tulkan-settings"},
      {kOutsider, "sensors.gpu", 1},  // another user
      {kAudio, "audio.mixer", 0},     // by a supplementary group
      {kOutsider, "audio.mixer", 1},
      {kSensord, "other", 1},  // no rule
  };
  for (const auto& c : cases) {
    const RunResult result = host(c.uid, {c.name}, c.program);
    EXPECT_EQ(result.status, c.status) << c.uid << " " << c.name << ": " << result.err;
    if (c.status != 0) {
      EXPECT_NE(result.err.find("cannot register " + std::string(c.name) + ": "),
                std::string::npos);
    }
  }
  EXPECT_EQ(manager_->tulkan({"check", "sensors.cpu"}, kOutsider).out,
            "Service sensors.cpu: found\n");
}

TEST_F(PolicyTest, HidesANameFromThoseNoFindRuleAdmits) {
  ASSERT_EQ(host(kSensord, {"secret.box", "sensors.open"}).status, 0);
  ASSERT_EQ(host(kSensord, {"secret.only"}).status, 0);
  // Where the names live, as root sees them.
  auto where = [&](const char* name) {
    Channel manager(connectedTo(manager_->socketPath()));
    Parcel data;
    data.writeString16(String16(name));
    Parcel reply;
    EXPECT_EQ(manager.transact(kManagerHandle, kFindService, data, reply, 0), kOk) << name;
    const int32_t hostId = reply.readInt32();
    return std::pair{hostId, reply.readInt32()};
  };
  const std::pair<int32_t, int32_t> box = where("secret.box");
  const int32_t boxHost = box.first;
  const int32_t boxHandle = box.second;
  const int32_t onlyHost = where("secret.only").first;
  const struct {
    uid_t uid;
    std::string reach;
    size_t currentNames;
    std::vector<std::string> watched;
    int32_t onlyHost;   // connecting to the host whose one name is hidden
    int32_t boxHandle;  // a request to the hidden name's handle, on a host it may reach
  } cases[] = {
      {kOutsider,
       "Service secret.box: found\nFound 3 services:\n0\tsecret.box: [tulkan.IEcho]\n"
       "1\tsecret.only: [tulkan.IEcho]\n2\tsensors.open: [tulkan.IEcho]\n"
       "Result: Parcel(36 bytes)\nwait: 0",
       3,
       {"+ secret.box", "+ secret.only", "+ sensors.open", "+ secret.later", "+ sensors.later"},
       kOk,
       kOk},
      {kAudio,
       "Service secret.box: not found\nFound 1 services:\n0\tsensors.open: [tulkan.IEcho]\n"
       "tulkan: Service secret.box does not exist\nwait: 10",
       1,
       {"+ sensors.open", "+ sensors.later"},
       kNameNotFound,
       kNameNotFound},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reach(c.uid, "secret.box"), c.reach) << c.uid;
    const std::string guessed = runAsUser(c.uid, [&] {
      Channel manager(connectedTo(manager_->socketPath()));
      Parcel toOnly;
      toOnly.writeInt32(onlyHost);
      Parcel reply;
      UniqueFd socket;
      const int32_t connected =
          manager.transact(kManagerHandle, kConnectToHost, toOnly, reply, 0, &socket);
      Parcel toBox;
      toBox.writeInt32(boxHost);
      if (manager.transact(kManagerHandle, kConnectToHost, toBox, reply, 0, &socket) != kOk) {
        return std::string("cannot reach the host of sensors.open");
      }
      Channel host(std::move(socket));
      Parcel echo;
      echo.writeInt32(7);
      const int32_t called = host.transact(static_cast<uint32_t>(boxHandle), 1, echo, reply, 0);
      return std::to_string(connected) + " " + std::to_string(called);
    });
    EXPECT_EQ(guessed, std::to_string(c.onlyHost) + " " + std::to_string(c.boxHandle)) << c.uid;
    // Once the current names are out, a hidden name comes and then a visible one: a watcher told
    // of the hidden one would be told of it first.
    BackgroundProgram watch({programPath("tulkan"), "watch"}, c.uid);
    std::vector<std::string> watched;
    const auto readLine = [&] {
      const std::string line = watch.nextLine();
      watched.push_back(line.substr(0, line.find(':')));
    };
    while (watched.size() < c.currentNames) readLine();
    const size_t hostsBefore = hosts_.size();
    EXPECT_EQ(host(kSensord, {"secret.later"}).status, 0);
    EXPECT_EQ(host(kSensord, {"sensors.later"}).status, 0);
    do readLine();
    while (watched.back() != "+ sensors.later" && watched.size() < c.watched.size());
    EXPECT_EQ(watched, c.watched) << c.uid;
    while (hosts_.size() > hostsBefore) {
      stopProcess(hosts_.back(), SIGTERM);
      hosts_.pop_back();
    }
  }
}

TEST_F(PolicyTest, ReloadsAtSighupAndKeepsItsRulesWhenTheFolderHasErrors) {
  ASSERT_EQ(host(kSensord, {"secret.box"}).status, 0);
  const struct {
    const char* findRules;
    const char* outsider;
    const char* audio;
  } steps[] = {
      {"find secret.* user=audio\n", "not found", "found"},
      // A broken line keeps the rules before whole, the good line before it too.
      {"find secret.* user=outsider\nfind secret.* anybody\n", "not found", "found"},
      {"", "found", "found"},
  };
  for (const auto& step : steps) {
    writeFile(policy_ + "/10-test.conf",
              std::string("register secret.* user=sensord\n") + step.findRules);
    reload();
    // The daemon takes the signal before any request that comes after it.
    for (const auto& [uid, expected] :
         {std::pair{kOutsider, step.outsider}, {kAudio, step.audio}}) {
      EXPECT_EQ(manager_->tulkan({"check", "secret.box"}, uid).out,
                std::string("Service secret.box: ") + expected + "\n")
          << step.findRules << uid;
    }
  }
}

TEST(CheckPolicyTest, PrintsTheRulesOrEveryError) {
  TempDir dir;
  for (const char* folder : {"/good", "/bad"})
    ASSERT_EQ(::mkdir((dir.path() + folder).c_str(), 0755), 0);
  writeFile(dir.path() + "/good/a.conf",
            "register sensors.* user=1001\n\nfind audio.* group=29 # x\n");
  writeFile(dir.path() + "/good/b.conf", "register * anyone\n");
  writeFile(dir.path() + "/good/c.txt", "not a policy file\n");
  writeFile(dir.path() + "/bad/a.conf", "register x\nfind a*b anyone\nregister ok anyone\n");
  const std::string good = dir.path() + "/good";
  const std::string bad = dir.path() + "/bad";
  const struct {
    std::string folder;
    ExpectedRun expected;
  } cases[] = {
      {good,
       {good + "/a.conf:1: register sensors.* user=1001\n" + good +
            "/a.conf:3: find audio.* group=29\n" + good + "/b.conf:1: register * anyone\n" +
            "3 rules in " + good + "\n",
        "", 0}},
      {bad,
       {"",
        bad + "/a.conf:1: a rule is ACTION PATTERN SUBJECT, found 2 words\n" + bad +
            "/a.conf:2: '*' may only end a pattern: 'a*b'\n",
        1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run({programPath("tulkand"), "--check-policy", c.folder}), c.expected) << c.folder;
  }
}

}  // namespace
}  // namespace tulkan::testing
