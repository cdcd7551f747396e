#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/api/binder.h"
#include "platform/api/service_host.h"
#include "testing/processes.h"

namespace tulkan::testing {
namespace {

// Code 1 is kept until code 2 answers every request kept (its reply: how many answers went out,
// how many were dropped); code 5 is kept while the holder calls itself with code 1 through the
// manager, and answered with that call's status; code 3 counts one-way requests and keeps their
// number, which code 4 tells; any other code is answered at once with the data. Says on standard
// output what it kept and refused.
class Holder : public HostedObject {
 public:
  Holder() : HostedObject(String16("test.IHolder")) {}

 protected:
  int32_t onRequest(const Credentials&, uint32_t code, Parcel& data, Parcel& reply,
                    uint32_t flags) override {
    if (code == 1) {
      PendingReply kept = keepRequest();
      say(kept ? "held" : "refused");
      if (kept) held_.push_back(std::move(kept));
    } else if (code == 2) {
      int32_t sent = 0;
      for (PendingReply& kept : held_) sent += kept.answer(kOk) ? 1 : 0;
      reply.writeInt32(sent);
      reply.writeInt32(static_cast<int32_t>(held_.size()) - sent);
      held_.clear();
    } else if (code == 5) {
      auto kept = std::make_shared<PendingReply>(keepRequest());
      const sp<ServiceManager> services = defaultServiceManager();
      const sp<IBinder> self = services->findService(String16("holder"));
      if (*kept && self != nullptr &&
          host()->callLater(self, 1, Parcel(),
                            [kept](int32_t status, Parcel&) { kept->answer(status); }) == kOk) {
        say("forwarded");
      }
    } else if (code == 3 && (flags & kOneWay) != 0) {
      ++oneWays_;
      lastOneWay_ = data.readInt32();
    } else if (code == 4) {
      reply.writeInt32(oneWays_);
      reply.writeInt32(lastOneWay_);
    } else {
      reply = Parcel(data.bytes());
    }
    return kOk;
  }

 private:
  static void say(const char* what) {
    std::printf("%s\n", what);
    std::fflush(stdout);
  }

  std::vector<PendingReply> held_;
  int32_t oneWays_ = 0;
  int32_t lastOneWay_ = 0;
};

bool stillRunning(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

TEST(HeldRequestsTest, HeldRequestsWaitWithoutDelayingOthersAreBoundedAndGoWithTheirClient) {
  TestManager manager;
  BackgroundProgram host([] {
    HostLimits limits;
    limits.maxHeldRequestsPerClient = 1;
    limits.maxHeldRequests = 2;
    sp<ServiceHost> served;
    if (!ServiceHost::connect(&served, limits).ok()) return;
    if (served->registerService(String16("holder"), makeShared<Holder>()) != kOk) return;
    std::printf("ready\n");
    std::fflush(stdout);
    (void)served->serve();
  });
  ASSERT_EQ(host.nextLine(), "ready");
  const uid_t user = unprivilegedUid();
  const std::vector<std::string> hold = {programPath("tulkan"), "call", "holder", "1"};
  const std::string answered = "Result: Parcel(0 bytes)\n";

  BackgroundProgram first(hold, user);
  ASSERT_EQ(host.nextLine(), "held");
  // Another client is answered while the first request is held.
  EXPECT_EQ(manager.tulkan({"call", "holder", "9", "i32", "7"}, user).status, 0);
  EXPECT_TRUE(stillRunning(first.pid()));

  {
    BackgroundProgram departing(hold, user);
    ASSERT_EQ(host.nextLine(), "held");
    // Two held in all: a third is refused at once, without the service holding it.
    EXPECT_EQ(manager.tulkan({"call", "holder", "1"}, user),
              (ExpectedRun{"Result: Parcel(0 bytes, error: busy)\n", "", 10}));
    EXPECT_EQ(host.nextLine(), "refused");
  }  // the client ends before its answer

  // One answer reaches the first client; the departed one's is dropped; the host serves on.
  EXPECT_EQ(manager.tulkan({"call", "holder", "2"}, user).out,
            "Result: Parcel(8 bytes)\n  0x00000000: 00000001 00000001                   "
            "'........'\n");
  EXPECT_EQ(first.finish(), (ExpectedRun{answered, "", 0}));

  // A call to another service from a request, answered in the loop, which serves others meanwhile:
  // here the holder itself, whose code 1 is held until another client's code 2.
  BackgroundProgram forwarding({programPath("tulkan"), "call", "holder", "5"}, user);
  ASSERT_EQ(host.nextLine(), "forwarded");
  ASSERT_EQ(host.nextLine(), "held");
  EXPECT_EQ(manager.tulkan({"call", "holder", "2"}, user).out,
            "Result: Parcel(8 bytes)\n  0x00000000: 00000001 00000000                   "
            "'........'\n");
  EXPECT_EQ(forwarding.finish(), (ExpectedRun{answered, "", 0}));

  // One client: a one-way request reaches the service and gets no answer, the next call gets its
  // own; a one-way request held fills the client's bound, so that its next is refused.
  EXPECT_EQ(runAsUser(user,
                      [] {
                        const sp<ServiceManager> services = defaultServiceManager();
                        const sp<IBinder> holder = services->findService(String16("holder"));
                        if (holder == nullptr) return std::string("no holder");
                        Parcel data;
                        data.writeInt32(42);
                        Parcel reply;
                        if (holder->sendTransaction(3, data, reply, kOneWay) != kOk ||
                            reply.dataSize() != 0) {
                          return std::string("one-way request not sent as such");
                        }
                        if (holder->sendTransaction(4, Parcel(), reply, 0) != kOk ||
                            reply.readInt32() != 1 || reply.readInt32() != 42) {
                          return std::string("one-way request not seen: ") +
                                 std::to_string(reply.dataSize()) + " bytes";
                        }
                        if (holder->sendTransaction(1, Parcel(), reply, kOneWay) != kOk) {
                          return std::string("one-way request to hold not sent");
                        }
                        const int32_t refused = holder->sendTransaction(1, Parcel(), reply, 0);
                        if (refused != kBusy) return "held past the bound: " + statusText(refused);
                        return std::string();
                      }),
            "");
  EXPECT_EQ(host.nextLine(), "held");
  EXPECT_EQ(host.nextLine(), "refused");
}

}  // namespace
}  // namespace tulkan::testing
