#include "ui/window/gui_server.h"

#include "server/log.h"
#include "server/window_messages.h"
#include "ui/texts.h"
#include "ui/window/text_bridge.h"

namespace brantis {

GuiServer::GuiServer() : progress_(*this, *this) { setObserver(this); }

GuiServer::~GuiServer() {
  stopMulticast();
  stopSession();
  progress_.stop();
  setObserver(nullptr);
}

void GuiServer::onStateChange(int32_t code) {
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

void GuiServer::postMessage(void* context, uint32_t message, uintptr_t wParam, intptr_t) {
  auto* server = static_cast<GuiServer*>(context);
  if (message == MSG_CLIENT_EVENT) {
    if (!server->clientEventsAnnounced_.exchange(true, std::memory_order_acq_rel)) {
      Q_EMIT server->clientEventPosted();
    }
  } else if (message == MSG_SETTING_CHANGED) {
    Q_EMIT server->settingChanged(static_cast<int>(wParam));
  }
}

void GuiServer::showProgress(uint32_t percent) { Q_EMIT progressShown(percent); }

void GuiServer::endProgress() { Q_EMIT progressEnded(); }

}  // namespace brantis
