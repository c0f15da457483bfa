// A worker thread of the headless server's own, such as the output writer's and the event
// stream's: the thread, and a wake-up word into which any thread ORs bits and from which the
// worker takes every pending bit at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace brantis {

class WorkerThread {
 public:
  // The bit that asks the worker to end; the owner gives the other bits their meanings.
  static constexpr uint32_t StopBit = 0x80000000;

  WorkerThread() = default;
  // The owner stops the worker before it goes.
  ~WorkerThread() { stop(); }
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Stops the worker of an earlier start, then runs body(owner) on a new thread; false when no
  // thread could be made. The owner's thread alone starts and stops.
  bool start(void (*body)(void* owner), void* owner);
  // Joins the worker after handing it StopBit, then discards every pending bit.
  void stop();
  // Started, and its body has not returned yet.
  bool isRunning() const { return thread_.joinable() && !finished_.load(std::memory_order_acquire); }

  // ORs the bits into the word and wakes the worker. Any thread.
  void signal(uint32_t bits);
  // The worker's: waits until a bit is pending, then takes and clears them all.
  uint32_t wait();

 private:
  std::thread thread_;
  std::atomic<uint32_t> bits_{0};
  std::atomic<bool> finished_{false};
};

}  // namespace brantis
