/*
 * Fronts one heap-allocated SessionCore and steers the process-wide log and message sinks to its
 * observers. Registering an observer points the shared `routed` list at this server's core; the
 * sink functions load that pointer for each line or message and call the observers on the posting
 * thread. The forwarding calls dereference `core_` unchecked, so they need a server whose core was
 * allocated, which a successful addObserver proves.
 */
#include "session/multicast_server.h"

#include <atomic>
#include <new>

#include "platform/memory.h"
#include "server/log.h"
#include "server/window_messages.h"
#include "session/session_core.h"
#include "session/start_review.h"

namespace brantis {

namespace {

// The observers the process-wide log and message sinks lead to: those of the server that
// registered last (one front-end per process).
std::atomic<const ObserverList*> routed{nullptr};

// Takes ownership of the line: the observers share the one buffer, and one that wants the text
// after its call returns must copy it.
void routeLogLine(void*, char16_t* line) {
  const ObserverList* observers = routed.load(std::memory_order_acquire);
  if (observers != nullptr) {
    observers->each([line](ServerObserver& observer) { observer.onLogLine(line); });
  }
  // Outside the test, so that a line arriving while nothing is routed is freed too.
  release(line);
}

void routeMessage(void*, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  const ObserverList* observers = routed.load(std::memory_order_acquire);
  if (observers == nullptr) {
    return;
  }
  // lParam carries a pointer here, hence the zero test before it is dereferenced. Messages
  // matching neither branch, such as MSG_BROWSE_IMAGE, end here unreported.
  if (message == MSG_CLIENT_EVENT && lParam != 0) {
    observers->deliverClientEvent(*reinterpret_cast<const ClientSnapshot*>(lParam));
  } else if (message == MSG_SETTING_CHANGED) {
    const auto id = static_cast<int32_t>(wParam);
    observers->each([id](ServerObserver& observer) { observer.onSettingChanged(id); });
  }
}

void routeTo(const ObserverList* observers) {
  // Stored before the sinks change: a newly installed sink finds its list, and one still running
  // during removal loads null and delivers nothing.
  routed.store(observers, std::memory_order_release);
  installLogSink(observers == nullptr ? nullptr : routeLogLine, nullptr);
  installWindowMessageSink(observers == nullptr ? nullptr : routeMessage, nullptr);
}

}  // namespace

// A failed allocation leaves `core_` null instead of throwing; addObserver then returns false.
MulticastServer::MulticastServer() : core_(new (std::nothrow) SessionCore) {}

MulticastServer::~MulticastServer() {
  // A front-end removes its observers before they go; those of a server still routed to hear
  // the threads' last reports, and the process's lines go nowhere from then on.
  if (core_ != nullptr && routed.load(std::memory_order_acquire) == &core_->observers) {
    core_->shutDown();
    routeTo(nullptr);
  }
  delete core_;
  core_ = nullptr;
}

bool MulticastServer::addObserver(ServerObserver& observer) {
  if (core_ == nullptr) {
    return false;
  }
  if (!core_->observers.add(observer)) {
    logMessage(LogLevel::Error,
               u"An observer was not registered: a server reports to at most %u, each once\n",
               ObserverCapacity);
    return false;
  }
  // The latest registration wins: if server A registers, then B, then A adds a second observer,
  // the sinks lead to A again.
  routeTo(&core_->observers);
  return true;
}

bool MulticastServer::removeObserver(ServerObserver& observer) {
  if (core_ == nullptr || !core_->observers.remove(observer)) {
    return false;
  }
  // If B has registered since, removing A's last observer leaves B's routing alone.
  if (core_->observers.empty() && routed.load(std::memory_order_acquire) == &core_->observers) {
    routeTo(nullptr);
  }
  return true;
}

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

// True can come without a MulticastResumed report: the core announces it only while a multicast is
// running.
bool MulticastServer::resume() { return core_->resume(); }

bool MulticastServer::isPaused() const { return core_->isPaused(); }

MulticastProgress MulticastServer::progressSnapshot(ProgressScan scan) {
  return core_->progressSnapshot(scan);
}

// Scans a named set under the set's lock, so the call can wait for the multicast thread. Without a
// name, `named` stays false and a nonzero capacity gets an empty string.
ImageSummary MulticastServer::imageSummary(char16_t* name, uint32_t capacity) {
  return core_->imageSummary(name, capacity);
}

bool MulticastServer::imageDigestText(char* hex) const { return core_->imageDigestText(hex); }

// The listener's entry is subtracted: four slots mean three clients, authenticated or not.
uint32_t MulticastServer::connectedClientCount() { return core_->connectedClientCount(); }

void MulticastServer::disconnectClient(uint64_t clientId) { core_->disconnectClient(clientId); }

bool MulticastServer::hasImageName() { return core_->hasImageName(); }

char16_t* MulticastServer::copyImageFileName() { return core_->copyImageFileName(); }

// Matches by device and inode, so another path to the same file is found too; -1 when none
// matches.
int64_t MulticastServer::imageFileIndex(const struct stat& target) const {
  return core_->imageFileIndex(target);
}

// The namespace qualifier is needed: unqualified, the name would find this member and hide the
// free function.
void MulticastServer::reviewStart(FindingList& findings) { brantis::reviewStart(*core_, true, findings); }

void MulticastServer::reviewServiceAccess(FindingList& findings) {
  brantis::reviewServiceAccess(*core_, findings);
}

bool MulticastServer::digestHere(DigestProgress progress, void* context, Sha256* digest, char* line,
                                 size_t capacity) {
  return core_->manifest.digestHere(core_->files, progress, context, digest, line, capacity);
}

void MulticastServer::stopDigest() { core_->manifest.stopHere(); }

void MulticastServer::logDigestProgress(uint64_t done, uint64_t count) {
  core_->manifest.logProgress(done, count);
}

}  // namespace brantis
