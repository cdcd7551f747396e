#include "daemon/listener.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>

#include "platform/transport.h"

namespace tulkan {
namespace {

std::string failure(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

UniqueFd openListener(const std::string& path, std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    *error = "socket path is empty or longer than " + std::to_string(sizeof address.sun_path - 1) +
             " bytes: " + path;
    return UniqueFd();
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  struct stat existing;
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      *error = "cannot listen on " + path + ": it exists and is not a socket";
      return UniqueFd();
    }
    if (connectToPath(path).valid()) {
      *error = "a service manager is already running on " + path;
      return UniqueFd();
    }
    if (::unlink(path.c_str()) < 0) {
      *error = failure("cannot remove stale socket", path);
      return UniqueFd();
    }
  }
  const std::string::size_type slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0755) < 0 && errno != EEXIST) {
      *error = failure("cannot make folder", folder);
      return UniqueFd();
    }
  }

  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) {
    *error = failure("cannot make a socket for", path);
    return UniqueFd();
  }
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
    *error = failure("cannot bind", path);
    return UniqueFd();
  }
  if (::chmod(path.c_str(), 0666) < 0 || ::listen(socket.get(), SOMAXCONN) < 0) {
    *error = failure("cannot listen on", path);
    ::unlink(path.c_str());
    return UniqueFd();
  }
  return socket;
}

}  // namespace tulkan
