#include "daemon/listener.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

namespace tulkan {
namespace {

// Sets the process's file mode creation mask while it lives. The daemon is one thread while it
// makes its socket, so no other file is made under the mask meanwhile.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// bind() and connect() take a path, and have no form relative to a folder descriptor. With the
// working directory set to the folder descriptor, a bare name resolves in exactly the folder that
// was opened and checked, whatever its path names by now. (A /proc/self/fd/N/NAME path would do
// the same, but needs /proc mounted and takes room in the 108 bytes of sun_path.) The daemon is
// one thread while it makes its socket, so nothing else resolves a relative path meanwhile.
//
// Sets the working directory to a folder descriptor, then puts the previous one back, at the
// latest when the object ends. path is the socket's, for messages.
class InFolder {
 public:
  explicit InFolder(const std::string& path) : path_(path) {}
  // Leaves on an early return, after a failure that matters more than this one: a working
  // directory left in the folder misleads nothing, since the daemon resolves no relative path
  // after it made its socket.
  ~InFolder() { (void)leave(); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

  /// Makes folder the working directory.
  Status enter(int folder) {
    previous_.reset(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!previous_.valid() || ::fchdir(folder) < 0) {
      return Status::fromErrno("cannot enter the folder of " + path_);
    }
    entered_ = true;
    return Status();
  }
  /// Puts the previous working directory back, when the folder was entered.
  Status leave() {
    if (!entered_) return Status();
    entered_ = false;
    if (::fchdir(previous_.get()) < 0) {
      return Status::fromErrno("cannot leave the folder of " + path_);
    }
    return Status();
  }

 private:
  const std::string& path_;
  UniqueFd previous_;
  bool entered_ = false;
};

sockaddr_un addressOf(const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  return address;
}

// Opens the socket's folder, made with mode 0755 when missing, and checks that no user but root
// and the daemon's own can replace the files in it. Fails, leaving *folder alone, when it cannot
// be opened (the system's error) or fails the check (kPermissionDenied).
Status openSocketFolder(const std::string& path, UniqueFd* folder) {
  {
    const ScopedUmask mask(022);
    if (::mkdir(path.c_str(), 0755) < 0 && errno != EEXIST) {
      return Status::fromErrno("cannot make folder " + path);
    }
  }
  // O_PATH: the folder is only looked into, never listed, so it need not be readable.
  UniqueFd opened(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat info;
  if (!opened.valid() || ::fstat(opened.get(), &info) < 0) {
    return Status::fromErrno("cannot open folder " + path);
  }
  const std::string refused = "refusing socket folder " + path + ": ";
  if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
    return Status(kPermissionDenied, refused + "owned by uid " + std::to_string(info.st_uid));
  }
  // Without the sticky bit, whoever may write the folder may also remove or rename the daemon's
  // socket and put a file of their own in its place.
  if ((info.st_mode & S_ISVTX) == 0) {
    if ((info.st_mode & S_IWOTH) != 0) {
      return Status(kPermissionDenied, refused + "writable by others without the sticky bit");
    }
    if ((info.st_mode & S_IWGRP) != 0) {
      return Status(kPermissionDenied, refused + "writable by group without the sticky bit");
    }
  }
  *folder = std::move(opened);
  return Status();
}

// Tells in *answers whether something listens on the socket `name` in folder. A listener whose
// backlog is full counts as live: the probe does not block, so a peer that never accepts cannot
// stall the start. Fails when the probe cannot be made or the folder cannot be entered or left.
Status probeSocket(int folder, const std::string& name, const std::string& path, bool* answers) {
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return Status::fromErrno("cannot make a socket to probe " + path);
  const sockaddr_un address = addressOf(name);
  InFolder in(path);
  Status status = in.enter(folder);
  if (!status.ok()) return status;
  // Any failure to connect, but a full backlog, means that nothing listens there any more.
  const int connected =
      ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const bool live = connected == 0 || errno == EAGAIN;
  status = in.leave();
  if (!status.ok()) return status;
  *answers = live;
  return Status();
}

}  // namespace

Status openListener(const std::string& path, SocketFile* file, UniqueFd* listener) {
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
    return Status(kInvalidName, "socket path is empty or longer than " +
                                    std::to_string(sizeof(sockaddr_un::sun_path) - 1) +
                                    " bytes: " + path);
  }
  const std::string::size_type slash = path.rfind('/');
  const std::string folderPath = slash == std::string::npos ? "."
                                 : slash == 0               ? "/"
                                                            : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    return Status(kInvalidName, "cannot listen on " + path + ": it names a folder");
  }
  UniqueFd folder;
  Status status = openSocketFolder(folderPath, &folder);
  if (!status.ok()) return status;

  // Looked at without following a symlink: a symlink is refused like any other non-socket.
  struct stat existing;
  if (::fstatat(folder.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      return Status(kNameTaken, "cannot listen on " + path + ": it exists and is not a socket");
    }
    bool answers = false;
    status = probeSocket(folder.get(), name, path, &answers);
    if (!status.ok()) return status;
    if (answers) return Status(kNameTaken, "a service manager is already running on " + path);
    if (::unlinkat(folder.get(), name.c_str(), 0) < 0) {
      return Status::fromErrno("cannot remove stale socket " + path);
    }
  } else if (errno != ENOENT) {
    return Status::fromErrno("cannot look at " + path);
  }

  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return Status::fromErrno("cannot make a socket for " + path);
  const sockaddr_un address = addressOf(name);
  InFolder in(path);
  status = in.enter(folder.get());
  if (!status.ok()) return status;
  int bound;
  {
    // bind() makes the file with mode 0777 less the mask: 0666 from the start, so that no chmod
    // has to go back through the path. bind() never follows a symlink at the name: it fails when
    // anything is there.
    const ScopedUmask mask(0111);
    bound = ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  if (bound < 0) return Status::fromErrno("cannot bind " + path);
  struct stat made;
  if (::fstatat(folder.get(), name.c_str(), &made, AT_SYMLINK_NOFOLLOW) < 0) {
    status = Status::fromErrno("cannot look at the socket made at " + path);
    // The failure reported matters more than a failed clean-up, which leaves a stale socket that
    // the next start replaces.
    ::unlinkat(folder.get(), name.c_str(), 0);
    return status;
  }
  SocketFile ours;
  ours.folder_ = std::move(folder);
  ours.name_ = name;
  ours.path_ = path;
  ours.device_ = made.st_dev;
  ours.inode_ = made.st_ino;
  // On a failure below, the failure reported matters more than a failed clean-up, which leaves a
  // stale socket that the next start replaces: the clean-up's own status is dropped.
  status = in.leave();
  if (!status.ok()) {
    (void)ours.removeIfStillOurs();
    return status;
  }
  if (::listen(socket.get(), SOMAXCONN) < 0) {
    status = Status::fromErrno("cannot listen on " + path);
    (void)ours.removeIfStillOurs();
    return status;
  }
  *file = std::move(ours);
  *listener = std::move(socket);
  return Status();
}

Status SocketFile::removeIfStillOurs() {
  if (!folder_.valid()) return Status();
  struct stat now;
  if (::fstatat(folder_.get(), name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) < 0) {
    if (errno == ENOENT) return Status();
    return Status::fromErrno("cannot look at socket " + path_);
  }
  // The folder passed the check when it was opened: no user but root and the daemon's own may
  // remove or rename the file (a sticky folder lets others add files, not take this one away), so
  // the file looked at is the one removed.
  if (now.st_dev != device_ || now.st_ino != inode_) return Status();
  if (::unlinkat(folder_.get(), name_.c_str(), 0) < 0 && errno != ENOENT) {
    return Status::fromErrno("cannot remove socket " + path_);
  }
  return Status();
}

}  // namespace tulkan
