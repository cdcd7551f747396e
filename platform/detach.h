#pragma once

// Detaching a server program from its caller once it is ready to serve.

#include "platform/export.h"

namespace tulkan {

/// Forks. The parent writes the child's PID and an end of line on standard output and ends with
/// status 0; the child returns true, in a new session, with standard input, output and error on
/// /dev/null. Returns false, in the one process, when the fork failed.
TULKAN_PLATFORM_EXPORT bool detachProcess();

}  // namespace tulkan
