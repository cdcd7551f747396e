/*
 * Serves a map of 16-bit strings over transactions. Each request starts with the interface name;
 * reads (get, list, dump) are open to any caller, changes (set, load) only to uid 0 or owner_.
 * dump writes UTF-8 "key=value" lines to a caller's descriptor without blocking; load checks a
 * whole regular file before merging it.
 */
#include "services/settings/settings_store.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace tulkan {
namespace {

// The UTF-8 bytes of text; a lone surrogate becomes U+FFFD.
std::string utf8(const String16& text) {
  std::string bytes;
  const std::u16string& units = text.units();
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t code = units[i];
    // A high surrogate followed by a low one combines: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600, four bytes.
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = 0xFFFD;
    }
    if (code < 0x80) {
      bytes += static_cast<char>(code);
    } else if (code < 0x800) {
      bytes += static_cast<char>(0xC0 | code >> 6);
      bytes += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      bytes += static_cast<char>(0xE0 | code >> 12);
      bytes += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      bytes += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      bytes += static_cast<char>(0xF0 | code >> 18);
      bytes += static_cast<char>(0x80 | (code >> 12 & 0x3F));
      bytes += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      bytes += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return bytes;
}

// Writes all of text, in pieces a pipe takes whole once it is writable, without waiting for room:
// one caller's descriptor must not stall the host's other clients. Returns false when the
// descriptor failed or had no room for the next piece.
bool writeAtOnce(int descriptor, const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    pollfd ready{descriptor, POLLOUT, 0};
    // A zero timeout makes poll only report readiness, so a full descriptor returns 0 here.
    const int polled = ::poll(&ready, 1, 0);
    if (polled < 0 && errno == EINTR) continue;
    if (polled != 1 || (ready.revents & (POLLERR | POLLNVAL)) != 0) return false;
    // A pipe write of at most PIPE_BUF bytes is all-or-nothing, so a piece is never split with
    // another writer's.
    const size_t piece = std::min(text.size() - at, size_t{PIPE_BUF});
    const ssize_t written = ::write(descriptor, text.data() + at, piece);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    at += static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

int32_t SettingsStore::onRequest(const Credentials& caller, uint32_t code, Parcel& data,
                                 Parcel& reply, uint32_t /*flags*/) {
  if (data.readString16() != interfaceName()) return kWrongInterface;
  switch (code) {
    case kGet: {
      const String16 key = data.readString16();
      if (data.hasError()) return kMissingArgument;
      const auto found = settings_.find(key);
      // The leading 1 or 0 tells a missing key from one set to an empty value.
      reply.writeInt32(found != settings_.end() ? 1 : 0);
      reply.writeString16(found != settings_.end() ? found->second : String16());
      return kOk;
    }
    case kSet: {
      if (caller.uid != 0 && caller.uid != owner_) return kPermissionDenied;
      String16 key = data.readString16();
      String16 value = data.readString16();
      if (data.hasError()) return kMissingArgument;
      settings_[std::move(key)] = std::move(value);
      return kOk;
    }
    case kList:
      reply.writeInt32(static_cast<int32_t>(settings_.size()));
      for (const auto& [key, value] : settings_) reply.writeString16(key);
      return kOk;
    case kDump: {
      const UniqueFd out = data.readFileDescriptor();
      if (data.hasError()) return kMissingArgument;
      return dump(out.get());
    }
    case kLoad: {
      if (caller.uid != 0 && caller.uid != owner_) return kPermissionDenied;
      const UniqueFd in = data.readFileDescriptor();
      if (data.hasError()) return kMissingArgument;
      return load(in.get());
    }
  }
  return kUnknownRequest;
}

int32_t SettingsStore::dump(int descriptor) const {
  std::string text;
  for (const auto& [key, value] : settings_) text += utf8(key) + '=' + utf8(value) + '\n';
  // A failure partway returns kDescriptorFailed, though earlier pieces may already have reached
  // the reader.
  if (!writeAtOnce(descriptor, text)) return kDescriptorFailed;
  return kOk;
}

int32_t SettingsStore::load(int descriptor) {
  struct stat status;
  // Reading a regular file ends at its end-of-file instead of waiting for a writer.
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) return kDescriptorFailed;
  // One byte more than allowed tells a text that is too long.
  std::string text(kMaxLoadBytes + 1, '\0');
  size_t length = 0;
  while (length < text.size()) {
    const ssize_t count = ::read(descriptor, &text[length], text.size() - length);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return kDescriptorFailed;
    if (count == 0) break;
    length += static_cast<size_t>(count);
  }
  if (length > kMaxLoadBytes) return kBadSettingsText;
  text.resize(length);
  std::vector<std::pair<String16, String16>> loaded;
  size_t lines = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // Empty lines count toward kMaxLoadLines; a final newline adds no extra line, since start then
    // equals the size.
    if (++lines > kMaxLoadLines) return kBadSettingsText;
    if (line.empty()) continue;
    const size_t equals = line.find('=');
    // The key must be non-empty, and only the first '=' splits: "a=b=c" sets a to "b=c".
    if (equals == std::string::npos || equals == 0) return kBadSettingsText;
    loaded.emplace_back(String16(line.substr(0, equals).c_str()),
                        String16(line.substr(equals + 1).c_str()));
  }
  // Entries apply only after every line passed, so a bad line leaves the store unchanged; a key
  // repeated in the file keeps its last value.
  for (auto& [key, value] : loaded) settings_[std::move(key)] = std::move(value);
  return kOk;
}

}  // namespace tulkan
