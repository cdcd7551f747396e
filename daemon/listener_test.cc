/*
 * Tests openListener and SocketFile::removeIfStillOurs against real files in a scratch folder
 * under the system's temporary folder. Each test sets the scene with plain system calls (folders
 * of chosen modes, symlinks, rival sockets), calls openListener through listenOn, and then checks
 * the status code and message, what file is left at the path, and whether testing::connectedTo
 * gets a valid descriptor there. The helpers use lstat, so a symlink at the socket path is seen as
 * itself and is never followed. One test needs root and skips itself otherwise.
 */
#include "daemon/listener.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/api/status.h"
#include "platform/api/unique_fd.h"
#include "testing/raw_frames.h"

namespace tulkan {
namespace {

// A folder made for one test and removed with everything in it when the object ends.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = std::filesystem::temp_directory_path() / "tulkan-listener-XXXXXX";
    // mkdtemp rewrites the trailing XXXXXX in place, so pattern must be a writable string. A
    // failure marks the test failed, and the unchanged pattern is kept as the path.
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << errno;
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    // The error_code form never throws, so a folder that cannot be removed fails no test from a
    // destructor.
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A folder in the scratch folder with the given mode, set past the umask.
std::string makeFolder(const std::string& path, mode_t mode) {
  // Made with 0700 first and then chmod-ed, so the mode each test asks for (a sticky or
  // world-writable one included) is exactly what openListener finds.
  EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  return path;
}

// A socket listening at path, made without openListener.
UniqueFd listenAt(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // At most 107 bytes are copied, and the last byte stays zero from the value-initialised address.
  // A longer path is silently cut, but scratch paths stay short.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  EXPECT_EQ(::listen(socket.get(), 4), 0);
  return socket;
}

bool exists(const std::string& path) {
  struct stat info;
  // A symlink counts as existing, even a dangling one.
  return ::lstat(path.c_str(), &info) == 0;
}

ino_t inodeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

// What openListener made: the status, and the listener (invalid on failure).
struct Listening {
  Status status;
  UniqueFd listener;
};

Listening listenOn(const std::string& path, SocketFile* file) {
  Listening listening;
  // On failure openListener leaves listening.listener alone, so it stays invalid.
  listening.status = openListener(path, file, &listening.listener);
  return listening;
}

// Success, or a failure showing the status's message.
::testing::AssertionResult succeeded(const Status& status) {
  if (status.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << status.message();
}

std::string workingDirectory() {
  char buffer[4096];
  return ::getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
}

TEST(ListenerTest, RefusesAFolderOwnedByAnotherUser) {
  // Giving a folder away needs chown, which only root may call. Any uid other than 0 and the
  // test's own would serve here.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  ScratchFolder scratch;
  const std::string folder = makeFolder(scratch / "theirs", 0755);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  SocketFile file;
  const Listening refused = listenOn(folder + "/manager.sock", &file);
  EXPECT_FALSE(refused.listener.valid());
  EXPECT_EQ(refused.status.code(), kPermissionDenied);
  EXPECT_EQ(refused.status.message(), "refusing socket folder " + folder + ": owned by uid 65534");
  // The ownership check comes before any bind, so nothing is made in the refused folder.
  EXPECT_FALSE(exists(folder + "/manager.sock"));
}

TEST(ListenerTest, RefusesAFolderOthersMayWriteUnlessSticky) {
  const struct {
    mode_t mode;
    const char* refusal;  // empty when the folder is accepted
  } cases[] = {
      {0777, "writable by others without the sticky bit"},
      {0757, "writable by others without the sticky bit"},
      {0775, "writable by group without the sticky bit"},
      {01777, ""},
      {01775, ""},
      {0755, ""},
  };
  ScratchFolder scratch;
  // Each mode gets its own folder, named by its decimal value: 0777 gives "511" and 01775 gives
  // "1021".
  for (const auto& c : cases) {
    const std::string folder = makeFolder(scratch / std::to_string(c.mode), c.mode);
    const std::string path = folder + "/manager.sock";
    SocketFile file;
    const Listening listening = listenOn(path, &file);
    // An empty refusal string marks a mode that must be accepted.
    if (*c.refusal == '\0') {
      EXPECT_TRUE(listening.listener.valid())
          << std::oct << c.mode << ": " << listening.status.message();
      EXPECT_TRUE(testing::connectedTo(path).valid()) << std::oct << c.mode;
    } else {
      EXPECT_FALSE(listening.listener.valid()) << std::oct << c.mode;
      EXPECT_EQ(listening.status.code(), kPermissionDenied) << std::oct << c.mode;
      EXPECT_EQ(listening.status.message(), "refusing socket folder " + folder + ": " + c.refusal);
      EXPECT_FALSE(exists(path)) << std::oct << c.mode;
    }
  }
}

TEST(ListenerTest, MakesAMissingFolderWithMode0755AndTheSocketWithMode0666) {
  ScratchFolder scratch;
  const std::string path = scratch / "made/manager.sock";
  // The daemon's umask must narrow neither.
  const mode_t previous = ::umask(077);
  SocketFile file;
  const Listening listening = listenOn(path, &file);
  ::umask(previous);
  ASSERT_TRUE(listening.listener.valid()) << listening.status.message();
  struct stat folder;
  struct stat socket;
  ASSERT_EQ(::stat((scratch / "made").c_str(), &folder), 0);
  ASSERT_EQ(::lstat(path.c_str(), &socket), 0);
  // The mask 07777 keeps the permission and special bits and drops the file type.
  EXPECT_EQ(folder.st_mode & 07777, 0755u);
  EXPECT_TRUE(S_ISSOCK(socket.st_mode));
  EXPECT_EQ(socket.st_mode & 07777, 0666u);
}

TEST(ListenerTest, NeverFollowsASymlinkAtTheSocketPath) {
  ScratchFolder scratch;
  const std::string target = scratch / "target";
  // The temporary stream writes and closes at the end of the statement, so the target exists with
  // this content before any symlink points at it.
  std::ofstream(target) << "keep me";
  const struct {
    const char* what;
    std::string target;
  } cases[] = {
      {"symlink to a file", target},
      {"dangling symlink", scratch / "missing"},
  };
  // Both cases reuse one path. Each pass unlinks its symlink, so the next symlink call finds the
  // name free.
  for (const auto& c : cases) {
    const std::string path = scratch / "manager.sock";
    ASSERT_EQ(::symlink(c.target.c_str(), path.c_str()), 0) << c.what;
    SocketFile file;
    const Listening refused = listenOn(path, &file);
    EXPECT_FALSE(refused.listener.valid()) << c.what;
    EXPECT_EQ(refused.status.code(), kNameTaken) << c.what;
    EXPECT_EQ(refused.status.message(),
              "cannot listen on " + path + ": it exists and is not a socket")
        << c.what;
    struct stat link;
    ASSERT_EQ(::lstat(path.c_str(), &link), 0) << c.what;
    EXPECT_TRUE(S_ISLNK(link.st_mode)) << c.what;
    ASSERT_EQ(::unlink(path.c_str()), 0);
  }
  std::ostringstream content;
  content << std::ifstream(target).rdbuf();
  EXPECT_EQ(content.str(), "keep me");
  // The dangling link's target was not created through it.
  EXPECT_FALSE(exists(scratch / "missing"));
}

TEST(ListenerTest, ReplacesAStaleSocketAndRefusesALiveOne) {
  ScratchFolder scratch;
  const std::string path = scratch / "manager.sock";
  // Recorded so the test can check that InFolder put the working directory back.
  const std::string before = workingDirectory();
  SocketFile first;
  Listening live = listenOn(path, &first);
  ASSERT_TRUE(live.listener.valid()) << live.status.message();

  SocketFile second;
  // The probe reaches the first listener, so this start is refused, and second stays empty.
  const Listening refused = listenOn(path, &second);
  EXPECT_FALSE(refused.listener.valid());
  EXPECT_EQ(refused.status.code(), kNameTaken);
  EXPECT_EQ(refused.status.message(), "a service manager is already running on " + path);

  // Once the listener is closed, the probe's connect fails, so the file counts as stale: it is
  // unlinked and bound afresh. second can be reused because the refused call left it alone.
  live.listener.reset();  // its file stays behind, answered by nobody
  const Listening replacing = listenOn(path, &second);
  EXPECT_TRUE(replacing.listener.valid()) << replacing.status.message();
  EXPECT_TRUE(testing::connectedTo(path).valid());
  // The probe and the bind went through the folder's descriptor: the working directory is back.
  EXPECT_EQ(workingDirectory(), before);
}

TEST(ListenerTest, RemovesTheSocketFileOnlyWhileItIsItsOwn) {
  ScratchFolder scratch;
  const std::string path = scratch / "manager.sock";
  {
    SocketFile file;
    const Listening listening = listenOn(path, &file);
    ASSERT_TRUE(listening.listener.valid()) << listening.status.message();
    // The first call removes the socket. The second finds nothing there (ENOENT) and still
    // succeeds.
    EXPECT_TRUE(succeeded(file.removeIfStillOurs()));
    EXPECT_FALSE(exists(path));
    // Gone already: nothing to do, and no failure.
    EXPECT_TRUE(succeeded(file.removeIfStillOurs()));
  }
  SocketFile file;
  const Listening listening = listenOn(path, &file);
  ASSERT_TRUE(listening.listener.valid()) << listening.status.message();
  // The file is replaced by another socket of the same name. Its device or inode differs from the
  // one recorded, so removeIfStillOurs leaves it in place.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  const UniqueFd other = listenAt(path);
  // Recorded to show that the very same file is still there after the removal attempt.
  const ino_t otherInode = inodeOf(path);
  EXPECT_TRUE(succeeded(file.removeIfStillOurs()));
  ASSERT_TRUE(exists(path));
  EXPECT_EQ(inodeOf(path), otherInode);
  EXPECT_TRUE(testing::connectedTo(path).valid());

  // A socket handed over at start leaves an empty object, which removes nothing.
  SocketFile handedOver;
  EXPECT_TRUE(succeeded(handedOver.removeIfStillOurs()));
  EXPECT_TRUE(exists(path));
}

TEST(ListenerTest, RemovesFromTheFolderItOpenedAfterThePathIsSwapped) {
  ScratchFolder scratch;
  const std::string folder = makeFolder(scratch / "sockets", 0755);
  const std::string elsewhere = makeFolder(scratch / "elsewhere", 0755);
  SocketFile file;
  const Listening listening = listenOn(folder + "/manager.sock", &file);
  ASSERT_TRUE(listening.listener.valid()) << listening.status.message();

  // The folder's path now leads to another folder holding a live socket of the same name.
  ASSERT_EQ(::rename(folder.c_str(), (scratch / "moved").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), folder.c_str()), 0);
  const UniqueFd other = listenAt(elsewhere + "/manager.sock");

  EXPECT_TRUE(succeeded(file.removeIfStillOurs()));
  // The removal acted on the folder it opened, now called moved, and not on the path as it reads
  // now.
  EXPECT_FALSE(exists(scratch / "moved/manager.sock"));
  EXPECT_TRUE(exists(elsewhere + "/manager.sock"));
  // Connecting through the swapped path still reaches the rival listener, so its file was left
  // alone.
  EXPECT_TRUE(testing::connectedTo(folder + "/manager.sock").valid());
}

}  // namespace
}  // namespace tulkan
