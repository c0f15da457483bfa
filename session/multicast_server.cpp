#include "session/multicast_server.h"

#include <atomic>
#include <new>

#include "platform/memory.h"
#include "server/client_events.h"
#include "server/log.h"
#include "server/window_messages.h"
#include "session/session_core.h"
#include "session/start_review.h"

namespace brantis {

namespace {

// The observer the process-wide log and message sinks lead to: one front-end per process.
std::atomic<ServerObserver*> registered{nullptr};

void routeLogLine(void*, char16_t* line) {
  ServerObserver* observer = registered.load(std::memory_order_acquire);
  if (observer == nullptr) {
    release(line);
    return;
  }
  observer->onLogLine(line);
}

void routeMessage(void*, uint32_t message, uintptr_t wParam, intptr_t) {
  ServerObserver* observer = registered.load(std::memory_order_acquire);
  if (observer == nullptr) {
    return;
  }
  if (message == MSG_CLIENT_EVENT) {
    observer->onClientEvent(static_cast<uint32_t>(wParam));
  } else if (message == MSG_SETTING_CHANGED) {
    observer->onSettingChanged(static_cast<int32_t>(wParam));
  }
}

}  // namespace

MulticastServer::MulticastServer() : core_(new (std::nothrow) SessionCore) {}

MulticastServer::~MulticastServer() {
  delete core_;
  core_ = nullptr;
  // A front-end unregisters before its observer goes; a server left registered is
  // unregistered here, unless another server registered since.
  if (observer_ != nullptr && registered.load(std::memory_order_acquire) == observer_) {
    setObserver(nullptr);
  }
  // Every server thread has ended: the events no front-end took go.
  clientEventQueue().clear();
}

void MulticastServer::setObserver(ServerObserver* observer) {
  if (core_ != nullptr) {
    core_->setObserver(observer);
  }
  observer_ = observer;
  registered.store(observer, std::memory_order_release);
  installLogSink(observer == nullptr ? nullptr : routeLogLine, nullptr);
  installWindowMessageSink(observer == nullptr ? nullptr : routeMessage, nullptr);
}

ClientSnapshot* MulticastServer::takeClientEvent() { return clientEventQueue().takeFront(); }

SettingsOutcome MulticastServer::configure(const SessionSettings& settings) {
  return core_->configure(settings);
}

SessionSettingsView MulticastServer::settingsView() const { return core_->settingsView(); }

void MulticastServer::executeCommand(ServerCommand command) { core_->executeCommand(command); }

void MulticastServer::shutDown() {
  if (core_ != nullptr) {
    core_->shutDown();
  }
}

bool MulticastServer::isSessionRunning() const { return core_->isSessionRunning(); }

bool MulticastServer::isMulticastRunning() const { return core_->isMulticastRunning(); }

Result MulticastServer::lastMulticastResult() const { return core_->lastMulticastResult(); }

RollCall MulticastServer::lastRollCall() const { return core_->lastRollCall(); }

bool MulticastServer::isMulticastStopping() const { return core_->multicast.isStopping(); }

uint64_t MulticastServer::multicastPosition() const { return core_->multicast.streamPosition(); }

bool MulticastServer::pause() { return core_->pause(); }

bool MulticastServer::resume() { return core_->resume(); }

bool MulticastServer::isPaused() const { return core_->isPaused(); }

MulticastProgress MulticastServer::progressSnapshot(ProgressScan scan) {
  return core_->progressSnapshot(scan);
}

ImageSummary MulticastServer::imageSummary(char16_t* name, uint32_t capacity) {
  return core_->imageSummary(name, capacity);
}

bool MulticastServer::imageDigestText(char* hex) const { return core_->imageDigestText(hex); }

uint32_t MulticastServer::connectedClientCount() { return core_->connectedClientCount(); }

void MulticastServer::disconnectClient(uint64_t clientId) { core_->disconnectClient(clientId); }

bool MulticastServer::hasImageName() { return core_->hasImageName(); }

char16_t* MulticastServer::copyImageFileName() { return core_->copyImageFileName(); }

int64_t MulticastServer::imageFileIndex(const struct stat& target) const {
  return core_->imageFileIndex(target);
}

void MulticastServer::reviewStart(FindingList& findings) { brantis::reviewStart(*core_, true, findings); }

bool MulticastServer::digestHere(DigestProgress progress, void* context, Sha256* digest, char* line,
                                 size_t capacity) {
  return core_->manifest.digestHere(core_->files, progress, context, digest, line, capacity);
}

void MulticastServer::stopDigest() { core_->manifest.stopHere(); }

void MulticastServer::logDigestProgress(uint64_t done, uint64_t count) {
  core_->manifest.logProgress(done, count);
}

}  // namespace brantis
