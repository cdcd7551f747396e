#pragma once

// The daemon's listening socket, made safely in a folder that hostile local users may try to
// tamper with.
//
// The daemon runs as root while its socket is open to every local user. The socket's folder is
// therefore checked before use (owned by root or the daemon's own user, not writable by group or
// others unless sticky), opened once, and every later step acts on that open folder rather than
// on its path, so that a path swapped for a symlink meanwhile leads nowhere else. A symlink at the
// socket's own path is never followed.

#include <sys/types.h>

#include <string>

#include "platform/api/status.h"
#include "platform/api/unique_fd.h"

namespace tulkan {

class SocketFile;

/// Listens on a Unix stream socket at path, whose file has mode 0666 so that every local user may
/// connect. A missing parent folder (the last component only) is made with mode 0755. A stale
/// socket file is replaced. On success *listener is the listening socket and *file describes the
/// socket file made, for its removal at exit. Fails, leaving both alone, with kPermissionDenied
/// when the parent folder is owned by another user than root and the daemon's own or is writable
/// by group or others without the sticky bit; kNameTaken when a live daemon answers at path or
/// path exists and is not a socket (a symlink included); kInvalidName when path is empty, too long
/// or names a folder; and the system's error when the socket cannot be made.
Status openListener(const std::string& path, SocketFile* file, UniqueFd* listener);

/// The socket file a daemon made: its folder, held open, its name there, and the device and inode
/// the file had right after it was made. Only openListener fills one in. An empty object (the
/// daemon serves on a socket handed over by socket activation) removes nothing.
class SocketFile {
 public:
  SocketFile() = default;

  /// Removes the file from the folder held open when it is still the one made: same device and
  /// inode. Succeeds when it was removed, when it is gone, when another file took its place (which
  /// stays), or when the object is empty; fails with the system's error when a system call failed.
  Status removeIfStillOurs();

 private:
  friend Status openListener(const std::string& path, SocketFile* file, UniqueFd* listener);

  UniqueFd folder_;
  std::string name_;  // within folder_
  std::string path_;  // as given, for messages only
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace tulkan
