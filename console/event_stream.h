// The headless server's JSON events on their way out. Server threads hand each event over
// and return at once; the stream's own writer thread gives it, in the order handed over, to
// every sink: the events file (one line per event) and any callbacks, such as the service
// manager's notifier. Without a sink nothing is built and no thread runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "console/worker_thread.h"
#include "platform/critical_section.h"

namespace brantis {

// The exit statuses of opening the events file: it cannot be opened; the writer thread could
// not be started.
constexpr int ExitEventsFileUnusable = 66;
constexpr int ExitEventsNoThread = 71;

// Called on the stream's writer thread for every event, one call at a time; it must not wait
// for long (every later event waits for it) and must not keep the reference.
using EventSinkFunction = void (*)(void* context, const nlohmann::json& event);

// Asked on the stream's writer thread before each event the file sink writes: a descriptor of
// the file opened anew (a log rotation renamed it), which replaces the old one and revives a
// file given up, or -1 to go on as before. It must not wait.
using FileReopenFunction = int (*)(void* context);

class EventStream {
 public:
  static constexpr uint32_t MaxSinks = 4;
  // Events waiting for the writer beyond this are dropped (a reader that stopped reading must
  // not make the server grow without bound); the count is reported once.
  static constexpr uint32_t QueueLimit = 65536;
  // How long the stop waits for the writer to hand the last events to the file; a reader that
  // stopped reading must not hold the exit for ever.
  static constexpr uint32_t ExitWaitMilliseconds = 5000;

  EventStream() = default;
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Sinks are added by one thread, before or while events flow; an event goes to the sinks
  // added before it was handed over. Each starts the writer thread if it is not running yet.
  // False when the sink table is full or the thread could not be started.
  bool addSink(EventSinkFunction function, void* context);
  // Writes every event as one line of JSON to the descriptor; `name` says where in the one
  // error line a failed write gets on standard error, after which the file is given up (the
  // descriptor is closed when owned) and the other sinks go on. A descriptor that is not a
  // socket should be non-blocking: the stop can then give up a file whose reader stopped
  // reading (a socket is written without waiting anyway). With a reopen function the file
  // can be opened anew while events flow; the context lives as long as the stream writes.
  bool addFile(int descriptor, bool owned, const char* name, FileReopenFunction reopen = nullptr,
               void* reopenContext = nullptr);

  // Whether events are wanted: a sink exists and the stream is not stopped. Any thread.
  bool wanted() const { return sinkCount_.load(std::memory_order_acquire) != 0 && !stopped_.load(); }
  // Hands the event over (moved from). Any thread; it waits only for the queue's lock.
  void emit(nlohmann::json&& event);
  // Gives every event handed over so far to the sinks, then ends the writer thread; events
  // handed over later are dropped. When the writer has not finished after exitWaitMilliseconds
  // (the file takes nothing), the file is given up with one line on standard error and the
  // rest goes to the other sinks alone.
  void stop();

  // ExitWaitMilliseconds; the tests set a shorter one, before the first sink is added.
  uint32_t exitWaitMilliseconds = ExitWaitMilliseconds;

  // Events lost because memory ran out or the queue was full.
  uint64_t droppedCount() const { return dropped_.load(); }

 private:
  struct Node {
    Node* next;
    nlohmann::json event;
  };
  struct Sink {
    EventSinkFunction function;
    void* context;
  };

  static void threadEntry(void* owner);
  static void fileSink(void* context, const nlohmann::json& event);
  bool ensureThread();
  void writeLoop();
  Node* takeAll() EXCLUDES(queueLock_);
  void deliver(const nlohmann::json& event);
  void takeReopenedFile();
  void writeLine(const nlohmann::json& event);
  ssize_t writeSome(const char* bytes, size_t count);
  void giveUpFile(const char* reason);

  // Guards the queue (head_, tail_, queued_); taken by every emitting thread and by the
  // writer thread, nothing else is taken inside.
  CriticalSection queueLock_;
  Node* head_ GUARDED_BY(queueLock_) = nullptr;
  Node* tail_ GUARDED_BY(queueLock_) = nullptr;
  uint32_t queued_ GUARDED_BY(queueLock_) = 0;

  Sink sinks_[MaxSinks] = {};
  std::atomic<uint32_t> sinkCount_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<uint64_t> dropped_{0};
  WorkerThread worker_;

  // The file sink's descriptor and name; the writer thread's own once the thread runs.
  int descriptor_ = -1;
  bool ownsDescriptor_ = false;
  const char* fileName_ = "";
  bool fileFailed_ = false;
  bool fileIsSocket_ = false;
  FileReopenFunction reopen_ = nullptr;
  void* reopenContext_ = nullptr;
  // Set by the stop once its wait ran out; the writer gives the file up at its next look.
  std::atomic<bool> abandonFile_{false};
  bool overflowReported_ = false;  // writer thread only
  std::atomic<bool> overflowed_{false};
};

}  // namespace brantis
