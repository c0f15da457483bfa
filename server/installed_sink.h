// A callback and its context installed for the core's threads to call: the log sink and the
// window-message sink, which lead to the front-ends' observers. The server installs one as the
// front-end registers its first observer, before any server thread
// runs and removes it (null) after they stopped, so a caller never pairs a sink with another
// sink's context; the atomics keep the reads of server threads well-defined all the same.
#pragma once

#include <atomic>

namespace brantis {

template <typename Sink>
class InstalledSink {
 public:
  void install(Sink sink, void* context) {
    if (sink == nullptr) {
      sink_.store(nullptr, std::memory_order_release);
      context_.store(nullptr, std::memory_order_release);
      return;
    }
    context_.store(context, std::memory_order_release);
    sink_.store(sink, std::memory_order_release);
  }

  // The installed sink, or null; *context receives its context.
  Sink load(void** context) const {
    const Sink sink = sink_.load(std::memory_order_acquire);
    *context = sink != nullptr ? context_.load(std::memory_order_acquire) : nullptr;
    return sink;
  }

 private:
  std::atomic<Sink> sink_{nullptr};
  std::atomic<void*> context_{nullptr};
};

}  // namespace brantis
