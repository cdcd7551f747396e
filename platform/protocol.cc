/*
 * Encodes and decodes the 20-byte frame header as five little-endian 32-bit words, in the order
 * type, code, flags, handle, size, and checks service names. Decoding always fills the header. It
 * reports only whether the type is known and the size within kMaxParcelBytes.
 */
#include "platform/protocol.h"

#include "platform/byte_order.h"

namespace tulkan {
namespace {

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

void encodeFrameHeader(const FrameHeader& header, uint8_t* out) {
  storeLittleEndian32(out, header.type);
  storeLittleEndian32(out + 4, header.code);
  storeLittleEndian32(out + 8, header.flags);
  storeLittleEndian32(out + 12, header.handle);
  storeLittleEndian32(out + 16, header.size);
}

bool decodeFrameHeader(const uint8_t* in, FrameHeader* header) {
  header->type = loadLittleEndian32(in);
  header->code = loadLittleEndian32(in + 4);
  header->flags = loadLittleEndian32(in + 8);
  header->handle = loadLittleEndian32(in + 12);
  header->size = loadLittleEndian32(in + 16);
  const bool knownType = header->type == kRequest || header->type == kReply ||
                         header->type == kConnection || header->type == kEvent;
  return knownType && header->size <= kMaxParcelBytes;
}

// Example: u"x\xd83d" fails because its high surrogate comes last, while u"x\xd83d\xde00y" passes,
// its pair checked as one step.
bool isValidServiceName(const String16& name) {
  if (name.empty() || name.size() > kMaxNameUnits) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t unit = name[i];
    // Control units would let a name rewrite a terminal or forge lines in listings and logs.
    if (unit < 0x20 || unit == 0x7F || isLowSurrogate(unit)) return false;
    if (isHighSurrogate(unit)) {
      if (i + 1 == name.size() || !isLowSurrogate(name[i + 1])) return false;
      // Skips the low surrogate just checked.
      ++i;
    }
  }
  return true;
}

}  // namespace tulkan
