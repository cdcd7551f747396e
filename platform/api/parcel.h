#pragma once

// A parcel: the bytes of one transaction's data or reply, written and read item by item.
//
// Encoding: integers are little-endian and every item fills a multiple of 4 bytes.
// - int32: 4 bytes.
// - int64: 8 bytes.
// - float: 4 bytes, IEEE 754 single precision; double: 8 bytes, IEEE 754 double precision.
// - file descriptor: an int32 index into the parcel's list of descriptors, which travel beside
//   the bytes (with the frame that carries the parcel), never in them.
// - 16-bit string: an int32 length in units, the units, one 0 unit, zero bytes up to a multiple
//   of 4. An absent string is the int32 -1 alone.
// - interface token: written as the 16-bit string of the interface name.
// - binder reference: an int32 kind, then an int32 value. Kind 0 value 0 is the null reference;
//   kind 1 is an object hosted by the process that wrote the parcel, the value its handle there.
//
// A Parcel is a value and does no I/O, but it owns the descriptors written into it or received
// with it (at most kMaxParcelDescriptors), and closes those nobody took when it ends: it moves and
// cannot be copied. A read that finds no valid item (past the end, a
// negative length other than -1, a length running past the end, a missing terminator) returns an
// empty value and puts the parcel in error; every later read fails too. Reads never touch memory
// outside the parcel. A descriptor item whose index names no descriptor, or one already read, is
// such a read too.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/api/export.h"
#include "platform/api/ref_base.h"
#include "platform/api/string16.h"
#include "platform/api/unique_fd.h"

namespace tulkan {

class IBinder;
class TextOutput;

/// A binder reference as it stands in a parcel.
struct BinderRef {
  enum Kind : uint32_t { kNull = 0, kHostedObject = 1 };
  uint32_t kind = kNull;
  uint32_t value = 0;
};

/// The most descriptors one parcel holds; writing one more puts the parcel in error.
inline constexpr size_t kMaxParcelDescriptors = 16;

class TULKAN_PLATFORM_EXPORT Parcel {
 public:
  Parcel() = default;
  /// A parcel holding bytes received from a peer, and the descriptors that came with them,
  /// positioned at the start.
  explicit Parcel(std::vector<uint8_t> bytes, std::vector<UniqueFd> descriptors = {})
      : bytes_(std::move(bytes)), descriptors_(std::move(descriptors)) {}
  Parcel(Parcel&&) = default;
  Parcel& operator=(Parcel&&) = default;

  const uint8_t* data() const { return bytes_.data(); }
  size_t dataSize() const { return bytes_.size(); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

  void writeInt32(int32_t value);
  void writeInt64(int64_t value);
  void writeFloat(float value);
  void writeDouble(double value);
  /// Writes a descriptor item and keeps the descriptor. An invalid descriptor, or one beyond
  /// kMaxParcelDescriptors, puts the parcel in error and is not written (it is closed).
  void writeFileDescriptor(UniqueFd descriptor);
  /// Writes a duplicate of descriptor, which stays the caller's; a descriptor that cannot be
  /// duplicated puts the parcel in error.
  void writeDupFileDescriptor(int descriptor);
  void writeString16(const String16& text);
  /// The bytes writeString16() adds for text: its length, its units and a 0 unit, padded to 4.
  static size_t string16Bytes(const String16& text);
  /// Writes a 16-bit string, or the absent string (the int32 -1 alone) for nullopt.
  void writeOptionalString16(const std::optional<String16>& text);
  /// Marks the data as meant for the named interface.
  void writeInterfaceToken(const String16& interfaceName);
  /// Writes a reference: null, or an object this process hosts. Any other reference cannot be
  /// carried: the parcel is put in error and the null reference is written in its place.
  void writeStrongBinder(const sp<IBinder>& binder);

  int32_t readInt32();
  int64_t readInt64();
  float readFloat();
  double readDouble();
  /// Reads a descriptor item and hands the descriptor over: the caller owns it. Invalid on
  /// failure.
  UniqueFd readFileDescriptor();
  /// Reads a 16-bit string; an absent one reads as the empty string.
  String16 readString16();
  /// Reads a 16-bit string; an absent one reads as nullopt.
  std::optional<String16> readOptionalString16();
  BinderRef readBinderRef();

  /// The descriptors the parcel holds, taken or not, in the order of their indexes.
  size_t descriptorCount() const { return descriptors_.size(); }
  /// The descriptors, for sending: invalid where one was read already.
  const std::vector<UniqueFd>& descriptors() const { return descriptors_; }
  /// Hands over every descriptor not read yet, in index order; the parcel then holds none.
  std::vector<UniqueFd> takeDescriptors();

  /// True after a read that failed or an item that could not be written.
  bool hasError() const { return error_; }
  /// The read position in bytes from the start.
  size_t dataPosition() const { return position_; }

  /// The status of the transaction that produced this reply, when it failed; 0 otherwise.
  int32_t transactionStatus() const { return transactionStatus_; }
  void setTransactionStatus(int32_t status) { transactionStatus_ = status; }

  /// Writes the parcel as text, without a final end of line: "Parcel(N bytes)" (with ", 1
  /// descriptor" or ", N descriptors" when it holds any, and ", error: TEXT" when
  /// transactionStatus() is not 0), then one line per 16 bytes giving the offset, the
  /// 32-bit words in hex and the bytes as characters. flags is reserved and must be 0.
  void print(TextOutput& out, uint32_t flags = 0) const;

 private:
  // Returns the next `length` bytes and advances past them, or null (and error) when they run past
  // the end.
  const uint8_t* take(size_t length);
  void fail();

  // Appends length bytes and returns where they start.
  uint8_t* grow(size_t length);

  std::vector<uint8_t> bytes_;
  std::vector<UniqueFd> descriptors_;
  size_t position_ = 0;
  bool error_ = false;
  int32_t transactionStatus_ = 0;
};

}  // namespace tulkan
