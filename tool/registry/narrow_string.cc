/*
 * Narrows 16-bit text for printing, one byte per unit.
 */
#include "tool/registry/narrow_string.h"

namespace tulkan {

String8 narrowString(const String16& text) {
  String8 narrow;
  for (size_t i = 0; i < text.size(); ++i) {
    // A zero unit yields an empty C string.
    const char byte[2] = {text[i] < 128 ? static_cast<char>(text[i]) : '?', '\0'};
    narrow.append(byte);
  }
  return narrow;
}

}  // namespace tulkan
