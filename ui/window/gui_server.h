// The server object of the window program and its observer. It reports the server's
// notifications to the window as signals: the server's threads emit them and the window thread
// carries them out as queued calls, so no server thread ever waits for the window. It also
// runs the progress worker of each multicast and hands the log's lines to the log relay.
#pragma once

#include <QObject>
#include <atomic>
#include <cstdint>

#include "server/client_event_queue.h"
#include "session/multicast_server.h"
#include "ui/window/log_relay.h"
#include "ui/window/progress_worker.h"

namespace brantis {

class GuiServer : public QObject, public MulticastServer, public ServerObserver, private ProgressView {
  Q_OBJECT

 public:
  // Log lines go to the relay (none: they are freed unseen), which outlives this object.
  explicit GuiServer(LogRelay* log = nullptr);
  // Shuts the server down and stops the progress worker while this object is still whole:
  // their threads call the notifications below until they end.
  ~GuiServer() override;

  // Codes 1 to 6; logs the state's text and emits stateChanged. On the reporting thread.
  void onStateChange(int32_t code) override;
  // On the multicast thread, after it has finished: emits multicastDone.
  void onMulticastDone() override;
  // On the session thread: emits startRefused with a copy of the reason.
  void onStartRefused(const char16_t* reason) override;
  // On the manifest's thread, once the session's image digest is known: emits imageDigestKnown.
  void onImageDigest(const ManifestSummary& summary) override;

  // On the logging thread: the relay queues a copy of the line for the window thread.
  void onLogLine(const char16_t* line) override;
  // On the posting thread: queues a copy of the snapshot for the window thread. Client events
  // are announced by one clientEventPosted at a time: a storm of them queues one call on the
  // window thread, not one per event.
  void onClientEvent(const ClientSnapshot& snapshot) override;
  // Emits settingChanged for the row.
  void onSettingChanged(int32_t id) override;

  // The window thread is about to take every client event queued so far: the next event
  // announces itself again. Call before draining the queue.
  void takeClientEvents() { clientEventsAnnounced_.store(false, std::memory_order_release); }
  // The oldest client event's snapshot not taken yet, now the caller's (freeClientSnapshot),
  // or null. Window thread only.
  ClientSnapshot* takeClientEvent() { return clientEvents_.takeFront(); }

 Q_SIGNALS:
  void stateChanged(int code);
  void multicastDone();
  void startRefused(const QString& reason);
  void progressShown(brantis::ProgressFigures figures);
  void progressEnded();
  void settingChanged(int id);
  void clientEventPosted();
  void imageDigestKnown();

 private:
  void showProgress(const ProgressFigures& figures) override;
  void endProgress() override;

  LogRelay* log_;
  ProgressWorker progress_;
  // The client events heard and not taken yet, oldest first.
  ClientEventQueue clientEvents_;
  // Set by the thread that announced client events, cleared by the window thread before it
  // drains them.
  std::atomic<bool> clientEventsAnnounced_{false};
};

}  // namespace brantis
