/*
 * Drives an OutputWriter against a pipe and checks what arrives at the other end: the order and
 * encoding of blocks, whole lines from several threads, the count of lost blocks, and the refusal
 * of blocks after a stop. Tests that read the pipe stop the writer first, so that what it accepted
 * is written, and then close the write end, without which readAll would not see the end of the
 * output.
 */
#include "console/output_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/memory.h"

namespace brantis {
namespace {

// A pipe whose read end the test drains; the writer writes into the other end.
class OutputPipe {
 public:
  OutputPipe() {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    read_ = ends[0];
    write_ = ends[1];
  }
  ~OutputPipe() {
    closeRead();
    closeWrite();
  }
  int writeEnd() const { return write_; }
  // Closing early is how a test plays a reader that has gone; the -1 keeps the destructor from
  // closing the descriptor again.
  void closeRead() {
    if (read_ >= 0) {
      close(read_);
      read_ = -1;
    }
  }
  void closeWrite() {
    if (write_ >= 0) {
      close(write_);
      write_ = -1;
    }
  }
  // Everything until the write end is closed (bounded by a generous time-out per read).
  std::string readAll() {
    std::string text;
    char chunk[4096];
    for (;;) {
      pollfd entry{read_, POLLIN, 0};
      if (poll(&entry, 1, 5000) != 1) {
        ADD_FAILURE() << "the output did not end";
        return text;
      }
      const ssize_t received = read(read_, chunk, sizeof chunk);
      if (received <= 0) {
        return text;
      }
      text.append(chunk, static_cast<size_t>(received));
    }
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

TEST(OutputWriter, WritesEveryBlockInOrderAsUtf8) {
  OutputPipe output;
  OutputWriter writer;
  ASSERT_TRUE(writer.start(output.writeEnd()));
  EXPECT_TRUE(writer.write("first\n", 6));
  // The UTF-16 text has to arrive as UTF-8: U+00E9 becomes the two bytes C3 A9, and U+20AC the
  // three bytes E2 82 AC.
  EXPECT_TRUE(writer.writeWide(u"caf\u00E9 \u20AC\n"));
  EXPECT_TRUE(writer.writeWide(u"[12/17/2026 11:05:11 AM] Server Started.\n"));
  writer.stop();
  output.closeWrite();
  EXPECT_EQ(output.readAll(), "first\ncaf\xC3\xA9 \xE2\x82\xAC\n[12/17/2026 11:05:11 AM] Server Started.\n");
  EXPECT_EQ(writer.droppedCount(), 0u);
}

TEST(OutputWriter, LinesFromManyThreadsNeverInterleave) {
  OutputPipe output;
  OutputWriter writer;
  ASSERT_TRUE(writer.start(output.writeEnd()));
  constexpr int Threads = 4;
  constexpr int Lines = 200;
  std::string collected;
  // The reader has to run alongside the producers: 800 lines of more than 300 bytes exceed the 64
  // KiB a Linux pipe holds by default, so without it the writes would block.
  std::thread reader([&] { collected = output.readAll(); });
  std::vector<std::thread> producers;
  for (int thread = 0; thread < Threads; ++thread) {
    producers.emplace_back([&writer, thread] {
      for (int index = 0; index < Lines; ++index) {
        // Long lines, so that a torn write would show.
        const std::string line = "thread " + std::to_string(thread) + " line " + std::to_string(index) + " " +
                                 std::string(300, static_cast<char>('a' + thread)) + "\n";
        writer.write(line.data(), line.size());
      }
    });
  }
  for (std::thread& producer : producers) {
    producer.join();
  }
  writer.stop();
  output.closeWrite();
  // collected belongs to the reader thread until this join; the checks below may read it only
  // afterwards.
  reader.join();

  int next[Threads] = {};
  size_t start = 0;
  int total = 0;
  while (start < collected.size()) {
    const size_t end = collected.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = collected.substr(start, end - start);
    int thread = -1;
    int index = -1;
    ASSERT_EQ(sscanf(line.c_str(), "thread %d line %d", &thread, &index), 2) << line;
    ASSERT_TRUE(thread >= 0 && thread < Threads);
    EXPECT_EQ(index, next[thread]++) << "lines of one thread keep their order";
    // Each thread pads with its own letter, so a piece of another thread's line within the last
    // 300 bytes shows even where the start of the line is intact.
    EXPECT_EQ(line.substr(line.size() - 300), std::string(300, static_cast<char>('a' + thread)));
    start = end + 1;
    ++total;
  }
  EXPECT_EQ(total, Threads * Lines);
}

TEST(OutputWriter, AGoneReaderCostsOnlyTheOutput) {
  // By default SIGPIPE would end the whole test process at the first write into a pipe without a
  // reader; ignored, it leaves the write to fail with an error.
  signal(SIGPIPE, SIG_IGN);  // as the program does
  OutputPipe output;
  OutputWriter writer;
  ASSERT_TRUE(writer.start(output.writeEnd()));
  output.closeRead();
  for (int index = 0; index < 10; ++index) {
    // A true result means only that the block was taken, not that it reached the reader: all ten
    // are accepted here and all ten are counted as dropped after the stop.
    EXPECT_TRUE(writer.write("lost\n", 5));
  }
  writer.stop();
  EXPECT_EQ(writer.droppedCount(), 10u);
}

TEST(OutputWriter, NothingIsTakenAfterAStop) {
  OutputPipe output;
  OutputWriter writer;
  ASSERT_TRUE(writer.start(output.writeEnd()));
  writer.write("kept\n", 5);
  writer.stop();
  // The refusal shows in the result, and the pipe then holds just the block written before the
  // stop.
  EXPECT_FALSE(writer.write("late\n", 5));
  output.closeWrite();
  EXPECT_EQ(output.readAll(), "kept\n");
}

}  // namespace
}  // namespace brantis
