#include "platform/api/string16.h"

#include <cstdint>

namespace tulkan {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Decodes one well-formed UTF-8 sequence at text, or returns 0 consumed bytes when the sequence is
// ill-formed (bad lead byte, missing or bad continuation, overlong form, surrogate, above
// U+10FFFF).
size_t decodeSequence(const unsigned char* text, char32_t* codePoint) {
  const unsigned char lead = text[0];
  size_t length;
  char32_t value;
  char32_t minimum;
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    // A terminator is not a continuation byte, so the loop never passes it.
    if ((text[i] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (text[i] & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *codePoint = value;
  return length;
}

}  // namespace

String16::String16(const char* utf8) {
  const auto* text = reinterpret_cast<const unsigned char*>(utf8);
  while (*text != 0) {
    char32_t codePoint;
    const size_t consumed = decodeSequence(text, &codePoint);
    if (consumed == 0) {
      units_.push_back(kReplacement);
      ++text;
      continue;
    }
    text += consumed;
    if (codePoint > 0xFFFF) {
      codePoint -= 0x10000;
      units_.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
      units_.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
    } else {
      units_.push_back(static_cast<char16_t>(codePoint));
    }
  }
}

}  // namespace tulkan
