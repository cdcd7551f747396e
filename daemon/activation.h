#pragma once

// Socket activation: the system's service manager may make the listening socket itself, before
// the daemon runs, and hand it over at start. It then sets LISTEN_PID to the daemon's process id
// and LISTEN_FDS to the number of descriptors it passes, the first being descriptor 3.

#include "platform/api/status.h"
#include "platform/api/unique_fd.h"

namespace tulkan {

/// Takes the listening socket handed over at start, made non-blocking and close-on-exec, into
/// *listener. When none was handed to this process (LISTEN_PID unset or naming another process)
/// it succeeds and leaves *listener alone: the daemon then makes its own. Fails, leaving *listener
/// alone, with kInvalidName when the variables are meant for this process but do not hand over
/// exactly one listening Unix stream socket, and with the system's error when it cannot be set up.
/// LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES are removed from the environment in every case, so
/// that no child of the daemon takes them for its own.
Status takeActivatedListener(UniqueFd* listener);

}  // namespace tulkan
