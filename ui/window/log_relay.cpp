#include "ui/window/log_relay.h"

#include <QThread>

#include "platform/memory.h"
#include "ui/window/text_bridge.h"

namespace brantis {

namespace {

void releaseLines(GrowArray<char16_t*>& lines) {
  for (uint32_t index = 0; index < lines.count(); ++index) {
    release(lines[index]);
  }
  lines.clear();
}

}  // namespace

LogRelay::LogRelay() { connect(this, &LogRelay::linesWaiting, this, &LogRelay::drain, Qt::QueuedConnection); }

LogRelay::~LogRelay() {
  CriticalSectionHold hold(lock_);
  releaseLines(first_);
  releaseLines(second_);
}

void LogRelay::add(const char16_t* line) {
  char16_t* copy = duplicateString(line);
  if (copy == nullptr) {
    return;
  }
  bool first = false;
  {
    CriticalSectionHold hold(lock_);
    if (!incoming_->append(copy)) {
      release(copy);
      return;
    }
    first = incoming_->count() == 1;
  }
  if (QThread::currentThread() == thread()) {
    drain();
  } else if (first) {
    // One call per batch: a drain that is already on its way takes this line too.
    Q_EMIT linesWaiting();
  }
}

void LogRelay::drain() {
  // A line written while the pane appends (from the window thread) is taken by the loop
  // below, after the lines before it.
  if (draining_) {
    return;
  }
  draining_ = true;
  for (;;) {
    GrowArray<char16_t*>* taken = nullptr;
    {
      CriticalSectionHold hold(lock_);
      if (incoming_->count() == 0) {
        break;
      }
      taken = incoming_;
      incoming_ = taken == &first_ ? &second_ : &first_;
    }
    for (uint32_t index = 0; index < taken->count(); ++index) {
      if (pane_ != nullptr) {
        pane_->appendLine(fromWide((*taken)[index]));
      }
      release((*taken)[index]);
    }
    // Only this thread touches an array that is not taking lines.
    taken->clear();
  }
  draining_ = false;
}

}  // namespace brantis
