#pragma once

// Socket activation: the system's service manager may make the listening socket itself, before
// the daemon runs, and hand it over at start. It then sets LISTEN_PID to the daemon's process id
// and LISTEN_FDS to the number of descriptors it passes, the first being descriptor 3.

#include <string>

#include "platform/unique_fd.h"

namespace tulkan {

/// Takes the listening socket handed over at start, made non-blocking and close-on-exec.
/// Returns an invalid descriptor with *error left empty when none was handed to this process
/// (LISTEN_PID unset or naming another process); sets *error when the variables are meant for this
/// process but do not hand over exactly one listening Unix stream socket. LISTEN_PID, LISTEN_FDS
/// and LISTEN_FDNAMES are removed from the environment in every case, so that no child of the
/// daemon takes them for its own.
UniqueFd takeActivatedListener(std::string* error);

}  // namespace tulkan
