/*
 * Tests the header codec. One test checks the exact byte layout of a reply header and that
 * decoding three frame types re-encodes them unchanged. The other expects decoding to refuse
 * unknown types and sizes above kMaxParcelBytes.
 */
#include "platform/internal/protocol.h"

#include <gtest/gtest.h>

#include <vector>

namespace tulkan {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes encoded(const FrameHeader& header) {
  Bytes bytes(kFrameHeaderBytes);
  encodeFrameHeader(header, bytes.data());
  return bytes;
}

TEST(ProtocolTest, EncodesTheHeaderLittleEndian) {
  FrameHeader header;
  header.type = kReply;
  header.code = 0xfffffffe;  // status -2
  // A descriptor count of one sits in bits 24-31, so the flags field encodes as 0, 0, 0, 1.
  header.flags = kCarriesDescriptor;
  header.handle = 0x01020304;
  // Equal to kMaxParcelBytes, the largest size decoding accepts; it encodes as 0, 0, 0x10, 0.
  header.size = 0x00100000;
  EXPECT_EQ(encoded(header), (Bytes{2, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff, 0, 0, 0, 1,  //
                                    4, 3, 2, 1, 0,    0,    0x10, 0}));

  for (uint32_t type : {kRequest, kReply, kConnection}) {
    header.type = type;
    FrameHeader decoded;
    ASSERT_TRUE(decodeFrameHeader(encoded(header).data(), &decoded)) << type;
    EXPECT_EQ(encoded(decoded), encoded(header));
  }
}

TEST(ProtocolTest, RejectsUnknownTypesAndOversizedFrames) {
  const struct {
    uint32_t type;
    uint32_t size;
  } cases[] = {
      {0, 0},
      {5, 0},
      {0xffffffff, 0},
      {kRequest, static_cast<uint32_t>(kMaxParcelBytes) + 1},
      {kReply, 0xffffffff},
  };
  for (const auto& c : cases) {
    FrameHeader header;
    header.type = c.type;
    header.size = c.size;
    FrameHeader decoded;
    EXPECT_FALSE(decodeFrameHeader(encoded(header).data(), &decoded)) << c.type << " " << c.size;
  }
}

}  // namespace
}  // namespace tulkan
