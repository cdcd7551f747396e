#pragma once

// Detaching a server program from its caller once it is ready to serve.

#include "platform/api/export.h"
#include "platform/api/status.h"

namespace tulkan {

/// Forks. The parent writes the child's PID and an end of line on standard output and ends with
/// status 0; the child returns success, in a new session, with standard input, output and error on
/// /dev/null, so that it holds none of its caller's terminal or pipes. Fails, in the one process,
/// when /dev/null cannot be opened or the fork failed ("cannot fork: TEXT"). Fails in the parent
/// when the PID cannot be written (see flushStandardOutput()), having sent the child SIGTERM: a
/// caller that cannot learn the PID could not stop it. Fails in the child, after the parent has
/// ended, when its standard streams cannot be moved to /dev/null: it must then end rather than
/// hold its caller's pipes open.
TULKAN_PLATFORM_EXPORT Status detachProcess();

}  // namespace tulkan
