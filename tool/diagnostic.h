#pragma once

// The one way the tool reports a failure: "tulkan: ", the pieces in order, an end of line, all on
// standard error.

#include "platform/api/text.h"

namespace tulkan {

template <typename... Pieces>
void report(const Pieces&... pieces) {
  aerr << "tulkan: ";
  (aerr << ... << pieces);
  aerr << endl;
}

}  // namespace tulkan
