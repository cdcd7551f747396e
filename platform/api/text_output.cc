/*
 * Streams text to a file descriptor either directly or through a 16 KiB buffer, optionally
 * flushing another stream before each write so that the two interleave in call order. The first
 * failed write is kept in error_ and stops every later write. aerr is set to flush aout first, and
 * every insertion operator ends in writeText.
 */
#include "platform/api/text_output.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

#include "platform/api/string8.h"

namespace tulkan {
namespace {

constexpr size_t kBufferSize = 16384;

}  // namespace

FileTextOutput::FileTextOutput(int fd, bool buffered, FileTextOutput* flushFirst)
    : fd_(fd), buffered_(buffered), flushFirst_(flushFirst) {
  if (buffered_) buffer_.reserve(kBufferSize);
}

FileTextOutput::~FileTextOutput() { flush(); }

void FileTextOutput::writeText(const char* bytes, size_t length) {
  // This flush happens even before an unbuffered write, which keeps aout's earlier text ahead of
  // aerr's.
  if (flushFirst_ != nullptr) flushFirst_->flush();
  if (!buffered_) {
    writeOut(bytes, length);
    return;
  }
  // With 16000 bytes held, a 500-byte piece would pass the limit, so the buffer goes out first and
  // the piece is buffered afterwards.
  if (buffer_.size() + length > kBufferSize) flush();
  // A piece of 16384 bytes or more skips the buffer. The flush above has already sent what came
  // before it, so the order is kept.
  if (length >= kBufferSize) {
    writeOut(bytes, length);
  } else {
    buffer_.append(bytes, length);
  }
}

void FileTextOutput::flush() {
  writeOut(buffer_.data(), buffer_.size());
  buffer_.clear();
}

void FileTextOutput::writeOut(const char* bytes, size_t length) {
  // Loops over partial writes. Once error_ is set, nothing more is written.
  while (length > 0 && error_ == 0) {
    const ssize_t written = ::write(fd_, bytes, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // The reader is gone or the disk is full: the text is lost, and so is what would follow it.
      error_ = written < 0 ? errno : EIO;
      return;
    }
    bytes += written;
    length -= static_cast<size_t>(written);
  }
}

// Never destroyed, so that they work until the very end of the process.
FileTextOutput& aout = *new FileTextOutput(STDOUT_FILENO, true);
FileTextOutput& aerr = *new FileTextOutput(STDERR_FILENO, false, &aout);

Status flushStandardOutput() {
  aout.flush();
  if (aout.error() == 0) return Status();
  // The kept error goes back into errno so that fromErrno maps it, for example EPIPE to kDeadPeer.
  errno = aout.error();
  return Status::fromErrno("cannot write to standard output");
}

TextOutput& operator<<(TextOutput& out, const char* text) {
  out.writeText(text, std::strlen(text));
  return out;
}

TextOutput& operator<<(TextOutput& out, const String8& text) { return out << text.c_str(); }

TextOutput& operator<<(TextOutput& out, unsigned int value) {
  // Digits are filled from the end backward. A 32-bit value needs at most 10 of them, and the
  // do-while makes 0 print as "0".
  char digits[16];
  char* end = digits + sizeof digits;
  char* start = end;
  do {
    *--start = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  out.writeText(start, static_cast<size_t>(end - start));
  return out;
}

TextOutput& operator<<(TextOutput& out, EndOfLine) {
  out.writeText("\n", 1);
  return out;
}

}  // namespace tulkan
