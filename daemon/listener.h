#pragma once

// The daemon's listening socket.

#include <string>

#include "platform/unique_fd.h"

namespace tulkan {

/// Listens on a Unix stream socket at path, open to every local user. A stale socket file is
/// replaced; a missing parent folder is made. Fails, with *error saying why, when a live daemon
/// answers at path, when path exists and is not a socket, or when the socket cannot be made.
UniqueFd openListener(const std::string& path, std::string* error);

}  // namespace tulkan
