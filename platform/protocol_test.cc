/*
 * Tests the header codec and the service name rules. The encoding test pins every byte of one
 * header, then checks that a decoded header encodes back to the same bytes. The rejection test
 * covers unknown types and sizes past kMaxParcelBytes. The name test walks through length, control
 * units and surrogate pairing.
 */
#include "platform/protocol.h"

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
  header.flags = kCarriesDescriptor;
  header.handle = 0x01020304;
  header.size = 0x00100000;
  // The code -2 becomes fe ff ff ff and the size 0x00100000 becomes 00 00 10 00, low byte first.
  EXPECT_EQ(encoded(header), (Bytes{2, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff, 1, 0, 0, 0,  //
                                    4, 3, 2, 1, 0,    0,    0x10, 0}));

  for (uint32_t type : {kRequest, kReply, kConnection}) {
    header.type = type;
    FrameHeader decoded;
    ASSERT_TRUE(decodeFrameHeader(encoded(header).data(), &decoded)) << type;
    EXPECT_EQ(encoded(decoded), encoded(header));
  }
}

// Types 0, 5 and 0xffffffff are unknown. A size one past kMaxParcelBytes is the smallest refused.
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

// The cases put the name limit at 255 units, and a pair ending exactly at unit 255 still passes.
// Space and '~' are allowed, while units below 0x20 and 0x7f are not. Units above 0x7f pass,
// 0xfffd and 0xffff included.
TEST(ProtocolTest, ValidatesServiceNames) {
  const struct {
    const char* what;
    std::u16string units;
    bool valid;
  } cases[] = {
      {"empty", u"", false},
      {"one unit", u"a", true},
      {"255 units", std::u16string(255, u'n'), true},
      {"256 units", std::u16string(256, u'n'), false},
      {"0 unit inside", std::u16string(u"a\0b", 3), false},
      {"0 unit at the end", std::u16string(u"ab\0", 3), false},
      {"valid pair", u"x\xd83d\xde00y", true},
      {"pair as the last two of 255", std::u16string(253, u'n') + u"\xd83d\xde00", true},
      {"lone high surrogate at the end", u"x\xd83d", false},
      {"high surrogate before a letter", u"\xd83dx", false},
      {"two high surrogates", u"\xd83d\xd83d\xde00", false},
      {"lone low surrogate", u"\xde00x", false},
      {"reversed pair", u"\xde00\xd83d", false},
      {"other units", u"\ufffd\uffff /.", true},
      {"unit 0x01", u"a\u0001b", false},
      {"newline", u"a\nb", false},
      {"escape", u"\u001b[2J", false},
      {"unit 0x1f at the end", u"ab\u001f", false},
      {"delete", u"a\u007f", false},
      {"space and tilde, the printable ends", u" a~", true},
      {"units above 0x7f", u"\u0080\u00e9\u4e2d", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidServiceName(String16(c.units)), c.valid) << c.what;
  }
}

}  // namespace
}  // namespace tulkan
