#include "platform/api/detach.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/api/unique_fd.h"

namespace tulkan {
namespace {

// Everything a descriptor holds until its writers are gone.
std::string readAll(int fd) {
  std::string text;
  char chunk[256];
  ssize_t got;
  while ((got = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(got));
  return text;
}

// What is wrong with the standard streams and session of a process that detached; "" for nothing.
std::string detachedFaults() {
  std::string faults;
  struct stat devNull {};
  if (::stat("/dev/null", &devNull) != 0) return "cannot stat /dev/null";
  for (int stream = 0; stream < 3; ++stream) {
    struct stat held {};
    const int flags = ::fcntl(stream, F_GETFD);
    if (::fstat(stream, &held) != 0 || held.st_rdev != devNull.st_rdev || !S_ISCHR(held.st_mode)) {
      faults += " stream " + std::to_string(stream) + " is not /dev/null;";
    } else if (flags < 0 || (flags & FD_CLOEXEC) != 0) {
      faults += " stream " + std::to_string(stream) + " would close at exec;";
    }
  }
  if (::getsid(0) != ::getpid()) faults += " not a session leader;";
  return faults;
}

// The parent prints the PID of the child that goes on, and ends with 0; the child leads a session
// of its own with its standard streams on /dev/null, also when a stream was closed at the start,
// which /dev/null's descriptor then takes.
TEST(DetachProcessTest, TheParentPrintsThePidTheChildGoesOnAlone) {
  for (const bool stdinClosed : {false, true}) {
    SCOPED_TRACE(stdinClosed ? "standard input closed" : "standard input open");
    int out[2];
    int report[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      if (stdinClosed) ::close(STDIN_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::close(report[0]);
      if (!detachProcess().ok()) ::_exit(2);
      const std::string line = std::to_string(::getpid()) + detachedFaults();
      const ssize_t written = ::write(report[1], line.data(), line.size());
      ::_exit(written == static_cast<ssize_t>(line.size()) ? 0 : 3);
    }
    ::close(out[1]);
    ::close(report[1]);
    const UniqueFd outRead(out[0]);
    const UniqueFd reportRead(report[0]);
    int waitStatus = 0;
    ASSERT_EQ(::waitpid(parent, &waitStatus, 0), parent);
    EXPECT_TRUE(WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0) << waitStatus;
    // Both read to the end: the child holds neither pipe once it has reported.
    const std::string reported = readAll(reportRead.get());
    const std::string printed = readAll(outRead.get());
    const std::string childPid = reported.substr(0, reported.find(' '));
    EXPECT_EQ(reported, childPid);
    EXPECT_EQ(printed, childPid + "\n");
  }
}

}  // namespace
}  // namespace tulkan
