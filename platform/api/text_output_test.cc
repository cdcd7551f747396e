/*
 * Tests the insertions on an in-memory stream, then FileTextOutput on a non-blocking pipe: holding
 * text until flush or destruction, the flush-first order between two streams, writes forced by a
 * full buffer or an oversized piece, and failure on a pipe whose reader is closed.
 */
#include "platform/api/text_output.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "platform/api/string8.h"
#include "platform/api/unique_fd.h"

namespace tulkan {
namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe makePipe() {
  int fds[2];
  // O_NONBLOCK makes drain's reads return at once on an empty pipe instead of blocking.
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Everything the pipe holds now, without waiting.
std::string drain(int fd) {
  std::string text;
  char chunk[4096];
  ssize_t got;
  while ((got = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(got));
  return text;
}

TEST(TextOutputTest, InsertsTextNumbersAndLineEnds) {
  const struct {
    unsigned int value;
    const char* text;
  } numbers[] = {{0, "0"}, {7, "7"}, {10, "10"}, {4294967295u, "4294967295"}};
  for (const auto& n : numbers) {
    StringTextOutput out;
    out << n.value;
    EXPECT_EQ(out.text(), n.text);
  }

  StringTextOutput out;
  String8 word("two");
  word.append("!");
  out << "one " << word << " " << 3u << endl << "end" << endl;
  EXPECT_EQ(out.text(), "one two! 3\nend\n");
}

TEST(TextOutputTest, BufferedStreamWritesOnFlush) {
  Pipe pipe = makePipe();
  {
    FileTextOutput out(pipe.write.get(), true);
    out << "held " << 42u << endl;
    EXPECT_EQ(drain(pipe.read.get()), "");
    out.flush();
    EXPECT_EQ(drain(pipe.read.get()), "held 42\n");
    out << "at the end";
    EXPECT_EQ(drain(pipe.read.get()), "");
  }
  // The stream's end flushes what it still held.
  EXPECT_EQ(drain(pipe.read.get()), "at the end");
}

TEST(TextOutputTest, UnbufferedStreamWritesAtOnceAfterTheOneItFlushesFirst) {
  Pipe pipe = makePipe();
  FileTextOutput buffered(pipe.write.get(), true);
  FileTextOutput unbuffered(pipe.write.get(), false, &buffered);
  buffered << "first ";
  unbuffered << "second ";
  buffered << "third ";
  // "third " stays in the buffered stream until the unbuffered one writes again and flushes it
  // first.
  EXPECT_EQ(drain(pipe.read.get()), "first second ");
  unbuffered << "fourth";
  EXPECT_EQ(drain(pipe.read.get()), "third fourth");
}

TEST(TextOutputTest, BufferedStreamWritesWhenTheBufferFills) {
  Pipe pipe = makePipe();  // holds 64 KiB without a reader
  FileTextOutput out(pipe.write.get(), true);
  const std::string line(999, 'y');
  const std::string big(20000, 'z');
  std::string all;
  // Each pass writes 999 bytes and then "\n". After 16 lines the buffer holds 16000 bytes; the
  // 17th line would make 16999, above 16384, so exactly 16000 bytes reach the pipe and the
  // remaining 4000 stay buffered.
  for (int i = 0; i < 20; ++i) {
    out << line.c_str() << endl;
    all += line + "\n";
  }
  std::string text = drain(pipe.read.get());
  EXPECT_GE(text.size(), 10000u);
  EXPECT_LT(text.size(), all.size());
  // The 4000 held bytes plus 20000 pass the limit, so they are flushed first. The 20000-byte piece
  // then goes straight out, and "!" is buffered.
  out << big.c_str() << "!";  // larger than the buffer: goes straight out, in order
  all += big + "!";
  out.flush();
  text += drain(pipe.read.get());
  EXPECT_EQ(text, all);
}

TEST(TextOutputTest, WritingToAClosedPipeIsDropped) {
  Pipe pipe = makePipe();
  // With the read end closed, every write fails with EPIPE.
  pipe.read.reset();
  // Ignoring SIGPIPE turns the fatal signal into a failed write that reports EPIPE.
  sighandler_t previous = ::signal(SIGPIPE, SIG_IGN);
  {
    FileTextOutput buffered(pipe.write.get(), true);
    FileTextOutput unbuffered(pipe.write.get(), false, &buffered);
    buffered << "lost";
    unbuffered << "also lost" << endl;
    buffered.flush();
    EXPECT_EQ(buffered.error(), EPIPE);
  }
  // errno is read here, before signal() runs and could change it. It still holds EPIPE from the
  // last failed write.
  const int error = errno;
  ::signal(SIGPIPE, previous);
  // The writes were made and failed; the process goes on.
  EXPECT_EQ(error, EPIPE);
}

}  // namespace
}  // namespace tulkan
