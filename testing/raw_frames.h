#pragma once

// Support for tests that speak the wire protocol by hand: a socket to a path, frame bytes written
// out directly, and waits for what the peer sends or for it to hang up.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/api/deadline.h"
#include "platform/api/string16.h"
#include "platform/api/unique_fd.h"
#include "platform/internal/channel.h"
#include "platform/internal/protocol.h"

namespace tulkan::testing {

/// A socket connected to path (see connectToPath); invalid when the connection failed.
UniqueFd connectedTo(const std::string& path, const Deadline& deadline = Deadline::never());

/// The 20 bytes of a frame header with the given fields (flags 0).
std::string frameHeader(uint32_t type, uint32_t code, uint32_t size, uint32_t handle = 0);

/// A whole request frame for handle 0 (the manager): its header and data.
std::string requestFrame(uint32_t code, const std::vector<uint8_t>& data);

/// Writes a frame with a copy of descriptor attached to its first byte, as servers send them
/// (through an OutputQueue), waiting up to 10 seconds for room. Returns false when it could not.
bool sendWithDescriptor(int socket, const FrameHeader& header, const uint8_t* data, int descriptor);

/// Sends all of bytes in one call. Returns false when the socket took fewer or failed.
bool sendAll(int socket, const std::string& bytes);

/// Asks the manager on channel to register name for handle, as a host does. Returns the status
/// of the reply.
int32_t registerName(Channel& channel, const String16& name, int32_t handle = 1);

/// Reads and drops what the peer sends until it closes the connection. Returns false when it is
/// still open after 10 seconds, or on another error.
bool closedByPeer(int socket);

/// Waits up to 10 seconds until at least bytes have arrived on socket, without reading them.
/// Returns false when fewer came.
bool awaitUnreadBytes(int socket, size_t bytes);

}  // namespace tulkan::testing
