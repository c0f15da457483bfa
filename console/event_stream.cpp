#include "console/event_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "platform/clock.h"

namespace brantis {

namespace {

constexpr uint32_t QueuedBit = 0x1;
// How often a writer waiting for a full file looks whether the stop gave the file up.
constexpr int FullFileLookMilliseconds = 100;

}  // namespace

EventStream::~EventStream() { stop(); }

bool EventStream::ensureThread() {
  if (worker_.isRunning()) {
    return true;
  }
  return worker_.start(threadEntry, this);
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

bool EventStream::addFile(int descriptor, bool owned, const char* name, FileReopenFunction reopen,
                          void* reopenContext) {
  if (descriptor_ >= 0) {
    return false;
  }
  struct stat status {};
  descriptor_ = descriptor;
  ownsDescriptor_ = owned;
  fileName_ = name;
  reopen_ = reopen;
  reopenContext_ = reopenContext;
  fileIsSocket_ = fstat(descriptor, &status) == 0 && S_ISSOCK(status.st_mode);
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
  worker_.signal(QueuedBit);
}

void EventStream::stop() {
  {
    // The queue's lock: no emitting thread appends once the stop is set under it.
    CriticalSectionHold hold(queueLock_);
    stopped_.store(true);
  }
  worker_.signal(WorkerThread::StopBit);
  for (uint32_t waited = 0; waited < exitWaitMilliseconds && worker_.isRunning(); waited += 10) {
    sleepMilliseconds(10);
  }
  abandonFile_.store(true);
  worker_.stop();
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

void EventStream::threadEntry(void* owner) { static_cast<EventStream*>(owner)->writeLoop(); }

void EventStream::writeLoop() {
  for (;;) {
    const uint32_t bits = worker_.wait();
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
    if ((bits & WorkerThread::StopBit) != 0) {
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

void EventStream::takeReopenedFile() {
  const int reopened = reopen_(reopenContext_);
  if (reopened < 0) {
    return;
  }
  if (ownsDescriptor_ && descriptor_ >= 0) {
    close(descriptor_);
  }
  struct stat status {};
  descriptor_ = reopened;
  ownsDescriptor_ = true;
  fileFailed_ = false;
  fileIsSocket_ = fstat(reopened, &status) == 0 && S_ISSOCK(status.st_mode);
}

void EventStream::writeLine(const nlohmann::json& event) {
  if (reopen_ != nullptr && !abandonFile_.load()) {
    takeReopenedFile();
  }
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
    if (abandonFile_.load()) {
      char reason[128];
      snprintf(reason, sizeof reason, "its reader did not take them within %u s of the exit",
               exitWaitMilliseconds / 1000);
      giveUpFile(reason);
      return;
    }
    const ssize_t written = writeSome(next, left);
    if (written > 0) {
      next += written;
      left -= static_cast<size_t>(written);
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The reader has not taken what was written: the writer thread waits, no server thread
      // does, and it looks now and then whether the stop gave the file up.
      pollfd entry{descriptor_, POLLOUT, 0};
      ::poll(&entry, 1, FullFileLookMilliseconds);
    } else if (written == 0 || errno != EINTR) {
      giveUpFile(strerror(written == 0 ? EIO : errno));
      return;
    }
  }
}

ssize_t EventStream::writeSome(const char* bytes, size_t count) {
  if (fileIsSocket_) {
    return ::send(descriptor_, bytes, count, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  return ::write(descriptor_, bytes, count);
}

void EventStream::giveUpFile(const char* reason) {
  fileFailed_ = true;
  fprintf(stderr,
          "brantis-server: the events cannot be written to %s (%s); no more events are written there\n",
          fileName_, reason);
  fflush(stderr);
  if (ownsDescriptor_) {
    close(descriptor_);
    descriptor_ = -1;
  }
}

}  // namespace brantis
