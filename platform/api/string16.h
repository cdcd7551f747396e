#pragma once

// A text of 16-bit units (UTF-16), as names and strings travel in parcels.

#include <cstddef>
#include <string>

#include "platform/api/export.h"

namespace tulkan {

class TULKAN_PLATFORM_EXPORT String16 {
 public:
  String16() = default;
  /// Decodes NUL-terminated UTF-8. A code point above U+FFFF becomes a surrogate pair; every byte
  /// of an ill-formed sequence becomes U+FFFD. Reads nothing past the terminator.
  explicit String16(const char* utf8);
  /// Takes the units as they are.
  explicit String16(std::u16string units) : units_(std::move(units)) {}
  String16(const char16_t* units, size_t length) : units_(units, length) {}

  /// The number of 16-bit units, the terminator not counted.
  size_t size() const { return units_.size(); }
  bool empty() const { return units_.empty(); }
  /// Unit i; i must be below size().
  char16_t operator[](size_t i) const { return units_[i]; }
  /// The units followed by a 0 unit.
  const char16_t* data() const { return units_.c_str(); }
  const std::u16string& units() const { return units_; }

  bool operator==(const String16& other) const = default;
  /// Orders by 16-bit units, first unit first.
  auto operator<=>(const String16& other) const = default;

 private:
  std::u16string units_;
};

}  // namespace tulkan
