/*
 * Converts frame headers to and from their 20-byte little-endian wire form, checking decoded
 * headers against the protocol's limits.
 */
#include "platform/internal/protocol.h"

#include "platform/internal/byte_order.h"

namespace tulkan {

FrameHeader makeFrameHeader(FrameType type, uint32_t code, uint32_t handle, size_t dataBytes,
                            uint32_t flags) {
  // The cast keeps the low 32 bits; the header's rules keep dataBytes within kMaxParcelBytes.
  return FrameHeader{type, code, flags, handle, static_cast<uint32_t>(dataBytes)};
}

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
  // All fields are filled even when false is returned, so a caller can tell an oversized frame
  // from an unknown type.
  const bool knownType = header->type == kRequest || header->type == kReply ||
                         header->type == kConnection || header->type == kEvent;
  return knownType && header->size <= kMaxParcelBytes &&
         header->descriptorCount() <= kMaxFrameDescriptors;
}

}  // namespace tulkan
