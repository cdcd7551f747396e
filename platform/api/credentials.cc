/*
 * Gets the user, group and process of a Unix-socket peer from the kernel, or those of the calling
 * process, and carries them through a Parcel as three int32 in uid, gid, pid order.
 * readCredentials must be called where writeCredentials wrote, since nothing marks the three
 * values.
 */
#include "platform/api/credentials.h"

#include <sys/socket.h>
#include <unistd.h>

#include "platform/api/parcel.h"

namespace tulkan {

Status readPeerCredentials(int socket, Credentials* credentials) {
  ucred peer{};
  socklen_t size = sizeof peer;
  // On failure *credentials is left untouched and errno becomes the status text.
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) < 0) {
    return Status::fromErrno("cannot read the credentials of the peer");
  }
  credentials->uid = peer.uid;
  credentials->gid = peer.gid;
  credentials->pid = peer.pid;
  return Status();
}

Credentials ownCredentials() { return Credentials{::geteuid(), ::getegid(), ::getpid()}; }

void writeCredentials(Parcel& parcel, const Credentials& credentials) {
  parcel.writeInt32(static_cast<int32_t>(credentials.uid));
  parcel.writeInt32(static_cast<int32_t>(credentials.gid));
  parcel.writeInt32(static_cast<int32_t>(credentials.pid));
}

Credentials readCredentials(Parcel& parcel) {
  Credentials credentials;
  // The casts keep the 32 bits, so a uid above INT32_MAX comes back unchanged.
  credentials.uid = static_cast<uid_t>(parcel.readInt32());
  credentials.gid = static_cast<gid_t>(parcel.readInt32());
  credentials.pid = static_cast<pid_t>(parcel.readInt32());
  return credentials;
}

}  // namespace tulkan
