/*
 * Takes text from callers, copies it into heap blocks of UTF-8 and has one worker thread write
 * them to a descriptor in queue order. UTF-16 text goes through queueText for conversion; all text
 * goes through queueBytes, which adds the journal's line prefixes when journal_ is set, and
 * enqueue then links the block and signals the worker. The worker takes the whole list at once, so
 * the lock is not held during a write. start() must come first: until then accepting_ is false and
 * blocks are dropped and counted.
 */
#include "console/output_writer.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "console/journal_stream.h"
#include "platform/memory.h"
#include "support/utf8_codec.h"

namespace brantis {

namespace {

constexpr uint32_t QueuedBit = 0x1;

}  // namespace

OutputWriter::~OutputWriter() { stop(); }

bool OutputWriter::start(int descriptor) {
  return start(descriptor, isJournalStream(descriptor, getenv("JOURNAL_STREAM")));
}

bool OutputWriter::start(int descriptor, bool journal) {
  descriptor_ = descriptor;
  journal_ = journal;
  {
    // Accepting begins before the thread does and is taken back if the thread fails to start; what
    // was queued in between then stays in the list until stop() releases it unwritten.
    CriticalSectionHold hold(queueLock_);
    accepting_ = true;
  }
  if (!worker_.start(threadEntry, this)) {
    CriticalSectionHold hold(queueLock_);
    accepting_ = false;
    return false;
  }
  return true;
}

void OutputWriter::stop() {
  {
    // Refusing new blocks comes first: one accepted after the worker's last takeAll would be
    // released below without being written.
    CriticalSectionHold hold(queueLock_);
    accepting_ = false;
  }
  worker_.stop();
  // Nothing is left when the thread ran; without a thread, what was queued goes unwritten.
  for (Block* block = takeAll(); block != nullptr;) {
    Block* next = block->next;
    release(block);
    block = next;
  }
}

OutputWriter::Block* OutputWriter::newBlock(size_t length) {
  // bytes is declared with one element and runs on past the struct's end, so the size is its
  // offset plus the text and a zero byte. block->length leaves that zero out.
  auto* block = static_cast<Block*>(allocate(offsetof(Block, bytes) + length + 1));
  if (block == nullptr) {
    dropped_.fetch_add(1);
    return nullptr;
  }
  block->next = nullptr;
  block->length = length;
  block->bytes[length] = 0;
  return block;
}

bool OutputWriter::write(const char* bytes, size_t length) {
  return queueBytes(bytes, length, LogLevel::Info);
}

bool OutputWriter::writeWide(const char16_t* text) { return queueText(text, LogLevel::Info); }

bool OutputWriter::writeLogLine(const char16_t* line, LogLevel level) {
  return queueText(journal_ ? withoutTimeStamp(line) : line, level);
}

bool OutputWriter::queueText(const char16_t* text, LogLevel level) {
  const int32_t needed = utf8LengthOfUtf16(text, -1);  // the terminator included
  if (needed <= 0) {
    return false;
  }
  auto* bytes = static_cast<char*>(allocate(static_cast<size_t>(needed)));
  if (bytes == nullptr) {
    dropped_.fetch_add(1);
    return false;
  }
  const int32_t written = encodeUtf8(bytes, needed, text, -1);
  // The terminator is counted in written but not queued: "ok" makes 3 bytes and queues 2. The test
  // keeps a result of 0 from wrapping to a huge size_t.
  const bool queued = queueBytes(bytes, written > 0 ? static_cast<size_t>(written) - 1 : 0, level);
  release(bytes);
  return queued;
}

bool OutputWriter::queueBytes(const char* bytes, size_t length, LogLevel level) {
  char* prefixed = nullptr;
  if (journal_) {
    // The prefixed copy replaces both bytes and length, so that the block is sized for the
    // prefixes too.
    prefixed = newPrefixedLines(bytes, length, level, &length);
    if (prefixed == nullptr) {
      dropped_.fetch_add(1);
      return false;
    }
    bytes = prefixed;
  }
  Block* block = newBlock(length);
  if (block != nullptr) {
    std::memcpy(block->bytes, bytes, length);
  }
  release(prefixed);
  return block != nullptr && enqueue(block);
}

bool OutputWriter::enqueue(Block* block) {
  {
    CriticalSectionHold hold(queueLock_);
    if (accepting_) {
      if (tail_ == nullptr) {
        head_ = block;
      } else {
        tail_->next = block;
      }
      tail_ = block;
      // Null marks the block as handed over to the list; one still held after the lock was
      // refused, and is counted and released outside it.
      block = nullptr;
    }
  }
  if (block != nullptr) {
    dropped_.fetch_add(1);
    release(block);
    return false;
  }
  worker_.signal(QueuedBit);
  return true;
}

OutputWriter::Block* OutputWriter::takeAll() {
  CriticalSectionHold hold(queueLock_);
  Block* taken = head_;
  head_ = nullptr;
  tail_ = nullptr;
  return taken;
}

void OutputWriter::threadEntry(void* owner) { static_cast<OutputWriter*>(owner)->writeLoop(); }

void OutputWriter::writeLoop() {
  for (;;) {
    const uint32_t bits = worker_.wait();
    for (Block* block = takeAll(); block != nullptr;) {
      Block* next = block->next;
      writeBlock(*block);
      release(block);
      block = next;
    }
    // The stop comes after the last accepted block was queued, so all of them were written.
    if ((bits & WorkerThread::StopBit) != 0) {
      return;
    }
  }
}

void OutputWriter::writeBlock(const Block& block) {
  if (outputFailed_) {
    dropped_.fetch_add(1);
    return;
  }
  const char* next = block.bytes;
  size_t left = block.length;
  while (left > 0) {
    // A write may take only part: when 60 of 100 bytes go, next moves on by 60 and the remaining
    // 40 follow before another block starts.
    const ssize_t written = ::write(descriptor_, next, left);
    if (written > 0) {
      next += written;
      left -= static_cast<size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor another process made non-blocking: wait here, on the writer's own thread.
      pollfd entry{descriptor_, POLLOUT, 0};
      ::poll(&entry, 1, -1);
      continue;
    }
    // A closed or failing output (the reader went away): everything from here on is dropped,
    // and the server goes on.
    outputFailed_ = true;
    dropped_.fetch_add(1);
    return;
  }
}

}  // namespace brantis
