#pragma once

// An 8-bit text built by appending, read back as a NUL-terminated C string.

#include <string>

namespace tulkan {

class String8 {
 public:
  String8() = default;
  explicit String8(const char* text) : bytes_(text) {}

  /// Appends a NUL-terminated text.
  void append(const char* text) { bytes_.append(text); }
  /// The bytes followed by a NUL.
  const char* c_str() const { return bytes_.c_str(); }
  size_t size() const { return bytes_.size(); }

  bool operator==(const String8& other) const = default;

 private:
  std::string bytes_;
};

}  // namespace tulkan
