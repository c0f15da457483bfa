#include "server/window_messages.h"

#include <atomic>

namespace brantis {

namespace {

// The front-end installs the pair before any server thread runs and removes it after they
// stopped, so a poster never sees a sink with another sink's context; the atomics keep the
// reads of server threads well-defined all the same.
std::atomic<WindowMessageSink> installedSink{nullptr};
std::atomic<void*> installedContext{nullptr};

}  // namespace

void installWindowMessageSink(WindowMessageSink sink, void* context) {
  if (sink == nullptr) {
    installedSink.store(nullptr, std::memory_order_release);
    installedContext.store(nullptr, std::memory_order_release);
    return;
  }
  installedContext.store(context, std::memory_order_release);
  installedSink.store(sink, std::memory_order_release);
}

void postWindowMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  const WindowMessageSink sink = installedSink.load(std::memory_order_acquire);
  if (sink == nullptr) {
    return;
  }
  sink(installedContext.load(std::memory_order_acquire), message, wParam, lParam);
}

}  // namespace brantis
