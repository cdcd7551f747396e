#include "platform/parcel.h"

#include <gtest/gtest.h>

#include "platform/text_output.h"

namespace tulkan {
namespace {

std::string printed(const Parcel& parcel) {
  StringTextOutput out;
  parcel.print(out);
  return out.text();
}

TEST(ParcelTest, WritesTheStringHi) {
  Parcel parcel;
  parcel.writeString16(String16("hi"));
  EXPECT_EQ(parcel.bytes(), (std::vector<uint8_t>{2, 0, 0, 0, 0x68, 0, 0x69, 0, 0, 0, 0, 0}));
  EXPECT_EQ(printed(parcel),
            "Parcel(12 bytes)\n  0x00000000: 00000002 00690068 00000000          '....h.i.....'");
}

}  // namespace
}  // namespace tulkan
