#include "platform/protocol.h"

namespace tulkan {
namespace {

void store32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t load32(const uint8_t* in) {
  return uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
}

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

void encodeFrameHeader(const FrameHeader& header, uint8_t* out) {
  store32(out, header.type);
  store32(out + 4, header.code);
  store32(out + 8, header.flags);
  store32(out + 12, header.handle);
  store32(out + 16, header.size);
}

bool decodeFrameHeader(const uint8_t* in, FrameHeader* header) {
  header->type = load32(in);
  header->code = load32(in + 4);
  header->flags = load32(in + 8);
  header->handle = load32(in + 12);
  header->size = load32(in + 16);
  const bool knownType =
      header->type == kRequest || header->type == kReply || header->type == kConnection;
  return knownType && header->size <= kMaxParcelBytes;
}

bool isValidServiceName(const String16& name) {
  if (name.empty() || name.size() > kMaxNameUnits) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t unit = name[i];
    if (unit == 0 || isLowSurrogate(unit)) return false;
    if (isHighSurrogate(unit)) {
      if (i + 1 == name.size() || !isLowSurrogate(name[i + 1])) return false;
      ++i;
    }
  }
  return true;
}

}  // namespace tulkan
