#include "session/session_core.h"

#include <new>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/memory.h"
#include "server/log.h"
#include "server/window_messages.h"
#include "session/start_review.h"
#include "support/format_bounded.h"
#include "support/start_findings.h"

namespace brantis {

namespace {

// Room for the reasons of every blocking finding of one start, side by side.
constexpr uint32_t StartRefusalCapacity = 4 * FindingTextCapacity;

void sessionThreadEntry(void* owner) {
  auto* server = static_cast<SessionCore*>(owner);
  server->sessionThread.waitUntilStarted(0);
  server->runSession();
  server->sessionThread.markFinished();
}

// A start that cannot go on: the reason goes to the log and to the front-end.
void refuseStart(SessionCore& server, const char16_t* reason) {
  logMessage(LogLevel::Error, u"Abort: %s\n", reason);
  server.onStartRefused(reason);
}

// Logs each warning and writes the blocking findings into `reason` side by side.
void reportFindings(const FindingList& findings, char16_t* line, char16_t* reason) {
  reason[0] = 0;
  uint32_t used = 0;
  for (uint32_t i = 0; i < findings.count(); ++i) {
    const Finding& finding = findings[i];
    if (finding.severity == FindingSeverity::Ok) {
      continue;
    }
    renderFinding(finding, line, FindingTextCapacity);
    if (finding.severity == FindingSeverity::Warning) {
      logMessage(LogLevel::Warning, u"Warning: %s\n", line);
    } else if (used < StartRefusalCapacity) {
      const int written =
          formatBounded(reason + used, StartRefusalCapacity - used, used == 0 ? u"%s" : u" %s", line);
      used = written < 0 ? StartRefusalCapacity : used + static_cast<uint32_t>(written);
    }
  }
}

void noteUnwatchedImage(SessionCore& server) {
  int watchError = 0;
  {
    // The set's lock: the watch is the set's, and the front-end's scans and a multicast take
    // the lock too.
    const ImageFileSet::Access image(server.files);
    watchError = image->watchError();
  }
  if (watchError != 0) {
    logMessage(LogLevel::Warning,
               u"Changes to the image files cannot be watched (error %d): each file is compared with its "
               u"recorded size and time at each open and read instead\n",
               watchError);
  }
}

// The settings and the image a session serves, checked before it takes clients. The image is
// scanned anew (unless a multicast still sends it), so that what the clients are told and sent
// is the files as they are now, watched from here on. Warnings are logged and the session
// starts; blocking findings refuse it, all of them in one reason.
bool passesStartChecks(SessionCore& server) {
  auto* findings = new (std::nothrow) FindingList;
  auto* reason = static_cast<char16_t*>(allocate(wideBytesFor(StartRefusalCapacity)));
  auto* line = static_cast<char16_t*>(allocate(wideBytesFor(FindingTextCapacity)));
  bool passed = false;
  if (findings == nullptr || reason == nullptr || line == nullptr) {
    refuseStart(server, u"Out of memory while checking the settings.");
  } else {
    reviewStart(server, !server.isMulticastRunning(), *findings);
    reportFindings(*findings, line, reason);
    passed = findings->countOf(FindingSeverity::Blocking) == 0;
    if (passed) {
      noteUnwatchedImage(server);
    } else {
      refuseStart(server, reason);
    }
  }
  delete findings;
  release(line);
  release(reason);
  return passed;
}

// What a session needs once its settings passed the checks: the listener, the port rows the
// front-end refreshes, and both transport threads. False when the session cannot run.
bool startTransport(SessionCore& server) {
  ClientTransport& transport = server.transport;
  uint32_t port = server.tcpPort.load(std::memory_order_acquire);
  const uint32_t noted = port;
  if (!transport.openListener(server.clients, port)) {
    return false;
  }
  if (port != noted) {
    server.tcpPort.store(port, std::memory_order_release);
    postWindowMessage(MSG_SETTING_CHANGED, SettingTcpPort, 0);
  }
  if (server.multicastPort.load(std::memory_order_acquire) == 0) {
    server.multicastPort.store(port, std::memory_order_release);
    postWindowMessage(MSG_SETTING_CHANGED, SettingMulticastPort, 0);
  }
  transport.stopSendThread();
  transport.stopAcceptThread();
  transport.owner.store(&server, std::memory_order_release);
  if (!transport.startAcceptThread()) {
    transport.owner.store(nullptr, std::memory_order_release);
    // The accept thread closes the listener when it ends; without one it is closed here, or
    // the port would stay bound until the next start.
    transport.closeListener();
    return false;
  }
  return transport.startSendThread();
}

}  // namespace

SessionCore::SessionCore() {
  counterFrequency = static_cast<int64_t>(CounterFrequency);
  // How long an announcement or an end of pass waits for its acknowledgements before it goes
  // out again. Both are single datagrams: one lost by any client held every client for the
  // whole interval, so at 3 s a lossy room spent most of its time waiting. A repeat is one
  // small datagram that clients which already acknowledged ignore.
  announceInterval = counterFrequency / 10;
  maxPacketDelayTicks = static_cast<uint32_t>(static_cast<double>(counterFrequency) * 0.1);
  manifest.setNotice(
      [](void* owner, const ManifestSummary& summary) {
        static_cast<SessionCore*>(owner)->onImageDigest(summary);
      },
      this);
}

SessionCore::~SessionCore() {
  shutDown();
  release(multicastAddressText);
  multicastAddressText = nullptr;
  release(sessionName);
  sessionName = nullptr;
  release(password);
  password = nullptr;
}

void SessionCore::shutDown() {
  stopMulticast();
  stopSession();
  manifest.stop();
  stopResolver();
}

void SessionCore::runSession() {
  if (sessionName == nullptr) {
    refuseStart(*this, u"Multicast session name is not configured.");
    return;
  }
  if (multicastAddressText == nullptr) {
    refuseStart(*this, u"Multicast address is missing.");
    return;
  }
  bool named = false;
  {
    // The set's lock: the front-end may be scanning it for its display.
    const ImageFileSet::Access image(files);
    named = image->baseName() != nullptr;
  }
  if (!named) {
    refuseStart(*this, u"Filename has not been set.");
    return;
  }
  if (!isValid()) {
    refuseStart(*this, u"Internal Failure.");
    return;
  }
  if (!passesStartChecks(*this)) {
    return;
  }

  if (!startTransport(*this)) {
    // The listener may have taken a port the system chose before a transport thread failed;
    // a session that did not come up gives it back as a stop would, since no stop follows.
    restoreConfiguredPorts();
  } else {
    resolver.sessionAccepting.store(true, std::memory_order_release);
    onStateChange(ServerStarted);
    // In the background: the session serves while the manifest is computed.
    manifest.start(files);
    for (;;) {
      // Held authentications and the guesses' window need a look even when nothing arrives.
      const uint32_t bits = wait(guessBudget.wakeInMs(readCounter()));
      if (isStopRequest(bits)) {
        break;
      }
      if ((bits & MessageArrivedBit) != 0) {
        dispatchMessages();
      }
      serveHeldAuthentications();
      if ((bits & SessionReadyBit) != 0 && autoStartClients != 0 && !isMulticastRunning() &&
          clients.countReady() >= autoStartClients) {
        startMulticast();
      }
    }
    resolver.sessionAccepting.store(false, std::memory_order_release);
    manifest.stop();
    onStateChange(ServerStopped);
  }

  transport.stopSendThread();
  transport.stopAcceptThread();
  transport.table.store(nullptr, std::memory_order_release);
}

void SessionCore::onStateChange(int32_t code) {
  observers.each([code](ServerObserver& observer) { observer.onStateChange(code); });
}

void SessionCore::onMulticastDone() {
  observers.each([](ServerObserver& observer) { observer.onMulticastDone(); });
}

void SessionCore::onReadyClientLeft(const Departure& departure) {
  observers.each([&departure](ServerObserver& observer) { observer.onReadyClientLeft(departure); });
}

void SessionCore::onStartRefused(const char16_t* reason) {
  observers.each([reason](ServerObserver& observer) { observer.onStartRefused(reason); });
}

void SessionCore::onImageDigest(const ManifestSummary& summary) {
  observers.each([&summary](ServerObserver& observer) { observer.onImageDigest(summary); });
}

bool SessionCore::imageDigestText(char* hex) const {
  const ManifestSummary summary = manifest.summary();
  hex[0] = 0;
  if (summary.known) {
    sha256ToHex(summary.digest, hex);
  }
  return summary.known;
}

void SessionCore::stopSession() {
  sessionThread.stop([this] { signal(StopBit); }, [this] { drain(); });
}

bool SessionCore::startMulticast() {
  // The automatic start and the operator's command may come at the same moment: the first to
  // claim the start stops and starts the thread; the other, finding the claim taken or the
  // multicast running, does nothing. Without the claim both could pass the running check and
  // start a thread each, or one could stop the other's new multicast.
  if (multicastStarting.exchange(true, std::memory_order_acq_rel)) {
    return false;
  }
  bool started = false;
  if (!isMulticastRunning()) {
    stopMulticast();
    started = multicast.start();
  }
  multicastStarting.store(false, std::memory_order_release);
  return started;
}

void SessionCore::stopMulticast() { multicast.stop(); }

bool SessionCore::startResolver() { return resolver.start(resolverPort); }

void SessionCore::stopResolver() { resolver.stop(); }

void SessionCore::restoreConfiguredPorts() {
  if (multicastPort.load(std::memory_order_acquire) != configuredMulticastPort) {
    multicastPort.store(configuredMulticastPort, std::memory_order_release);
    postWindowMessage(MSG_SETTING_CHANGED, SettingMulticastPort, 0);
  }
  if (tcpPort.load(std::memory_order_acquire) != configuredTcpPort) {
    tcpPort.store(configuredTcpPort, std::memory_order_release);
    postWindowMessage(MSG_SETTING_CHANGED, SettingTcpPort, 0);
  }
}

void SessionCore::executeCommand(ServerCommand command) {
  switch (command) {
    case StartServer:
      if (isSessionRunning()) {
        return;
      }
      configuredTcpPort = tcpPort.load(std::memory_order_acquire);
      configuredMulticastPort = multicastPort.load(std::memory_order_acquire);
      stopSession();
      if (!sessionThread.start(sessionThreadEntry, this)) {
        restoreConfiguredPorts();
        return;
      }
      stopResolver();
      startResolver();
      return;
    case StopServer:
      if (!isSessionRunning()) {
        return;
      }
      stopSession();
      stopResolver();
      restoreConfiguredPorts();
      return;
    case StartMulticast:
      if (!isMulticastRunning()) {
        startMulticast();
      }
      return;
    case StopMulticast:
      if (isMulticastRunning()) {
        stopMulticast();
      }
      return;
  }
}

}  // namespace brantis
