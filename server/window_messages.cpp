/*
 * Holds one process-wide sink with its context and calls it directly on the posting thread.
 */
#include "server/window_messages.h"

#include "server/installed_sink.h"

namespace brantis {

namespace {

InstalledSink<WindowMessageSink> installed;

}  // namespace

void installWindowMessageSink(WindowMessageSink sink, void* context) { installed.install(sink, context); }

void postWindowMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  void* context = nullptr;
  // Sink and context come from one load, and the local copy is both tested and called.
  const WindowMessageSink sink = installed.load(&context);
  if (sink != nullptr) {
    sink(context, message, wParam, lParam);
  }
}

}  // namespace brantis
