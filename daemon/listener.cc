#include "daemon/listener.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace tulkan {
namespace {

std::string failure(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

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
// Sets the working directory to a folder descriptor while it lives, then puts the previous one
// back.
class InFolder {
 public:
  explicit InFolder(int folder) : previous_(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {
    entered_ = previous_.valid() && ::fchdir(folder) == 0;
  }
  ~InFolder() { leave(); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

  /// Whether the working directory is the folder now; errno says why not.
  bool entered() const { return entered_; }
  /// Puts the previous working directory back. Returns false, with errno set, when it cannot.
  bool leave() {
    if (!entered_) return true;
    entered_ = false;
    return ::fchdir(previous_.get()) == 0;
  }

 private:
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
// and the daemon's own can replace the files in it. Returns an invalid descriptor, with *error
// saying why, when it cannot be opened or fails the check.
UniqueFd openSocketFolder(const std::string& path, std::string* error) {
  {
    const ScopedUmask mask(022);
    if (::mkdir(path.c_str(), 0755) < 0 && errno != EEXIST) {
      *error = failure("cannot make folder", path);
      return UniqueFd();
    }
  }
  // O_PATH: the folder is only looked into, never listed, so it need not be readable.
  UniqueFd folder(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat info;
  if (!folder.valid() || ::fstat(folder.get(), &info) < 0) {
    *error = failure("cannot open folder", path);
    return UniqueFd();
  }
  const std::string refused = "refusing socket folder " + path + ": ";
  if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
    *error = refused + "owned by uid " + std::to_string(info.st_uid);
    return UniqueFd();
  }
  // Without the sticky bit, whoever may write the folder may also remove or rename the daemon's
  // socket and put a file of their own in its place.
  if ((info.st_mode & S_ISVTX) == 0) {
    if ((info.st_mode & S_IWOTH) != 0) {
      *error = refused + "writable by others without the sticky bit";
      return UniqueFd();
    }
    if ((info.st_mode & S_IWGRP) != 0) {
      *error = refused + "writable by group without the sticky bit";
      return UniqueFd();
    }
  }
  return folder;
}

// Whether something listens on the socket `name` in folder. A listener whose backlog is full
// counts as live: the probe does not block, so a peer that never accepts cannot stall the start.
// Returns false, with *error set, when the folder cannot be entered or left.
bool socketAnswers(int folder, const std::string& name, const std::string& path, bool* answers,
                   std::string* error) {
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!probe.valid()) {
    *error = failure("cannot make a socket to probe", path);
    return false;
  }
  const sockaddr_un address = addressOf(name);
  InFolder in(folder);
  if (!in.entered()) {
    *error = failure("cannot enter the folder of", path);
    return false;
  }
  const int connected =
      ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  *answers = connected == 0 || errno == EAGAIN;
  if (!in.leave()) {
    *error = failure("cannot leave the folder of", path);
    return false;
  }
  return true;
}

}  // namespace

UniqueFd openListener(const std::string& path, SocketFile* file, std::string* error) {
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
    *error = "socket path is empty or longer than " +
             std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes: " + path;
    return UniqueFd();
  }
  const std::string::size_type slash = path.rfind('/');
  const std::string folderPath = slash == std::string::npos ? "."
                                 : slash == 0               ? "/"
                                                            : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    *error = "cannot listen on " + path + ": it names a folder";
    return UniqueFd();
  }
  UniqueFd folder = openSocketFolder(folderPath, error);
  if (!folder.valid()) return UniqueFd();

  // Looked at without following a symlink: a symlink is refused like any other non-socket.
  struct stat existing;
  if (::fstatat(folder.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      *error = "cannot listen on " + path + ": it exists and is not a socket";
      return UniqueFd();
    }
    bool answers = false;
    if (!socketAnswers(folder.get(), name, path, &answers, error)) return UniqueFd();
    if (answers) {
      *error = "a service manager is already running on " + path;
      return UniqueFd();
    }
    if (::unlinkat(folder.get(), name.c_str(), 0) < 0) {
      *error = failure("cannot remove stale socket", path);
      return UniqueFd();
    }
  } else if (errno != ENOENT) {
    *error = failure("cannot look at", path);
    return UniqueFd();
  }

  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) {
    *error = failure("cannot make a socket for", path);
    return UniqueFd();
  }
  const sockaddr_un address = addressOf(name);
  InFolder in(folder.get());
  if (!in.entered()) {
    *error = failure("cannot enter the folder of", path);
    return UniqueFd();
  }
  int bound;
  {
    // bind() makes the file with mode 0777 less the mask: 0666 from the start, so that no chmod
    // has to go back through the path. bind() never follows a symlink at the name: it fails when
    // anything is there.
    const ScopedUmask mask(0111);
    bound = ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  if (bound < 0) {
    *error = failure("cannot bind", path);
    return UniqueFd();
  }
  struct stat made;
  if (::fstatat(folder.get(), name.c_str(), &made, AT_SYMLINK_NOFOLLOW) < 0) {
    *error = failure("cannot look at the socket made at", path);
    ::unlinkat(folder.get(), name.c_str(), 0);
    return UniqueFd();
  }
  SocketFile ours;
  ours.folder_ = std::move(folder);
  ours.name_ = name;
  ours.path_ = path;
  ours.device_ = made.st_dev;
  ours.inode_ = made.st_ino;
  std::string ignored;  // the failure being reported matters more than a failed clean-up
  if (!in.leave()) {
    *error = failure("cannot leave the folder of", path);
    ours.removeIfStillOurs(&ignored);
    return UniqueFd();
  }
  if (::listen(socket.get(), SOMAXCONN) < 0) {
    *error = failure("cannot listen on", path);
    ours.removeIfStillOurs(&ignored);
    return UniqueFd();
  }
  *file = std::move(ours);
  return socket;
}

bool SocketFile::removeIfStillOurs(std::string* error) {
  if (!folder_.valid()) return true;
  struct stat now;
  if (::fstatat(folder_.get(), name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) < 0) {
    if (errno == ENOENT) return true;
    *error = failure("cannot look at socket", path_);
    return false;
  }
  // The folder passed the check when it was opened: no user but root and the daemon's own may
  // remove or rename the file (a sticky folder lets others add files, not take this one away), so
  // the file looked at is the one removed.
  if (now.st_dev != device_ || now.st_ino != inode_) return true;
  if (::unlinkat(folder_.get(), name_.c_str(), 0) < 0 && errno != ENOENT) {
    *error = failure("cannot remove socket", path_);
    return false;
  }
  return true;
}

}  // namespace tulkan
