#include "console/worker_thread.h"

#include <exception>

namespace brantis {

bool WorkerThread::start(void (*body)(void* owner), void* owner) {
  stop();
  finished_.store(false);
  try {
    thread_ = std::thread([this, body, owner] {
      body(owner);
      finished_.store(true, std::memory_order_release);
    });
  } catch (const std::exception&) {
    // The system had no thread (or no memory) for it.
    return false;
  }
  return true;
}

void WorkerThread::stop() {
  if (thread_.joinable()) {
    signal(StopBit);
    thread_.join();
  }
  bits_.store(0);
}

void WorkerThread::signal(uint32_t bits) {
  bits_.fetch_or(bits);
  bits_.notify_one();
}

uint32_t WorkerThread::wait() {
  for (;;) {
    const uint32_t bits = bits_.exchange(0);
    if (bits != 0) {
      return bits;
    }
    // Returns once the word is no longer 0 (a signal between the exchange and here included).
    bits_.wait(0);
  }
}

}  // namespace brantis
