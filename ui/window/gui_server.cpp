/*
 * Turns the server's callbacks into Qt signals for the window, except that log lines go to the
 * relay and client events wait in a queue.
 */
#include "ui/window/gui_server.h"

#include "server/log.h"
#include "ui/texts.h"
#include "ui/window/text_bridge.h"

namespace brantis {

GuiServer::GuiServer(LogRelay* log) : log_(log), progress_(*this, *this) { addObserver(*this); }

// The observer is removed last, so whatever shutDown reports still arrives here.
GuiServer::~GuiServer() {
  shutDown();
  progress_.stop();
  removeObserver(*this);
}

void GuiServer::onStateChange(int32_t code) {
  // Keeps the text id below in the table: codes 1 to 6 give texts 130 to 135.
  if (code < ServerStarted || code > MulticastResumed) {
    return;
  }
  if (code == MulticastStarted) {
    progress_.restart();
  }
  // Logged before the signal goes out, so the line is in the pane when the controls change.
  logText(TextServerStarted + static_cast<uint32_t>(code - ServerStarted));
  Q_EMIT stateChanged(code);
}

void GuiServer::onMulticastDone() { Q_EMIT multicastDone(); }

void GuiServer::onStartRefused(const char16_t* reason) { Q_EMIT startRefused(fromWide(reason)); }

void GuiServer::onImageDigest(const ManifestSummary&) { Q_EMIT imageDigestKnown(); }

void GuiServer::onLogLine(const char16_t* line) {
  if (log_ != nullptr) {
    log_->add(line);
  }
}

void GuiServer::onClientEvent(const ClientSnapshot& snapshot) {
  if (!clientEvents_.pushCopy(snapshot)) {
    return;
  }
  // Tested only after the copy is queued: if the flag is already set, the drain still to come
  // takes this event too.
  if (!clientEventsAnnounced_.exchange(true, std::memory_order_acq_rel)) {
    Q_EMIT clientEventPosted();
  }
}

void GuiServer::onSettingChanged(int32_t id) { Q_EMIT settingChanged(static_cast<int>(id)); }

void GuiServer::showProgress(const ProgressFigures& figures) { Q_EMIT progressShown(figures); }

void GuiServer::endProgress() { Q_EMIT progressEnded(); }

}  // namespace brantis
