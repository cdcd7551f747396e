#pragma once

// Support for tests that speak the wire protocol by hand: a socket to a path, frame bytes written
// out directly, and a wait for the peer to hang up.

#include <cstdint>
#include <string>

#include "platform/deadline.h"
#include "platform/unique_fd.h"

namespace tulkan::testing {

/// A socket connected to path (see connectToPath); invalid when the connection failed.
UniqueFd connectedTo(const std::string& path, const Deadline& deadline = Deadline::never());

/// The 20 bytes of a frame header with the given fields (flags 0).
std::string frameHeader(uint32_t type, uint32_t code, uint32_t size, uint32_t handle = 0);

/// Reads and drops what the peer sends until it closes the connection. Returns false when it is
/// still open after 10 seconds, or on another error.
bool closedByPeer(int socket);

}  // namespace tulkan::testing
