#include "console/output_writer.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/memory.h"
#include "support/utf8_codec.h"

namespace brantis {

namespace {

constexpr uint32_t QueuedBit = 0x1;

}  // namespace

OutputWriter::~OutputWriter() { stop(); }

bool OutputWriter::start(int descriptor) {
  descriptor_ = descriptor;
  {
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

bool OutputWriter::write(const char* bytes, size_t length) {
  auto* block = static_cast<Block*>(allocate(offsetof(Block, bytes) + length + 1));
  if (block == nullptr) {
    dropped_.fetch_add(1);
    return false;
  }
  block->next = nullptr;
  block->length = length;
  std::memcpy(block->bytes, bytes, length);
  block->bytes[length] = 0;
  return enqueue(block);
}

bool OutputWriter::writeWide(const char16_t* text) {
  const int32_t needed = utf8LengthOfUtf16(text, -1);  // the terminator included
  if (needed <= 0) {
    return false;
  }
  auto* block = static_cast<Block*>(allocate(offsetof(Block, bytes) + static_cast<size_t>(needed)));
  if (block == nullptr) {
    dropped_.fetch_add(1);
    return false;
  }
  const int32_t written = encodeUtf8(block->bytes, needed, text, -1);
  block->next = nullptr;
  block->length = written > 0 ? static_cast<size_t>(written) - 1 : 0;
  block->bytes[block->length] = 0;
  return enqueue(block);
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
