/*
 * Checks the parcel encoding byte by byte and by round trip: integers, floats, descriptors, 16-bit
 * strings, binder references, failing reads and the text dump. Each table case writes or reads a
 * fixed byte image. Descriptor cases use a pipe, so whether every duplicate was closed can be seen
 * from what its read end returns. The hosted-object case registers an object with a HostServer
 * over a socket pair whose manager end has its reply queued beforehand.
 */
#include "platform/api/parcel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "platform/api/hosted_object.h"
#include "platform/api/status.h"
#include "platform/api/text_output.h"
#include "platform/internal/host_server.h"
#include "platform/internal/transport.h"

namespace tulkan {
namespace {

using Bytes = std::vector<uint8_t>;

// A parcel holding only text, for the print cases.
Parcel withString(const String16& text) {
  Parcel parcel;
  parcel.writeString16(text);
  return parcel;
}

// Little-endian puts the lowest byte first: 0x12345678 is stored 78 56 34 12, and INT32_MIN has
// only the top bit set in its last byte.
TEST(ParcelTest, WritesInt32LittleEndian) {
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
    // Reading back from the same parcel works because its position starts at 0 after writing.
    EXPECT_EQ(parcel.readInt32(), c.value);
    EXPECT_FALSE(parcel.hasError());
  }
}

// Each case writes a fixed byte image, reads it back, then checks that the same image one byte
// short puts the parcel in error.
TEST(ParcelTest, WiderItemsAndDescriptorsRoundTripLittleEndian) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  const struct {
    const char* what;
    void (*write)(Parcel&, int);
    bool (*readsBack)(Parcel&);
    Bytes bytes;
  } cases[] = {
      {"int64",
       [](Parcel& p, int) { p.writeInt64(INT64_MIN + 0x0102030405060708); },
       [](Parcel& p) { return p.readInt64() == INT64_MIN + 0x0102030405060708; },
       {8, 7, 6, 5, 4, 3, 2, 0x81}},
      {"int64 -1", [](Parcel& p, int) { p.writeInt64(-1); },
       [](Parcel& p) { return p.readInt64() == -1; }, Bytes(8, 0xff)},
      {"float",
       [](Parcel& p, int) { p.writeFloat(1.5f); },
       [](Parcel& p) { return p.readFloat() == 1.5f; },
       {0, 0, 0xc0, 0x3f}},
      {"double",
       [](Parcel& p, int) { p.writeDouble(-2.5); },
       [](Parcel& p) { return p.readDouble() == -2.5; },
       {0, 0, 0, 0, 0, 0, 4, 0xc0}},
      {"descriptors by index",
       [](Parcel& p, int fd) {
         // The duplicate gets index 0 and the dup() below index 1, which is all the bytes hold:
         // two int32 indexes.
         p.writeDupFileDescriptor(fd);
         p.writeFileDescriptor(UniqueFd(::dup(fd)));
       },
       [](Parcel& p) {
         const UniqueFd first = p.readFileDescriptor();
         const UniqueFd second = p.readFileDescriptor();
         // Writing a byte through the second descriptor shows it is really a write end of the
         // pipe; that byte is read at the end of the test.
         return first.valid() && second.valid() && ::write(second.get(), "x", 1) == 1;
       },
       {0, 0, 0, 0, 1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Parcel parcel;
    c.write(parcel, writeEnd.get());
    EXPECT_EQ(parcel.bytes(), c.bytes);
    EXPECT_TRUE(c.readsBack(parcel));
    EXPECT_FALSE(parcel.hasError());
    // Cut short, each read fails; so does a descriptor index read twice.
    Parcel truncated(Bytes(c.bytes.begin(), c.bytes.end() - 1));
    c.readsBack(truncated);
    EXPECT_TRUE(truncated.hasError());
  }
  std::vector<UniqueFd> one;
  one.emplace_back(::dup(writeEnd.get()));
  // Both items name index 0: the first read moves the descriptor out and the second finds it
  // invalid.
  Parcel twice(Bytes{0, 0, 0, 0, 0, 0, 0, 0}, std::move(one));
  EXPECT_TRUE(twice.readFileDescriptor().valid());
  EXPECT_FALSE(twice.readFileDescriptor().valid());
  EXPECT_TRUE(twice.hasError());

  // Sixteen descriptors fit, a seventeenth puts the parcel in error; print counts them.
  Parcel full;
  // Each dup is kept, so all sixteen stay open until the parcel is replaced.
  for (size_t i = 0; i < kMaxParcelDescriptors; ++i) full.writeDupFileDescriptor(writeEnd.get());
  EXPECT_FALSE(full.hasError());
  // The seventeenth is refused and closed; the count stays at the limit.
  full.writeDupFileDescriptor(writeEnd.get());
  EXPECT_TRUE(full.hasError());
  EXPECT_EQ(full.descriptorCount(), kMaxParcelDescriptors);
  Parcel single;
  single.writeDupFileDescriptor(writeEnd.get());
  StringTextOutput out;
  single.print(out);
  // The singular "descriptor" is used for exactly one.
  EXPECT_EQ(out.text().substr(0, out.text().find('\n')), "Parcel(4 bytes, 1 descriptor)");
  // Closed with the parcels: only the write end below is left, so the pipe reads its byte, then
  // the end.
  full = Parcel();
  single = Parcel();
  writeEnd.reset();
  char byte;
  // The byte is the one written at 970; the next read returns 0, end of file, only if every
  // duplicate was closed.
  EXPECT_EQ(::read(readEnd.get(), &byte, 1), 1);
  EXPECT_EQ(::read(readEnd.get(), &byte, 1), 0);
}

// Each string takes 4 bytes of length, 2 per unit, 2 for the terminator, then padding: "a" needs 4
// + 4, "hi" 4 + 8.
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
    // A character above 0xFFFF is two 16-bit units and counts as length 2.
    Parcel parcel = withString(text);
    EXPECT_EQ(parcel.bytes(), c.bytes) << c.units.size();
    Parcel token;
    // An interface token must produce exactly the string's bytes.
    token.writeInterfaceToken(text);
    EXPECT_EQ(token.bytes(), c.bytes);
    EXPECT_EQ(parcel.readString16(), text);
    // The read must also consume the padding, landing on the next item.
    EXPECT_EQ(parcel.dataPosition(), c.bytes.size());
    EXPECT_FALSE(parcel.hasError());
  }
}

TEST(ParcelTest, RoundTripsMixedItems) {
  Parcel parcel;
  parcel.writeInt32(7);
  parcel.writeString16(String16("name"));
  parcel.writeInt32(-9);
  // An embedded 0 unit is part of the text, since the length, not a terminator, ends it.
  parcel.writeString16(String16(u"x\0y", 3));
  parcel.writeStrongBinder(nullptr);
  // Raw -1 words read back as absent strings below.
  parcel.writeInt32(-1);  // absent strings: not an error
  parcel.writeInt32(-1);
  parcel.writeOptionalString16(String16("opt"));
  parcel.writeOptionalString16(std::nullopt);

  // Built from a copy of the bytes, so its position starts at 0 and it holds no descriptors.
  Parcel read(parcel.bytes());
  EXPECT_EQ(read.readInt32(), 7);
  EXPECT_EQ(read.readString16(), String16("name"));
  EXPECT_EQ(read.readInt32(), -9);
  EXPECT_EQ(read.readOptionalString16(), String16(u"x\0y", 3));
  const BinderRef ref = read.readBinderRef();
  EXPECT_EQ(ref.kind, BinderRef::kNull);
  EXPECT_EQ(ref.value, 0u);
  // The first -1 reads as nullopt and the second as an empty string, neither an error.
  EXPECT_EQ(read.readOptionalString16(), std::nullopt);
  EXPECT_EQ(read.readString16(), String16());
  EXPECT_EQ(read.readOptionalString16(), String16("opt"));
  EXPECT_EQ(read.readOptionalString16(), std::nullopt);
  EXPECT_FALSE(read.hasError());
  EXPECT_EQ(read.dataPosition(), parcel.dataSize());
}

// Each bad image is read two ways, then a valid-looking item after it must read as empty, since
// failure is sticky.
TEST(ParcelTest, FailedReadsPutTheParcelInError) {
  enum Item { kInt, kString, kBinder };
  // Where a valid int 5 follows the bad item, it must not be readable once the parcel failed.
  const struct {
    const char* what;
    Item item;
    Bytes bytes;
  } cases[] = {
      {"nothing to read", kInt, {}},
      {"short int", kInt, {1, 0}},
      {"negative length", kString, {0xfe, 0xff, 0xff, 0xff, 5, 0, 0, 0}},
      {"length past the end", kString, {3, 0, 0, 0, 'a', 0, 'b', 0}},
      {"huge length", kString, {0xff, 0xff, 0xff, 0x7f, 5, 0, 0, 0}},
      {"no terminator", kString, {2, 0, 0, 0, 'h', 0, 'i', 0, 'j', 0, 0, 0, 5, 0, 0, 0}},
      {"no terminator, odd length", kString, {1, 0, 0, 0, 'a', 0, 'b', 0, 5, 0, 0, 0}},
      {"unknown binder kind", kBinder, {2, 0, 0, 0, 7, 0, 0, 0, 5, 0, 0, 0}},
      {"short binder", kBinder, {1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Two parcels from the same bytes let both read paths fail independently.
    Parcel first(c.bytes);
    Parcel second(c.bytes);
    if (c.item == kString) {
      EXPECT_EQ(first.readString16(), String16());
      EXPECT_EQ(second.readOptionalString16(), std::nullopt);
    } else {
      // For the int cases the first parcel reads an int and then a binder reference, which must
      // fail too; the second starts straight with the reference.
      if (c.item == kInt) {
        EXPECT_EQ(first.readInt32(), 0);
      }
      for (Parcel* parcel : {&first, &second}) {
        const BinderRef ref = parcel->readBinderRef();
        EXPECT_EQ(ref.kind, BinderRef::kNull);
        EXPECT_EQ(ref.value, 0u);
      }
    }
    // The trailing 5 in several images must not be readable once the parcel is in error.
    for (Parcel* parcel : {&first, &second}) {
      EXPECT_TRUE(parcel->hasError());
      EXPECT_EQ(parcel->readInt32(), 0);
      EXPECT_EQ(parcel->readString16(), String16());
    }
  }
}

// An IBinder with no local handle, which a parcel cannot carry.
class ForeignBinder : public IBinder {
 public:
  int32_t sendTransaction(uint32_t, const Parcel&, Parcel&, uint32_t) override { return kOk; }
};

// A hosted object that answers every request with kOk; unregistered, it has no handle.
class NullObject : public HostedObject {
 public:
  NullObject() : HostedObject(String16("test.INull")) {}

 protected:
  int32_t onRequest(const Credentials&, uint32_t, Parcel&, Parcel&, uint32_t) override {
    return kOk;
  }
};

TEST(ParcelTest, WritesBinderReferences) {
  Parcel null;
  null.writeStrongBinder(nullptr);
  EXPECT_EQ(null.bytes(), Bytes(8, 0));
  EXPECT_FALSE(null.hasError());

  Parcel foreign;
  // Not hosted here, so error and the null reference in its place.
  foreign.writeStrongBinder(makeShared<ForeignBinder>());
  EXPECT_EQ(foreign.bytes(), Bytes(8, 0));
  EXPECT_TRUE(foreign.hasError());

  Parcel unhosted;
  // Hosted in kind but held by no host yet, so it fails the same way.
  unhosted.writeStrongBinder(makeShared<NullObject>());
  EXPECT_EQ(unhosted.bytes(), Bytes(8, 0));
  EXPECT_TRUE(unhosted.hasError());
}

// Once registered, the object has a handle, and the reference carries kind 1 with it.
TEST(ParcelTest, WritesTheHandleOfAHostedObject) {
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  UniqueFd manager(sockets[1]);
  // The manager's answer to the registration is waiting before it is asked for.
  FrameHeader answer;
  answer.type = kReply;
  // Queuing the reply first lets registerService read its answer without the test serving the
  // manager side.
  ASSERT_EQ(sendFrame(manager.get(), answer, nullptr).code(), kOk);
  // The host takes the other end of the socket pair as its link to the manager.
  const sp<ServiceHost> host = HostServer::make(UniqueFd(sockets[0]));
  const sp<HostedObject> object = makeShared<NullObject>();
  ASSERT_EQ(host->registerService(String16("null"), object), kOk);

  Parcel parcel;
  parcel.writeStrongBinder(object);
  EXPECT_FALSE(parcel.hasError());
  // Kind 1 then the handle; the first object this host registers is expected to get handle 1.
  EXPECT_EQ(parcel.bytes(), (Bytes{1, 0, 0, 0, 1, 0, 0, 0}));
  const BinderRef ref = parcel.readBinderRef();
  EXPECT_EQ(ref.kind, BinderRef::kHostedObject);
  EXPECT_EQ(ref.value, 1u);
}

// Checks the header, hex words, padding and character column for empty, partial, multi-line and
// failed-status parcels.
TEST(ParcelTest, Prints) {
  Bytes letters;
  // 36 letters make two full lines and a 4-byte third.
  for (int i = 0; i < 36; ++i) letters.push_back(static_cast<uint8_t>('a' + i % 26));
  const struct {
    Bytes bytes;
    int32_t status;
    std::string text;
  } cases[] = {
      {withString(String16("hi")).bytes(), kOk,
       "Parcel(12 bytes)\n  0x00000000: 00000002 00690068 00000000          '....h.i.....'"},
      {{}, kOk, "Parcel(0 bytes)"},
      {{'A', 'B', 'C', 'D', 0x20, 0x7e, 0x7f, 0x1f, 0xff, 0x00, 0x80, 'z', 1, 2, 3, 4},
       kOk,
       "Parcel(16 bytes)\n  0x00000000: 44434241 1f7f7e20 7a8000ff 04030201 'ABCD ~.....z....'"},
      {letters, kOk,
       "Parcel(36 bytes)\n"
       "  0x00000000: 64636261 68676665 6c6b6a69 706f6e6d 'abcdefghijklmnop'\n"
       "  0x00000010: 74737271 78777675 62617a79 66656463 'qrstuvwxyzabcdef'\n"
       "  0x00000020: 6a696867                            'ghij'"},
      {{'A', 'B', 'C', 'D', 0x01, 0xff},
       kOk,
       "Parcel(6 bytes)\n  0x00000000: 44434241 01ff                       'ABCD..'"},
      {{'x'}, kOk, "Parcel(1 bytes)\n  0x00000000: 78                                  'x'"},
      {{}, kDeadPeer, "Parcel(0 bytes, error: service died)"},
      {{1, 0, 0, 0},
       7,
       "Parcel(4 bytes, error: service status 7)\n"
       "  0x00000000: 00000001                            '....'"},
  };
  for (const auto& c : cases) {
    Parcel parcel(c.bytes);
    // A non-zero status only adds the ", error:" part; the bytes print the same.
    parcel.setTransactionStatus(c.status);
    StringTextOutput out;
    parcel.print(out);
    EXPECT_EQ(out.text(), c.text);
  }
}

}  // namespace
}  // namespace tulkan
