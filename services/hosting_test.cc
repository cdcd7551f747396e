#include "services/hosting.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "services/echo/echo_service.h"
#include "testing/processes.h"

namespace tulkan {
namespace {

using testing::BackgroundProgram;
using testing::programPath;
using testing::RunResult;
using testing::TempDir;
using testing::TestManager;

sp<HostedObject> echoObject() {
  return makeShared<EchoService>("svc", String16("tulkan.IEcho"), EchoBehaviour());
}

TEST(HostServicesTest, SaysWhereNoManagerAnswers) {
  const TempDir dir;
  const std::string path = dir.path() + "/none.sock";
  const testing::ScopedManagerPath pointed(path);
  const Status ended = hostServices({{"svc", echoObject()}}, false);
  EXPECT_EQ(ended.code(), kDeadPeer);
  EXPECT_EQ(ended.message(), "no service manager answers at " + path);
}

// The first refusal ends it, before any detaching and serving; the names registered before it go
// with the host.
TEST(HostServicesTest, StopsAtTheFirstNameRefused) {
  TestManager manager;
  ASSERT_GT(manager.startEcho({"taken"}), 0);
  const sp<HostedObject> object = echoObject();
  const Status taken =
      hostServices({{"fresh", object}, {"taken", object}, {"later", object}}, true);
  EXPECT_EQ(taken.code(), kNameTaken);
  EXPECT_EQ(taken.message(), "cannot register taken: name already registered");
  const Status invalid = hostServices({{"", object}}, true);
  EXPECT_EQ(invalid.code(), kInvalidName);
  EXPECT_EQ(invalid.message(), "cannot register : invalid name");
  EXPECT_EQ(manager.tulkan({"list"}).out, "Found 1 services:\n0\ttaken: [tulkan.IEcho]\n");
}

// A restarted manager that gave several names to another process: the program says which, one
// line each, and ends with status 1.
TEST(HostServicesTest, TellsEveryNameLostToARestartedManager) {
  TestManager manager;
  BackgroundProgram echo({programPath("tulkan-echo"), "first", "kept", "second"});
  // The names are registered in order: the last one there means all are.
  ASSERT_EQ(manager.tulkan({"wait", "second", "10"}).status, 0) << "tulkan-echo did not register";
  // Stopped while the manager restarts and a rival takes two of the names, so that it cannot
  // register them again first.
  ASSERT_EQ(::kill(echo.pid(), SIGSTOP), 0);
  ASSERT_GT(manager.restartDaemon(SIGTERM), 0);
  ASSERT_GT(manager.startEcho({"first=rival.IRival", "second=rival.IRival"}), 0);
  ASSERT_EQ(::kill(echo.pid(), SIGCONT), 0);

  const RunResult ended = echo.finish();
  EXPECT_EQ(ended.err,
            "tulkan-echo: cannot register first: name already registered\n"
            "tulkan-echo: cannot register second: name already registered\n");
  EXPECT_EQ(ended.status, 1);
  EXPECT_EQ(ended.out, "");
}

}  // namespace
}  // namespace tulkan
