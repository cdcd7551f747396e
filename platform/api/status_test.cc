/*
 * Checks that Status::fromErrno keeps both the mapped code and the system's text for errno, that a
 * default Status is success with an empty message, and that statusFromErrno sends each listed
 * errno value to its platform status.
 */
#include "platform/api/status.h"

#include <gtest/gtest.h>

namespace tulkan {
namespace {

TEST(StatusTest, SystemFailuresKeepTheirCause) {
  errno = ECONNREFUSED;
  const Status refused = Status::fromErrno("cannot connect to /run/x.sock");
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.code(), kDeadPeer);
  EXPECT_EQ(refused.message(), "cannot connect to /run/x.sock: Connection refused");

  // ENOSPC is in no case of the mapping, so it must come out as kIoError.
  errno = ENOSPC;
  const Status full = Status::fromErrno("cannot write");
  EXPECT_EQ(full.code(), kIoError);
  EXPECT_EQ(full.message(), "cannot write: No space left on device");

  EXPECT_TRUE(Status().ok());
  EXPECT_EQ(Status().code(), kOk);
  EXPECT_EQ(Status().message(), "");
}

TEST(StatusTest, ErrnoValuesMapToThePlatformsStatuses) {
  const struct {
    int error;
    int32_t status;
  } cases[] = {
      {EPIPE, kDeadPeer},         {ECONNRESET, kDeadPeer}, {ENOENT, kDeadPeer},
      {ETIMEDOUT, kTimedOut},     {EAGAIN, kTimedOut},     {EACCES, kPermissionDenied},
      {EPERM, kPermissionDenied}, {EMFILE, kIoError},      {EIO, kIoError},
  };
  // Streaming c.error into the failure names the errno value whose case failed.
  for (const auto& c : cases) EXPECT_EQ(statusFromErrno(c.error), c.status) << c.error;
}

}  // namespace
}  // namespace tulkan
