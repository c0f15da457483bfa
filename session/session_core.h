// The core of a session, private to session/: it owns the client table, the TCP transport,
// the image file set, the multicast and the resolver, runs the session thread that dispatches
// the clients' control messages, and reports to the observers its front-ends registered.
// Front-ends reach it only through MulticastServer.
//
// Configuration fields (here and in MulticastSettings) are written by configure while the
// session is stopped and read by the worker threads without a lock; the few that a running
// session changes are atomic.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>

#include "multicast/image_file_set.h"
#include "multicast/manifest_task.h"
#include "multicast/multicast_reports.h"
#include "multicast/multicast_settings.h"
#include "multicast/multicaster.h"
#include "multicast/session_resolver.h"
#include "protocol/result.h"
#include "server/auth_throttle.h"
#include "server/client_table.h"
#include "server/client_transport.h"
#include "server/event_flags.h"
#include "server/guess_budget.h"
#include "server/server_command.h"
#include "server/thread_control.h"
#include "session/front_end_surface.h"
#include "session/observer_list.h"
#include "session/server_observer.h"
#include "session/session_settings.h"

namespace brantis {

// Bits of the session thread's flags (the server's own EventFlags), besides the transport's
// MessageArrivedBit and StopBit.
constexpr uint32_t SessionReadyBit = 0x200;

class SessionCore : public EventFlags, public MulticastSettings, public MulticastReports {
 public:
  SessionCore();
  ~SessionCore() override;
  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;

  // The reports, each handed to every observer in turn; virtual so that a test may listen in.
  // The threads that call them are those ServerObserver names.
  void onStateChange(int32_t code) override;
  void onMulticastDone() override;
  void onReadyClientLeft(const Departure& departure) override;
  virtual void onStartRefused(const char16_t* reason);
  virtual void onImageDigest(const ManifestSummary& summary);

  // Written while the threads are stopped (the front-ends register before they start the
  // session and the server stops every thread before it goes), read by the reporting threads.
  // Declared first, so that it outlives every thread the members below stop.
  ObserverList observers;

  // Checks and stores the settings `given` names; refused (nothing stored) while the session
  // runs. On the front-end's thread, the only one that configures.
  SettingsOutcome configure(const SessionSettings& settings);
  SessionSettingsView settingsView() const;

  // The four commands, as a front-end's worker thread carries them out.
  void executeCommand(ServerCommand command);

  bool isSessionRunning() const { return sessionThread.isRunning(); }
  bool isMulticastRunning() const { return multicast.isRunning(); }
  // Result code of the multicast that ended last (0: the image was sent to the end).
  Result lastMulticastResult() const { return multicast.lastResult(); }
  // Who the multicast that ended last was for, who stayed to its end and who left before.
  RollCall lastRollCall() const { return multicast.lastRollCall(); }

  // For the front-ends, which take no core lock themselves. pause pauses a running multicast
  // that is not paused yet and reports it (state change 5); resume clears the pause and, while
  // the multicast runs, reports the resume (state change 6). Each is true when it acted.
  bool pause();
  bool resume();
  bool isPaused() const { return multicast.isPaused(); }
  // The set's figures under the set's lock, then the ready count under the table's gate,
  // never both at once.
  MulticastProgress progressSnapshot(ProgressScan scan);
  // Scans a named set under its lock; the name is copied into name (capacity characters with
  // the terminator), which is left empty when the set has none.
  ImageSummary imageSummary(char16_t* name, uint32_t capacity);
  // The image digest in 64 lowercase hex digits into hex (Sha256HexCapacity bytes); false,
  // and hex empty, while it is not known.
  bool imageDigestText(char* hex) const;
  // The table's entries but the first, under the table's gate held shared.
  uint32_t connectedClientCount();
  // Ends the connection of the client with this id, if it is still there; the transport then
  // reports it removed.
  void disconnectClient(uint64_t clientId);
  // True when the set has a non-empty name.
  bool hasImageName();
  // The index of the image's file that is `target` (same device and inode), or -1.
  int64_t imageFileIndex(const struct stat& target);
  // A new copy of the set's current file name (empty when none), null when memory runs out;
  // released with release().
  char16_t* copyImageFileName();
  // Names the set under its lock; the image set's status. With clearOnFailure a name that
  // cannot be stored leaves the set without one.
  Result setImageFileName(const char16_t* name, bool clearOnFailure);

  // Session lifecycle; shutDown stops every thread as the destructor does.
  void shutDown();
  void runSession();
  void stopSession();
  // Starts the multicast thread unless it runs or another start is under way; true when this
  // call started it.
  bool startMulticast();
  void stopMulticast();
  void restoreConfiguredPorts();

  // The resolver, on resolverPort.
  bool startResolver();
  void stopResolver();

  // Session logic (the session thread only).
  void dispatchMessages();
  void authenticate(const uint8_t* message, ClientSlot& slot) REQUIRES_SHARED(clients);
  // Answers the held authentications whose turn has come or whose wait ran out, and logs the
  // warning about guesses from many addresses when a window ends.
  void serveHeldAuthentications();
  void serveDataRequest(const uint8_t* message, ClientSlot& slot) REQUIRES_SHARED(clients);

  ThreadControl sessionThread;
  // Taken by exchange for the whole of a startMulticast, so that two starts never overlap.
  std::atomic<bool> multicastStarting{false};

  // Declared before the transport so that the transport (and its threads) goes first on
  // destruction; the table only keeps a reference to the transport's flags.
  ClientTable clients{transport};
  ClientTransport transport;

  uint32_t autoStartClients = 0;
  ImageFileSet files;

  // Failed and accepted authentications by source address, and the budget of checks shared by
  // all addresses; the session thread's own.
  AuthThrottle authThrottle;
  GuessBudget guessBudget;

  // Owned 8-bit texts (automatic code page), null until configured.
  char* password = nullptr;
  char* sessionName = nullptr;

  // The TCP port in effect: 0 until resolved when the server starts; the session thread
  // writes it. The configured ports are put back when the session stops.
  std::atomic<uint32_t> tcpPort{0};
  uint32_t configuredMulticastPort = 0;
  uint32_t configuredTcpPort = 0;
  uint32_t resolverPort = DefaultResolverPort;

  // Started by the session thread once the session serves, stopped when the session ends;
  // after the set, so that it goes first.
  ManifestTask manifest;

  // After the table, the set and the settings it works on, so that it stops first.
  Multicaster multicast{clients, files, *this, *this};
  SessionResolver resolver{sessionName, tcpPort};
};

}  // namespace brantis
