/*
 * Checks Parcel's wire format and its read rules. An int32 is written little-endian. A String16 is
 * written as its unit count, its UTF-16 units, one zero unit and zero padding to a multiple of
 * four bytes. A binder reference is two int32 words, a kind then a value. A read that fails puts
 * the parcel in error, and the reads tried after it give zero, an empty string or a null
 * reference. The later tests check print(), which writes a size line, the transaction status when
 * one was set, and a hex dump with a text column.
 */
#include "platform/parcel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "platform/hosted_object.h"
#include "platform/service_host.h"
#include "platform/status.h"
#include "platform/text_output.h"
#include "platform/transport.h"

namespace tulkan {
namespace {

using Bytes = std::vector<uint8_t>;

// Captures what print() writes, so that a test can compare it with one expected string.
std::string printed(const Parcel& parcel) {
  StringTextOutput out;
  parcel.print(out);
  return out.text();
}

Parcel withString(const String16& text) {
  Parcel parcel;
  parcel.writeString16(text);
  return parcel;
}

TEST(ParcelTest, WritesInt32LittleEndian) {
  // The bytes are two's complement with the low byte first: INT32_MIN is 0x80000000, written as 00
  // 00 00 80.
  const struct {
    int32_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0, 0, 0, 0}},
      {0x12345678, {0x78, 0x56, 0x34, 0x12}},
      {-1, {0xff, 0xff, 0xff, 0xff}},
      {-2, {0xfe, 0xff, 0xff, 0xff}},
      {INT32_MIN, {0, 0, 0, 0x80}},
  };
  for (const auto& c : cases) {
    Parcel parcel;
    parcel.writeInt32(c.value);
    EXPECT_EQ(parcel.bytes(), c.bytes) << c.value;
    // Reading the parcel just written starts at its first byte, so the value written comes back.
    EXPECT_EQ(parcel.readInt32(), c.value);
    EXPECT_FALSE(parcel.hasError());
  }
}

// Worked: u"hi" is the count 2 (4 bytes), the units 'h' and 'i' (4 bytes), a zero unit (2 bytes)
// and 2 padding bytes, 12 in all. u"abc" needs no padding, since 4 + 6 + 2 is already 12. The
// count is of UTF-16 units, so U+1F600, a surrogate pair, counts as 2.
TEST(ParcelTest, WritesString16WithTerminatorAndPadding) {
  const struct {
    std::u16string units;
    Bytes bytes;
  } cases[] = {
      {u"", {0, 0, 0, 0, 0, 0, 0, 0}},
      {u"a", {1, 0, 0, 0, 'a', 0, 0, 0}},
      {u"hi", {2, 0, 0, 0, 'h', 0, 'i', 0, 0, 0, 0, 0}},
      {u"abc", {3, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0, 0, 0}},
      {u"\u20ac", {1, 0, 0, 0, 0xac, 0x20, 0, 0}},
      {u"\U0001F600", {2, 0, 0, 0, 0x3d, 0xd8, 0x00, 0xde, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const String16 text(c.units);
    Parcel parcel = withString(text);
    EXPECT_EQ(parcel.bytes(), c.bytes) << c.units.size();
    Parcel token;
    // An interface token is written with the same bytes as a plain String16.
    token.writeInterfaceToken(text);
    EXPECT_EQ(token.bytes(), c.bytes);
    EXPECT_EQ(parcel.readString16(), text);
    // Reading consumes the padding too, ending on the last byte written.
    EXPECT_EQ(parcel.dataPosition(), c.bytes.size());
    EXPECT_FALSE(parcel.hasError());
  }
}

// A String16 is read by its count, not up to its first zero unit, so an inner zero survives the
// round trip.
TEST(ParcelTest, RoundTripsMixedItems) {
  Parcel parcel;
  parcel.writeInt32(7);
  parcel.writeString16(String16("name"));
  parcel.writeInt32(-9);
  parcel.writeString16(String16(u"x\0y", 3));
  // A null binder is kind kNull with value 0, eight zero bytes.
  parcel.writeStrongBinder(nullptr);
  parcel.writeInt32(-1);  // an absent string

  // A parcel built from raw bytes reads them from the start, as a receiver would.
  Parcel read(parcel.bytes());
  EXPECT_EQ(read.readInt32(), 7);
  EXPECT_EQ(read.readString16(), String16("name"));
  EXPECT_EQ(read.readInt32(), -9);
  EXPECT_EQ(read.readOptionalString16(), String16(u"x\0y", 3));
  const BinderRef ref = read.readBinderRef();
  EXPECT_EQ(ref.kind, BinderRef::kNull);
  EXPECT_EQ(ref.value, 0u);
  EXPECT_EQ(read.readOptionalString16(), std::nullopt);
  EXPECT_FALSE(read.hasError());
  // The position equal to the size shows that each read took exactly the bytes, padding included,
  // that its write produced.
  EXPECT_EQ(read.dataPosition(), parcel.dataSize());
}

// A count of -1 marks an absent string: readString16 gives an empty string and
// readOptionalString16 gives nullopt. Each consumes only the four-byte count, so the 5 after them
// still reads.
TEST(ParcelTest, AbsentStringIsNotAnError) {
  Parcel parcel;
  parcel.writeInt32(-1);
  parcel.writeInt32(-1);
  parcel.writeInt32(5);
  EXPECT_EQ(parcel.readString16(), String16());
  EXPECT_EQ(parcel.readOptionalString16(), std::nullopt);
  EXPECT_FALSE(parcel.hasError());
  EXPECT_EQ(parcel.readInt32(), 5);
}

// Each case breaks a read: too few bytes for an int, a negative count other than -1, a count of
// 0x7fffffff, or a unit where the zero terminator must stand, such as 'j' after "hi" or 'b' after
// a count of 1.
TEST(ParcelTest, FailedReadsPutTheParcelInError) {
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"nothing to read", {}},
      {"short int", {1, 0}},
      {"negative length", {0xfe, 0xff, 0xff, 0xff, 0, 0, 0, 0}},
      {"length past the end", {3, 0, 0, 0, 'a', 0, 'b', 0}},
      {"huge length", {0xff, 0xff, 0xff, 0x7f, 'a', 0, 0, 0}},
      {"no terminator", {2, 0, 0, 0, 'h', 0, 'i', 0, 'j', 0, 0, 0}},
      {"no terminator, odd length", {1, 0, 0, 0, 'a', 0, 'b', 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = c.bytes;
    // Trailing valid ints that must not be readable once the parcel failed.
    for (int i = 0; i < 8; ++i) bytes.insert(bytes.end(), {1, 0, 0, 0});
    // Cases under four bytes get no trailing ints, so their single int read fails for want of
    // bytes; the rest are read as strings.
    if (c.bytes.size() < 4) bytes = c.bytes;
    Parcel parcel(bytes);
    if (c.bytes.size() < 4) {
      EXPECT_EQ(parcel.readInt32(), 0);
    } else {
      // A second parcel over the same bytes checks that readOptionalString16 fails where
      // readString16 does, since the first parcel is already in error after its read.
      Parcel other(bytes);
      EXPECT_EQ(parcel.readString16(), String16());
      EXPECT_EQ(other.readOptionalString16(), std::nullopt);
      EXPECT_TRUE(other.hasError());
    }
    EXPECT_TRUE(parcel.hasError());
    // After the failure each read type gives its empty result, and the error stays set.
    EXPECT_EQ(parcel.readInt32(), 0);
    EXPECT_EQ(parcel.readString16(), String16());
    const BinderRef ref = parcel.readBinderRef();
    EXPECT_EQ(ref.kind, BinderRef::kNull);
    EXPECT_TRUE(parcel.hasError());
  }
}

// "ok" fills the 12 bytes exactly, so the next int read finds no bytes and fails, though the
// string read before it left no error.
TEST(ParcelTest, ReadsAfterTheEndFailEvenWhenEarlierReadsWorked) {
  Parcel parcel = withString(String16("ok"));
  EXPECT_EQ(parcel.readString16(), String16("ok"));
  EXPECT_FALSE(parcel.hasError());
  EXPECT_EQ(parcel.readInt32(), 0);
  EXPECT_TRUE(parcel.hasError());
}

// Kinds 0 (kNull) and 1 (kHostedObject) appear in these tests. Kind 2 fails the read, and the
// reference comes back as kNull with value 0, not 5.
TEST(ParcelTest, BinderRefOfUnknownKindFails) {
  Parcel parcel;
  parcel.writeInt32(2);
  parcel.writeInt32(5);
  const BinderRef ref = parcel.readBinderRef();
  EXPECT_EQ(ref.kind, BinderRef::kNull);
  EXPECT_EQ(ref.value, 0u);
  EXPECT_TRUE(parcel.hasError());
}

// An IBinder that is not a HostedObject.
class ForeignBinder : public IBinder {
 public:
  int32_t sendTransaction(uint32_t, const Parcel&, Parcel&, uint32_t) override { return kOk; }
};

// A hosted object whose transactions return kOk and leave the reply empty.
class NullObject : public HostedObject {
 public:
  NullObject() : HostedObject(String16("test.INull")) {}

 protected:
  int32_t onTransaction(uint32_t, Parcel&, Parcel&, uint32_t) override { return kOk; }
};

// A null binder writes eight zero bytes without error. An IBinder that is not a HostedObject, and
// a HostedObject never added to a host, write the same eight zero bytes but set the error.
TEST(ParcelTest, WritesBinderReferences) {
  Parcel null;
  null.writeStrongBinder(nullptr);
  EXPECT_EQ(null.bytes(), Bytes(8, 0));
  EXPECT_FALSE(null.hasError());

  Parcel foreign;
  foreign.writeStrongBinder(makeShared<ForeignBinder>());
  EXPECT_EQ(foreign.bytes(), Bytes(8, 0));
  EXPECT_TRUE(foreign.hasError());

  Parcel unhosted;
  unhosted.writeStrongBinder(makeShared<NullObject>());
  EXPECT_EQ(unhosted.bytes(), Bytes(8, 0));
  EXPECT_TRUE(unhosted.hasError());
}

// The host talks over a socket pair, and the test writes the manager's side of it itself.
TEST(ParcelTest, WritesTheHandleOfAHostedObject) {
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  UniqueFd manager(sockets[1]);
  // The manager's answer to the registration is waiting before it is asked for.
  FrameHeader answer;
  answer.type = kReply;
  ASSERT_EQ(sendFrame(manager.get(), answer, nullptr), kOk);
  ServiceHost host{UniqueFd(sockets[0])};
  const sp<HostedObject> object = makeShared<NullObject>();
  // Adding the object to the host gives it a handle, the first being 1, as the bytes below show.
  ASSERT_EQ(host.addService(String16("null"), object), kOk);

  Parcel parcel;
  parcel.writeStrongBinder(object);
  EXPECT_FALSE(parcel.hasError());
  // Kind 1, then handle 1, both little-endian.
  EXPECT_EQ(parcel.bytes(), (Bytes{1, 0, 0, 0, 1, 0, 0, 0}));
  const BinderRef ref = parcel.readBinderRef();
  EXPECT_EQ(ref.kind, BinderRef::kHostedObject);
  EXPECT_EQ(ref.value, 1u);
}

// The dump shows each four bytes as one little-endian word: 00000002 is the count and 00690068 is
// 'h' then 'i'. The text column shows the bytes in address order, with '.' for those not
// printable.
TEST(ParcelTest, PrintsTheStringHi) {
  EXPECT_EQ(printed(withString(String16("hi"))),
            "Parcel(12 bytes)\n  0x00000000: 00000002 00690068 00000000          '....h.i.....'");
}

// An empty parcel prints only its size line. Each dump line holds 16 bytes. Bytes 0x20 through
// 0x7e print as themselves, while 0x7f, 0x1f, 0x80, 0xff and 0x00 print as '.'.
TEST(ParcelTest, PrintsEmptyAndFullLines) {
  EXPECT_EQ(printed(Parcel()), "Parcel(0 bytes)");

  Parcel full(Bytes{'A', 'B', 'C', 'D', 0x20, 0x7e, 0x7f, 0x1f, 0xff, 0x00, 0x80, 'z', 1, 2, 3, 4});
  EXPECT_EQ(printed(full),
            "Parcel(16 bytes)\n  0x00000000: 44434241 1f7f7e20 7a8000ff 04030201 'ABCD ~.....z....'");

  // 36 bytes make lines at offsets 0x00, 0x10 and 0x20. The short last line is padded so that its
  // text column lines up with the full ones.
  Bytes bytes;
  for (int i = 0; i < 36; ++i) bytes.push_back(static_cast<uint8_t>('a' + i % 26));
  EXPECT_EQ(printed(Parcel(bytes)),
            "Parcel(36 bytes)\n"
            "  0x00000000: 64636261 68676665 6c6b6a69 706f6e6d 'abcdefghijklmnop'\n"
            "  0x00000010: 74737271 78777675 62617a79 66656463 'qrstuvwxyzabcdef'\n"
            "  0x00000020: 6a696867                            'ghij'");
}

// Bytes after the last whole word print one by one in address order, two hex digits each with no
// space between: 0x01, 0xff prints as "01ff".
TEST(ParcelTest, PrintsTrailingBytesOneByOne) {
  EXPECT_EQ(printed(Parcel(Bytes{'A', 'B', 'C', 'D', 0x01, 0xff})),
            "Parcel(6 bytes)\n  0x00000000: 44434241 01ff                       'ABCD..'");
  EXPECT_EQ(printed(Parcel(Bytes{'x'})),
            "Parcel(1 bytes)\n  0x00000000: 78                                  'x'");
}

// A status set on the parcel shows in the size line: kDeadPeer as "service died", any other value
// as its number.
TEST(ParcelTest, PrintsTheTransactionError) {
  Parcel dead;
  dead.setTransactionStatus(kDeadPeer);
  EXPECT_EQ(printed(dead), "Parcel(0 bytes, error: service died)");

  Parcel parcel;
  parcel.writeInt32(1);
  parcel.setTransactionStatus(7);
  EXPECT_EQ(printed(parcel),
            "Parcel(4 bytes, error: service status 7)\n"
            "  0x00000000: 00000001                            '....'");
}

}  // namespace
}  // namespace tulkan
