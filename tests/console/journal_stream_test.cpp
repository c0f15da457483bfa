/*
 * Checks the journal form of the output from its parts up to the whole: whether a descriptor is
 * the stream that a device and inode text names, how a line loses its time stamp, and how each
 * line gets its priority prefix. The last test sends log lines and a plain reply through an
 * OutputWriter into a pipe, once in the journal's form and once in the log's own. There the writer
 * has to be stopped before the write end is closed, and the pipe is read last, since reading ends
 * at the end of the file.
 */
#include "console/journal_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "console/output_writer.h"
#include "platform/memory.h"

namespace brantis {
namespace {

// A pipe the writer writes into; everything it wrote is read once the write end is closed.
struct Pipe {
  int ends[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe(ends), 0); }
  ~Pipe() {
    closeWrite();
    close(ends[0]);
  }
  void closeWrite() {
    if (ends[1] >= 0) {
      close(ends[1]);
      // The -1 makes a second call harmless, so the destructor may run after a test has already
      // closed this end.
      ends[1] = -1;
    }
  }
  std::string readAll() {
    std::string text;
    char chunk[4096];
    // Both bounds keep a failing test from hanging: at most 1000 reads, and 5 seconds of waiting
    // for each. A write end left open ends in the time-out and a reported failure, with the text
    // read so far returned.
    for (int reads = 0; reads < 1000; ++reads) {
      pollfd entry{ends[0], POLLIN, 0};
      if (poll(&entry, 1, 5000) != 1) {
        ADD_FAILURE() << "the output did not end";
        return text;
      }
      const ssize_t received = read(ends[0], chunk, sizeof chunk);
      if (received <= 0) {
        return text;
      }
      text.append(chunk, static_cast<size_t>(received));
    }
    return text;
  }
};

// Gives the descriptor's device and inode as decimal numbers joined by a colon, the form
// isJournalStream compares with. Device 12 and inode 345 give "12:345".
std::string streamOf(int descriptor) {
  struct stat status {};
  EXPECT_EQ(fstat(descriptor, &status), 0);
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

TEST(JournalStream, OnlyTheDeviceAndInodeOfTheDescriptorItselfCount) {
  Pipe journal;
  Pipe elsewhere;
  const std::string own = streamOf(journal.ends[1]);
  struct stat status {};
  ASSERT_EQ(fstat(journal.ends[1], &status), 0);
  // Same device, next inode: a comparison of the device alone would wrongly accept this value.
  const std::string otherInode = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino + 1);
  struct Case {
    std::string value;
    bool journal;
  };
  // The text has to match as a whole. If the pipe's own value were "12:345", then "12", ":345",
  // "12:345x", " 12:345" and "12:345:5" would all be refused, as is a number too large for 64
  // bits.
  const Case cases[] = {
      {own, true},
      // Inherited from a parent whose output was the journal, while this one's went elsewhere.
      {streamOf(elsewhere.ends[1]), false},
      {otherInode, false},
      {"", false},
      {":", false},
      {own + "x", false},
      {"x" + own, false},
      {own.substr(0, own.find(':')), false},
      {own.substr(own.find(':')), false},
      {"-1:" + own.substr(own.find(':') + 1), false},
      {" " + own, false},
      {own + ":5", false},
      {"99999999999999999999999:1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isJournalStream(journal.ends[1], c.value.c_str()), c.journal) << "'" << c.value << "'";
  }
  // A null value and an invalid descriptor both answer false, so neither needs a check beforehand.
  EXPECT_FALSE(isJournalStream(journal.ends[1], nullptr));
  EXPECT_FALSE(isJournalStream(-1, own.c_str()));
}

TEST(JournalStream, TheTimeStampAloneIsLeftOut) {
  struct Case {
    const char16_t* line;
    const char16_t* rest;
  };
  // Only the first bracket pair, with the space behind it, is taken off, and only if it closes on
  // the same line. A second bracket is part of the message, and a line without a stamp comes back
  // unchanged.
  const Case cases[] = {
      {u"[01/02/2027 10:26:15 AM] Server Started.\n", u"Server Started.\n"},
      {u"[01/02/2027 10:26:15 AM] 192.0.2.5/51000: Client ready.\n", u"192.0.2.5/51000: Client ready.\n"},
      {u"[01/02/2027 10:26:15 AM] [x] stays\n", u"[x] stays\n"},
      {u"no stamp\n", u"no stamp\n"},
      {u"[never closed\n", u"[never closed\n"},
      {u"[closed on the next line\n] x", u"[closed on the next line\n] x"},
      {u"", u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::u16string(withoutTimeStamp(c.line)), std::u16string(c.rest));
  }
}

TEST(JournalStream, EveryLineStartsWithThePriorityOfItsLevel) {
  struct Case {
    std::string text;
    LogLevel level;
    std::string prefixed;
  };
  // The digits are the syslog severities: 3 for errors, 4 for warnings, 6 for information. A block
  // of several lines gets the prefix on each line, even an empty one, so "\n\n" becomes two
  // prefixed lines, while an empty text gets none.
  const Case cases[] = {
      {"Abort: no image\n", LogLevel::Error, "<3>Abort: no image\n"},
      {"Warning: w\n", LogLevel::Warning, "<4>Warning: w\n"},
      {"Server Started.\n", LogLevel::Info, "<6>Server Started.\n"},
      {"IP  Status\n-  Ready\n1 client\n", LogLevel::Info, "<6>IP  Status\n<6>-  Ready\n<6>1 client\n"},
      {"unended", LogLevel::Error, "<3>unended"},
      {"\n\n", LogLevel::Warning, "<4>\n<4>\n"},
      {"", LogLevel::Info, ""},
  };
  for (const Case& c : cases) {
    size_t length = 0;
    // The returned length leaves out the terminating zero, which is checked separately; the caller
    // owns the buffer and frees it with release.
    char* out = newPrefixedLines(c.text.data(), c.text.size(), c.level, &length);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out, length), c.prefixed);
    EXPECT_EQ(out[length], 0);
    release(out);
  }
}

// What a session writes reaches the output in the journal's form, or in the log's own.
TEST(JournalStream, TheWriterGivesLogLinesAndRepliesTheirForm) {
  struct Case {
    bool journal;
    std::string expected;
  };
  const Case cases[] = {
      {true, "<6>Server Started.\n<3>Abort: gone\n<4>10.0.0.1/5: Warning\n<6>a\n<6>b\n"},
      {false,
       "[01/02/2027 10:26:15 AM] Server Started.\n[01/02/2027 10:26:15 AM] Abort: gone\n"
       "[01/02/2027 10:26:15 AM] 10.0.0.1/5: Warning\na\nb\n"},
  };
  for (const Case& c : cases) {
    Pipe output;
    OutputWriter writer;
    ASSERT_TRUE(writer.start(output.ends[1], c.journal));
    writer.writeLogLine(u"[01/02/2027 10:26:15 AM] Server Started.\n", LogLevel::Info);
    writer.writeLogLine(u"[01/02/2027 10:26:15 AM] Abort: gone\n", LogLevel::Error);
    writer.writeLogLine(u"[01/02/2027 10:26:15 AM] 10.0.0.1/5: Warning\n", LogLevel::Warning);
    // A reply carries no level of its own: in the journal's form both of its lines get <6>,
    // otherwise the bytes pass unchanged.
    writer.write("a\nb\n", 4);
    writer.stop();
    output.closeWrite();
    EXPECT_EQ(output.readAll(), c.expected) << c.journal;
  }
}

}  // namespace
}  // namespace brantis
