#include "console/event_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace brantis {

namespace {

constexpr uint32_t QueuedBit = 0x1;

}  // namespace

EventStream::~EventStream() { stop(); }

bool EventStream::ensureThread() {
  if (thread_.isRunning()) {
    return true;
  }
  return isValid() && thread_.start(threadEntry, this);
}

bool EventStream::addSink(EventSinkFunction function, void* context) {
  const uint32_t count = sinkCount_.load(std::memory_order_acquire);
  if (count == MaxSinks || stopped_.load() || !ensureThread()) {
    return false;
  }
  sinks_[count] = Sink{function, context};
  // Published after the entry is written: the writer reads the count, then the entries below it.
  sinkCount_.store(count + 1, std::memory_order_release);
  return true;
}

bool EventStream::addFile(int descriptor, bool owned, const char* name) {
  if (descriptor_ >= 0) {
    return false;
  }
  descriptor_ = descriptor;
  ownsDescriptor_ = owned;
  fileName_ = name;
  if (!addSink(fileSink, this)) {
    descriptor_ = -1;
    return false;
  }
  return true;
}

void EventStream::emit(nlohmann::json&& event) {
  if (!wanted()) {
    return;
  }
  // Moving a json neither allocates nor throws; the node itself is checked.
  Node* node = new (std::nothrow) Node{nullptr, std::move(event)};
  if (node == nullptr) {
    dropped_.fetch_add(1);
    return;
  }
  {
    // The queue's lock: the emitting thread appends; the writer thread takes the queue whole.
    CriticalSectionHold hold(queueLock_);
    if (queued_ < QueueLimit && !stopped_.load()) {
      if (tail_ == nullptr) {
        head_ = node;
      } else {
        tail_->next = node;
      }
      tail_ = node;
      ++queued_;
      node = nullptr;
    }
  }
  if (node != nullptr) {
    dropped_.fetch_add(1);
    overflowed_.store(true);
    delete node;
    return;
  }
  signal(QueuedBit);
}

void EventStream::stop() {
  {
    // The queue's lock: no emitting thread appends once the stop is set under it.
    CriticalSectionHold hold(queueLock_);
    stopped_.store(true);
  }
  thread_.stop([this] { signal(StopBit); });
  drain();
  // Nothing is left when the thread ran; without one, what was queued is dropped.
  for (Node* node = takeAll(); node != nullptr;) {
    Node* next = node->next;
    delete node;
    node = next;
  }
  if (ownsDescriptor_ && descriptor_ >= 0) {
    close(descriptor_);
    descriptor_ = -1;
  }
}

EventStream::Node* EventStream::takeAll() {
  // The queue's lock: the writer (or the stop) takes everything emitters appended so far.
  CriticalSectionHold hold(queueLock_);
  Node* taken = head_;
  head_ = nullptr;
  tail_ = nullptr;
  queued_ = 0;
  return taken;
}

void EventStream::threadEntry(void* owner) {
  auto* stream = static_cast<EventStream*>(owner);
  stream->thread_.waitUntilStarted(0);
  stream->writeLoop();
  stream->thread_.markFinished();
}

void EventStream::writeLoop() {
  for (;;) {
    const uint32_t bits = wait(InfiniteWait);
    for (Node* node = takeAll(); node != nullptr;) {
      Node* next = node->next;
      deliver(node->event);
      delete node;
      node = next;
    }
    if (overflowed_.load() && !overflowReported_) {
      overflowReported_ = true;
      fprintf(stderr,
              "brantis-server: events were dropped: more than %u waited to be written (a sink that "
              "does not keep up)\n",
              QueueLimit);
      fflush(stderr);
    }
    // The stop comes after the last event was handed over, so every one of them was delivered.
    if (isStopRequest(bits)) {
      return;
    }
  }
}

void EventStream::deliver(const nlohmann::json& event) {
  const uint32_t count = sinkCount_.load(std::memory_order_acquire);
  for (uint32_t index = 0; index < count; ++index) {
    // A sink's failure costs it this event and keeps the writer thread, and the server, going.
    try {
      sinks_[index].function(sinks_[index].context, event);
    } catch (const std::exception&) {
      dropped_.fetch_add(1);
    }
  }
}

void EventStream::fileSink(void* context, const nlohmann::json& event) {
  static_cast<EventStream*>(context)->writeLine(event);
}

void EventStream::writeLine(const nlohmann::json& event) {
  if (fileFailed_) {
    return;
  }
  std::string line;
  try {
    line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line.push_back('\n');
  } catch (const std::bad_alloc&) {
    dropped_.fetch_add(1);
    return;
  }
  const char* next = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(descriptor_, next, left);
    if (written > 0) {
      next += written;
      left -= static_cast<size_t>(written);
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor made non-blocking elsewhere: the writer thread waits, no server thread does.
      pollfd entry{descriptor_, POLLOUT, 0};
      ::poll(&entry, 1, -1);
    } else if (written == 0 || errno != EINTR) {
      giveUpFile(written == 0 ? EIO : errno);
      return;
    }
  }
}

void EventStream::giveUpFile(int error) {
  fileFailed_ = true;
  fprintf(stderr,
          "brantis-server: the events cannot be written to %s (%s); no more events are written there\n",
          fileName_, strerror(error));
  fflush(stderr);
  if (ownsDescriptor_) {
    close(descriptor_);
    descriptor_ = -1;
  }
}

int openEventsFile(EventStream& stream, const char* path) {
  const bool standardOutput = std::strcmp(path, "-") == 0;
  const int descriptor =
      standardOutput ? STDOUT_FILENO : open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
  if (descriptor < 0) {
    fprintf(stderr, "brantis-server: the events file %s cannot be opened: %s\n", path, strerror(errno));
    return ExitEventsFileUnusable;
  }
  if (!stream.addFile(descriptor, !standardOutput, standardOutput ? "standard output" : path)) {
    if (!standardOutput) {
      close(descriptor);
    }
    fputs(
        "brantis-server: the events' writer thread could not be started; check the process limits (ulimit "
        "-u)\n",
        stderr);
    return ExitEventsNoThread;
  }
  return 0;
}

}  // namespace brantis
