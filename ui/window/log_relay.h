// The log's way into the window: GuiServer hands it every thread's finished lines. A copy of a
// line from any other thread is queued under the relay's own lock and the window thread is
// told with a queued call, so that no logging thread ever waits for the window; the window
// thread appends the queued lines to the pane in the order they were written. Lines that
// arrive while no pane is attached are freed unseen.
#pragma once

#include <QObject>
#include <QPointer>

#include "platform/critical_section.h"
#include "support/grow_array.h"
#include "ui/window/log_pane.h"

namespace brantis {

class LogRelay : public QObject {
  Q_OBJECT

 public:
  LogRelay();
  ~LogRelay() override;

  // Where GuiServer hands each log line: queues a copy (none when memory ran out). On the
  // logging thread.
  void add(const char16_t* line);

  // Window thread only. A pane that goes away detaches itself.
  void attach(LogPane* pane) { pane_ = pane; }

  // Window thread only: appends every queued line in order and frees them.
  void drain();

 Q_SIGNALS:
  void linesWaiting();

 private:
  // Guards both arrays and which of them takes new lines; taken by every logging thread
  // and by drain, and nothing else is taken while it is held.
  CriticalSection lock_;
  GrowArray<char16_t*> first_ GUARDED_BY(lock_){64};
  GrowArray<char16_t*> second_ GUARDED_BY(lock_){64};
  GrowArray<char16_t*>* incoming_ GUARDED_BY(lock_) PT_GUARDED_BY(lock_) = &first_;

  // Window thread only.
  QPointer<LogPane> pane_;
  bool draining_ = false;
};

}  // namespace brantis
