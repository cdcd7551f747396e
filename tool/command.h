#pragma once

// The signature every command shares.

#include "platform/api/binder.h"
#include "tool/outcome.h"

namespace tulkan {

/// A command reads its words from argv starting at argIndex, which stands on the command word on
/// entry and which it advances past what it reads. It writes to aout and aerr and reports through
/// outcome; it never prints the usage text itself.
using Command = void (*)(ServiceManager& manager, int argc, char* argv[], int& argIndex,
                         Outcome& outcome);

}  // namespace tulkan
