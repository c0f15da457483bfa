#include "platform/event.h"

#include <ctime>

namespace brantis {

namespace {

timespec deadlineAfter(uint32_t timeoutMs) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1'000'000L;
  if (deadline.tv_nsec >= 1'000'000'000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1'000'000'000L;
  }
  return deadline;
}

}  // namespace

Event::~Event() {
  if (created_) {
    pthread_cond_destroy(&condition_);
    pthread_mutex_destroy(&mutex_);
  }
}

bool Event::create() {
  if (created_) {
    return true;
  }
  if (pthread_mutex_init(&mutex_, nullptr) != 0) {
    return false;
  }
  pthread_condattr_t attributes;
  bool made = pthread_condattr_init(&attributes) == 0;
  if (made) {
    made = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
           pthread_cond_init(&condition_, &attributes) == 0;
    pthread_condattr_destroy(&attributes);
  }
  if (!made) {
    pthread_mutex_destroy(&mutex_);
    return false;
  }
  signalled_ = false;
  created_ = true;
  return true;
}

void Event::set() {
  if (!created_) {
    return;
  }
  pthread_mutex_lock(&mutex_);
  signalled_ = true;
  pthread_cond_broadcast(&condition_);
  pthread_mutex_unlock(&mutex_);
}

void Event::reset() {
  if (!created_) {
    return;
  }
  pthread_mutex_lock(&mutex_);
  signalled_ = false;
  pthread_mutex_unlock(&mutex_);
}

bool Event::wait(uint32_t timeoutMs) {
  if (!created_) {
    return false;
  }
  const bool limited = timeoutMs != InfiniteWait;
  const timespec deadline = limited ? deadlineAfter(timeoutMs) : timespec{};
  pthread_mutex_lock(&mutex_);
  // Woken threads look again: the condition may wake without a set, and a reset may have
  // come first. A time-out of 0 only looks: a timed wait on a deadline already passed would
  // still sleep on the system's timer.
  while (!signalled_ && timeoutMs != 0) {
    const int result = limited ? pthread_cond_timedwait(&condition_, &mutex_, &deadline)
                               : pthread_cond_wait(&condition_, &mutex_);
    if (result != 0) {
      break;
    }
  }
  const bool signalled = signalled_;
  pthread_mutex_unlock(&mutex_);
  return signalled;
}

}  // namespace brantis
