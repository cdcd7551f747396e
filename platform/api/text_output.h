#pragma once

// Text streams. Every output goes through writeText; the insertions build on it and return the
// stream so that pieces chain left to right in output order.
//
// aout (standard output) is buffered and flushed when its buffer fills, when aerr is written and
// when flush() is called; the program must flush it before it ends. aerr (standard error) is not
// buffered. The first write that fails (closed pipe, full disk) is kept as error(): the stream
// writes nothing after it, and never ends the process. Writing to a closed pipe raises SIGPIPE; a
// program that must survive it ignores that signal.

#include <cstddef>
#include <string>

#include "platform/api/export.h"
#include "platform/api/status.h"

namespace tulkan {

class String8;

class TULKAN_PLATFORM_EXPORT TextOutput {
 public:
  virtual ~TextOutput() = default;
  /// Writes length bytes from bytes.
  virtual void writeText(const char* bytes, size_t length) = 0;
};

/// A stream onto a file descriptor, buffered or not.
class TULKAN_PLATFORM_EXPORT FileTextOutput : public TextOutput {
 public:
  /// flushFirst, when given, is flushed before every write to this stream.
  FileTextOutput(int fd, bool buffered, FileTextOutput* flushFirst = nullptr);
  ~FileTextOutput() override;
  void writeText(const char* bytes, size_t length) override;
  /// Writes out what the buffer holds.
  void flush();
  /// 0 while everything written has arrived; otherwise the errno of the first write that failed.
  int error() const { return error_; }

 private:
  void writeOut(const char* bytes, size_t length);

  int fd_;
  bool buffered_;
  FileTextOutput* flushFirst_;
  std::string buffer_;
  int error_ = 0;
};

/// A stream that collects what is written, for rendering text in memory.
class TULKAN_PLATFORM_EXPORT StringTextOutput : public TextOutput {
 public:
  void writeText(const char* bytes, size_t length) override { text_.append(bytes, length); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

/// Standard output, buffered.
extern TULKAN_PLATFORM_EXPORT FileTextOutput& aout;
/// Standard error, unbuffered; flushes aout before every write.
extern TULKAN_PLATFORM_EXPORT FileTextOutput& aerr;

/// Writes out aout and says whether everything written to it arrived. Fails as Status::fromErrno()
/// does for the first write that did not, with "cannot write to standard output: TEXT": kDeadPeer
/// when its reader went away (a pipe closed at its other end).
TULKAN_PLATFORM_EXPORT Status flushStandardOutput();

/// The end-of-line insertion: `out << endl` writes the single byte "\n".
struct EndOfLine {};
inline constexpr EndOfLine endl{};

TULKAN_PLATFORM_EXPORT TextOutput& operator<<(TextOutput& out, const char* text);
TULKAN_PLATFORM_EXPORT TextOutput& operator<<(TextOutput& out, const String8& text);
/// The value in unsigned decimal.
TULKAN_PLATFORM_EXPORT TextOutput& operator<<(TextOutput& out, unsigned int value);
TULKAN_PLATFORM_EXPORT TextOutput& operator<<(TextOutput& out, EndOfLine);

}  // namespace tulkan
