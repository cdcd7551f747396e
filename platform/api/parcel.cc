/*
 * Encodes items into a growing little-endian byte buffer with a separate list of owned
 * descriptors, and decodes them through a read position that only moves forward. Every read goes
 * through take(), which checks bounds and turns any shortfall into a sticky error, after which
 * reads return empty values. Descriptors are stored by index and moved out when read, so each is
 * handed over once. print() renders the bytes as a hex dump.
 */
#include "platform/api/parcel.h"

#include <fcntl.h>

#include <cstring>

#include "platform/api/ibinder.h"
#include "platform/api/status.h"
#include "platform/api/text_output.h"
#include "platform/internal/byte_order.h"

namespace tulkan {
namespace {

// The length word that stands for an absent string.
constexpr int32_t kAbsentLength = -1;

// Rounds up to a multiple of 4: 6 gives 8, 8 stays 8.
size_t paddedTo4(size_t length) { return (length + 3) & ~size_t{3}; }

void appendHex(std::string& text, uint32_t value, int digits) {
  static const char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) text += kHex[(value >> shift) & 0xF];
}

}  // namespace

// The pointer returned is valid only until the next write, since resize may reallocate.
uint8_t* Parcel::grow(size_t length) {
  const size_t at = bytes_.size();
  bytes_.resize(at + length);
  return &bytes_[at];
}

void Parcel::writeInt32(int32_t value) {
  storeLittleEndian32(grow(4), static_cast<uint32_t>(value));
}

void Parcel::writeInt64(int64_t value) {
  const auto bits = static_cast<uint64_t>(value);
  uint8_t* at = grow(8);
  // Low half first, so the 8 bytes are little-endian as a whole.
  storeLittleEndian32(at, static_cast<uint32_t>(bits));
  storeLittleEndian32(at + 4, static_cast<uint32_t>(bits >> 32));
}

void Parcel::writeFloat(float value) {
  static_assert(sizeof(float) == 4);
  uint32_t bits;
  // Copies the bits rather than converting the value, so NaNs and signs survive the round trip.
  std::memcpy(&bits, &value, sizeof bits);
  storeLittleEndian32(grow(4), bits);
}

void Parcel::writeDouble(double value) {
  static_assert(sizeof(double) == 8);
  int64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  writeInt64(bits);
}

void Parcel::writeFileDescriptor(UniqueFd descriptor) {
  // On this path the descriptor goes out of scope here and is not kept.
  if (!descriptor.valid() || descriptors_.size() >= kMaxParcelDescriptors) {
    fail();
    return;
  }
  // The index is the list size before the push: the first descriptor is 0, the second 1.
  writeInt32(static_cast<int32_t>(descriptors_.size()));
  descriptors_.push_back(std::move(descriptor));
}

void Parcel::writeDupFileDescriptor(int descriptor) {
  // A negative descriptor is never passed to fcntl; either way a failed duplicate is invalid and
  // writeFileDescriptor puts the parcel in error.
  UniqueFd duplicate(descriptor < 0 ? -1 : ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
  writeFileDescriptor(std::move(duplicate));
}

size_t Parcel::string16Bytes(const String16& text) {
  // For "hi": 4 for the length plus paddedTo4(6) = 8, so 12 bytes.
  return sizeof(int32_t) + paddedTo4((text.size() + 1) * 2);
}

void Parcel::writeString16(const String16& text) {
  const size_t at = bytes_.size();
  // Zero-filling here supplies the terminating unit and the padding; the loop writes only the
  // units.
  bytes_.resize(at + string16Bytes(text), 0);
  storeLittleEndian32(&bytes_[at], static_cast<uint32_t>(text.size()));
  uint8_t* units = &bytes_[at + sizeof(int32_t)];
  for (size_t i = 0; i < text.size(); ++i) {
    units[2 * i] = static_cast<uint8_t>(text[i]);
    units[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
  }
}

void Parcel::writeOptionalString16(const std::optional<String16>& text) {
  if (text) {
    writeString16(*text);
  } else {
    writeInt32(kAbsentLength);
  }
}

void Parcel::writeInterfaceToken(const String16& interfaceName) { writeString16(interfaceName); }

// A null binder writes kind 0 value 0 without error; a non-null one without a local handle writes
// the same bytes but sets the error.
void Parcel::writeStrongBinder(const sp<IBinder>& binder) {
  BinderRef ref;
  uint32_t handle;
  if (binder != nullptr) {
    if (binder->localHandle(&handle)) {
      ref = {BinderRef::kHostedObject, handle};
    } else {
      error_ = true;
    }
  }
  writeInt32(static_cast<int32_t>(ref.kind));
  writeInt32(static_cast<int32_t>(ref.value));
}

const uint8_t* Parcel::take(size_t length) {
  // position_ never exceeds the size, so the subtraction cannot wrap; checking error_ first makes
  // every failure stick.
  if (error_ || length > bytes_.size() - position_) {
    fail();
    return nullptr;
  }
  const uint8_t* bytes = bytes_.data() + position_;
  position_ += length;
  return bytes;
}

void Parcel::fail() { error_ = true; }

int32_t Parcel::readInt32() {
  const uint8_t* bytes = take(4);
  return bytes == nullptr ? 0 : static_cast<int32_t>(loadLittleEndian32(bytes));
}

int64_t Parcel::readInt64() {
  const uint8_t* bytes = take(8);
  if (bytes == nullptr) return 0;
  // The low word comes first, mirroring writeInt64.
  const uint64_t bits = loadLittleEndian32(bytes) | uint64_t{loadLittleEndian32(bytes + 4)} << 32;
  return static_cast<int64_t>(bits);
}

float Parcel::readFloat() {
  const uint32_t bits = static_cast<uint32_t>(readInt32());
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

double Parcel::readDouble() {
  const int64_t bits = readInt64();
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

UniqueFd Parcel::readFileDescriptor() {
  const int32_t index = readInt32();
  // A short index read has already failed; this returns before indexing the list.
  if (error_) return UniqueFd();
  if (index < 0 || static_cast<size_t>(index) >= descriptors_.size() ||
      !descriptors_[static_cast<size_t>(index)].valid()) {
    fail();
    return UniqueFd();
  }
  // The moved-from entry stays in the list as invalid, so descriptorCount() is unchanged and a
  // second read of the same index fails.
  return std::move(descriptors_[static_cast<size_t>(index)]);
}

std::vector<UniqueFd> Parcel::takeDescriptors() {
  std::vector<UniqueFd> taken;
  for (UniqueFd& descriptor : descriptors_) {
    if (descriptor.valid()) taken.push_back(std::move(descriptor));
  }
  descriptors_.clear();
  return taken;
}

String16 Parcel::readString16() { return readOptionalString16().value_or(String16()); }

std::optional<String16> Parcel::readOptionalString16() {
  const int32_t length = readInt32();
  if (error_) return std::nullopt;
  // -1 is a valid absent string, not an error.
  if (length == kAbsentLength) return std::nullopt;
  if (length < 0) {
    fail();
    return std::nullopt;
  }
  // Length 2 gives 6 bytes of units and terminator, taken as 8 with padding.
  const size_t unitBytes = (static_cast<size_t>(length) + 1) * 2;
  const uint8_t* bytes = take(paddedTo4(unitBytes));
  if (bytes == nullptr) return std::nullopt;
  // The last unit must be 0; padding bytes after it are not checked.
  if (bytes[unitBytes - 2] != 0 || bytes[unitBytes - 1] != 0) {
    fail();
    return std::nullopt;
  }
  std::u16string units(static_cast<size_t>(length), u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    // Each unit is rebuilt low byte first.
    units[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  }
  return String16(std::move(units));
}

BinderRef Parcel::readBinderRef() {
  BinderRef ref;
  ref.kind = static_cast<uint32_t>(readInt32());
  ref.value = static_cast<uint32_t>(readInt32());
  // A short read of either word returns the null reference, not a half-read one.
  if (error_) return BinderRef{};
  if (ref.kind != BinderRef::kNull && ref.kind != BinderRef::kHostedObject) {
    fail();
    return BinderRef{};
  }
  return ref;
}

void Parcel::print(TextOutput& out, uint32_t /*flags*/) const {
  constexpr size_t kBytesPerLine = 16;
  constexpr size_t kWordsWidth = 35;
  std::string text = "Parcel(" + std::to_string(bytes_.size()) + " bytes";
  if (!descriptors_.empty()) {
    text += ", " + std::to_string(descriptors_.size()) +
            (descriptors_.size() == 1 ? " descriptor" : " descriptors");
  }
  // statusText() gives e.g. "service died" or "service status 7".
  if (transactionStatus_ != kOk) text += ", error: " + statusText(transactionStatus_);
  text += ')';
  for (size_t offset = 0; offset < bytes_.size(); offset += kBytesPerLine) {
    const size_t lineEnd = std::min(offset + kBytesPerLine, bytes_.size());
    text += "\n  0x";
    appendHex(text, static_cast<uint32_t>(offset), 8);
    text += ": ";
    const size_t wordsStart = text.size();
    for (size_t at = offset; at < lineEnd; at += 4) {
      if (at != offset) text += ' ';
      // A full word is loaded as little-endian, so its bytes print reversed ("ABCD" as 44434241);
      // a tail shorter than 4 prints byte by byte in order.
      if (lineEnd - at >= 4) {
        appendHex(text, loadLittleEndian32(&bytes_[at]), 8);
      } else {
        for (size_t i = at; i < lineEnd; ++i) appendHex(text, bytes_[i], 2);
      }
    }
    // 35 columns hold four 8-digit words and three spaces, so the character column lines up on
    // short lines too.
    text.append(kWordsWidth - (text.size() - wordsStart), ' ');
    text += " '";
    for (size_t i = offset; i < lineEnd; ++i) {
      // Only printable ASCII (0x20 to 0x7e) is shown; every other byte prints as '.'.
      text += bytes_[i] >= 0x20 && bytes_[i] <= 0x7e ? static_cast<char>(bytes_[i]) : '.';
    }
    text += '\'';
  }
  out.writeText(text.data(), text.size());
}

}  // namespace tulkan
