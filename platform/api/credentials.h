#pragma once

// Who is at the other end of a connection, as the kernel tells it.

#include <sys/types.h>

#include "platform/api/export.h"
#include "platform/api/status.h"

namespace tulkan {

class Parcel;

/// The user, group and process of a peer, read from the kernel (SO_PEERCRED) when it connected,
/// never taken from what the peer says.
struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
};

/// Reads the credentials of the peer of a connected Unix socket; fails when the kernel cannot tell.
TULKAN_PLATFORM_EXPORT Status readPeerCredentials(int socket, Credentials* credentials);

/// The credentials of this process.
TULKAN_PLATFORM_EXPORT Credentials ownCredentials();

/// Writes the credentials as three int32: uid, gid, pid.
TULKAN_PLATFORM_EXPORT void writeCredentials(Parcel& parcel, const Credentials& credentials);
/// Reads what writeCredentials wrote; a short parcel is put in error.
TULKAN_PLATFORM_EXPORT Credentials readCredentials(Parcel& parcel);

}  // namespace tulkan
