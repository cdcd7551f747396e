#include "services/echo/echo_service.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/api/text_output.h"
#include "platform/api/unique_fd.h"

namespace tulkan {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(EchoLogLineTest, FormatsTransactions) {
  const struct {
    std::string name;
    uint32_t code;
    uint32_t flags;
    Bytes data;
    std::string line;
  } cases[] = {
      {"svc", 1, 0, {}, "svc 1 0 -\n"},
      {"svc", 4294967295u, 16, {0x00, 0x0f, 0xab, 0xff}, "svc 4294967295 16 000fabff\n"},
      {"a.b", INTERFACE_QUERY_CODE, 0, {'h', 'i'}, "a.b 1598968902 0 6869\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(echoLogLine(c.name, c.code, c.flags, c.data), c.line);
  }
}

struct EchoServiceTest : ::testing::Test {
  EchoServiceTest() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    logRead.reset(fds[0]);
    logWrite.reset(fds[1]);
  }

  std::string logged() {
    std::string text;
    char chunk[1024];
    ssize_t got;
    while ((got = ::read(logRead.get(), chunk, sizeof chunk)) > 0) {
      text.append(chunk, static_cast<size_t>(got));
    }
    return text;
  }

  UniqueFd logRead;
  UniqueFd logWrite;
  EchoBehaviour behaviour;
};

TEST_F(EchoServiceTest, EchoesTheData) {
  behaviour.logFd = logWrite.get();
  const sp<IBinder> echo = makeShared<EchoService>("svc", String16("tulkan.IEcho"), behaviour);
  Parcel data;
  data.writeInt32(-3);
  data.writeString16(String16("hello"));
  data.readInt32();  // the reply holds every byte, wherever the caller read to
  Parcel reply;
  reply.writeInt32(1);
  EXPECT_EQ(echo->sendTransaction(9, data, reply, 0), 0);
  EXPECT_EQ(reply.bytes(), data.bytes());
  EXPECT_EQ(reply.transactionStatus(), 0);
  EXPECT_EQ(reply.readInt32(), -3);
  EXPECT_EQ(reply.readString16(), String16("hello"));

  EXPECT_EQ(echo->sendTransaction(10, Parcel(), reply, 0), 0);
  EXPECT_EQ(reply.dataSize(), 0u);
  EXPECT_EQ(logged(),
            "svc 9 0 fdffffff0500000068006500"
            "6c006c006f000000\nsvc 10 0 -\n");
}

TEST_F(EchoServiceTest, AnswersTheInterfaceQueryWithTheConfiguredStatus) {
  for (int32_t status : {0, 7, -1}) {
    behaviour.queryStatus = status;
    behaviour.logFd = logWrite.get();
    const sp<IBinder> echo = makeShared<EchoService>("q", String16("my.IFace"), behaviour);
    Parcel data;
    data.writeInt32(1);
    Parcel reply;
    EXPECT_EQ(echo->sendTransaction(INTERFACE_QUERY_CODE, data, reply, 0), status);
    EXPECT_EQ(reply.transactionStatus(), status);
    EXPECT_EQ(reply.readString16(), String16("my.IFace"));
    EXPECT_EQ(reply.dataPosition(), reply.dataSize());
    EXPECT_EQ(logged(), "q 1598968902 0 01000000\n");
  }
}

TEST_F(EchoServiceTest, KeepsTheBehaviourItWasMadeWith) {
  behaviour.queryStatus = 7;
  behaviour.logFd = logWrite.get();
  const sp<IBinder> echo = makeShared<EchoService>("q", String16("my.IFace"), behaviour);
  // What its maker does with its own behaviour afterwards does not reach the service.
  behaviour.queryStatus = 0;
  behaviour.logFd = -1;
  Parcel reply;
  EXPECT_EQ(echo->sendTransaction(INTERFACE_QUERY_CODE, Parcel(), reply, 0), 7);
  EXPECT_EQ(logged(), "q 1598968902 0 -\n");
}

// Points the standard streams, and every free descriptor number below kWatched, at one pipe while
// it lives, so that whatever a service writes there (a log line on a stream, or through a
// descriptor number it should not hold) is caught. finish() puts the streams back and returns what
// came.
class EveryWriteCaught {
 public:
  static constexpr int kWatched = 64;

  EveryWriteCaught() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_.reset(fds[0]);
    write_.reset(fds[1]);
    flushStreams();
    for (int stream = 0; stream < 3; ++stream) {
      // Kept above the watched numbers; -1 for a stream that was closed.
      saved_[stream] = ::fcntl(stream, F_DUPFD_CLOEXEC, kWatched);
      EXPECT_EQ(::dup2(write_.get(), stream), stream);
    }
    for (int fd = 3; fd < kWatched; ++fd) {
      if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
      EXPECT_EQ(::dup2(write_.get(), fd), fd);
      filled_.push_back(fd);
    }
  }
  ~EveryWriteCaught() { restore(); }

  std::string finish() {
    restore();
    std::string text;
    char chunk[1024];
    ssize_t got;
    while ((got = ::read(read_.get(), chunk, sizeof chunk)) > 0) {
      text.append(chunk, static_cast<size_t>(got));
    }
    return text;
  }

 private:
  // Writes out what the process's buffered streams hold.
  static void flushStreams() {
    aout.flush();
    std::fflush(nullptr);
  }

  void restore() {
    if (restored_) return;
    restored_ = true;
    flushStreams();  // what a service left in a buffer counts as written
    for (int fd : filled_) ::close(fd);
    for (int stream = 0; stream < 3; ++stream) {
      if (saved_[stream] < 0) {
        ::close(stream);
        continue;
      }
      ::dup2(saved_[stream], stream);
      ::close(saved_[stream]);
    }
  }

  UniqueFd read_;
  UniqueFd write_;
  int saved_[3] = {-1, -1, -1};
  std::vector<int> filled_;
  bool restored_ = false;
};

TEST_F(EchoServiceTest, WritesNowhereWithoutALog) {
  const sp<IBinder> echo = makeShared<EchoService>("svc", String16("tulkan.IEcho"), behaviour);
  Parcel reply;
  Parcel queried;
  int32_t echoed;
  int32_t answered;
  std::string caught;
  {
    // Nothing between here and finish() may print: it would be caught as the service's.
    EveryWriteCaught everyWrite;
    echoed = echo->sendTransaction(1, Parcel(Bytes{1, 2}), reply, 0);
    answered = echo->sendTransaction(INTERFACE_QUERY_CODE, Parcel(), queried, 0);
    caught = everyWrite.finish();
  }
  EXPECT_EQ(caught, "");
  EXPECT_EQ(logged(), "");
  EXPECT_EQ(echoed, 0);
  EXPECT_EQ(reply.bytes(), (Bytes{1, 2}));
  EXPECT_EQ(answered, 0);
  EXPECT_EQ(queried.readString16(), String16("tulkan.IEcho"));
}

}  // namespace
}  // namespace tulkan
