// Standard output of the headless server: every log line and every reply is handed to a
// queue and written by the writer's own thread, one whole block per write, so that a slow or
// stalled reader of the output never holds up a server thread and lines never interleave.
// When the output is the journal's stream, every line carries its priority and log lines
// lose their time stamp (console/journal_stream.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "console/worker_thread.h"
#include "platform/critical_section.h"
#include "server/log.h"

namespace brantis {

class OutputWriter {
 public:
  OutputWriter() = default;
  ~OutputWriter();

  // Starts the writer thread on the descriptor (not owned), in the journal's form when the
  // descriptor is the stream JOURNAL_STREAM names. False when it could not start.
  bool start(int descriptor);
  // The same with the form given: journal true writes priorities and no log time stamps.
  bool start(int descriptor, bool journal);
  // Writes what is still queued, then ends the thread. Text queued later is dropped.
  void stop();

  // Queues a copy of the bytes (UTF-8, normally one or more whole lines). False when memory
  // ran out or the writer is stopped; the text is then dropped.
  bool write(const char* bytes, size_t length);
  // Queues the UTF-16 text as UTF-8.
  bool writeWide(const char16_t* text);
  // Queues a finished log line (console/journal_stream.h gives its form in the journal).
  bool writeLogLine(const char16_t* line, LogLevel level);

  // Blocks dropped because memory ran out or the output failed.
  uint64_t droppedCount() const { return dropped_.load(); }

 private:
  struct Block {
    Block* next;
    size_t length;
    char bytes[1];
  };

  static void threadEntry(void* owner);
  void writeLoop();
  Block* takeAll() EXCLUDES(queueLock_);
  void writeBlock(const Block& block);
  bool enqueue(Block* block) EXCLUDES(queueLock_);
  bool queueText(const char16_t* text, LogLevel level);
  bool queueBytes(const char* bytes, size_t length, LogLevel level);
  Block* newBlock(size_t length);

  // Guards the queue; taken by every producer and by the writer thread, nothing else inside.
  CriticalSection queueLock_;
  Block* head_ GUARDED_BY(queueLock_) = nullptr;
  Block* tail_ GUARDED_BY(queueLock_) = nullptr;
  bool accepting_ GUARDED_BY(queueLock_) = false;

  int descriptor_ = -1;
  bool journal_ = false;       // set before the thread starts
  bool outputFailed_ = false;  // writer thread only
  std::atomic<uint64_t> dropped_{0};
  WorkerThread worker_;
};

}  // namespace brantis
