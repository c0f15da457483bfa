// The server as a front-end sees it: the settings, the four commands, the queries the window
// and the console show, and the observers through which the core reports. Everything else (the
// client table, the transport, the image set, the multicaster, the password) is the core's.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "protocol/result.h"
#include "server/server_command.h"
#include "server/server_reports.h"
#include "session/front_end_surface.h"
#include "session/server_observer.h"
#include "session/session_settings.h"

namespace brantis {

class FindingList;
class SessionCore;
struct Sha256;

// Progress of a digest had on the caller's thread: blocks hashed so far of all.
using DigestProgress = void (*)(void* context, uint64_t done, uint64_t count);

class MulticastServer {
 public:
  // The core is allocated here: check created() before any other call.
  MulticastServer();
  virtual ~MulticastServer();
  MulticastServer(const MulticastServer&) = delete;
  MulticastServer& operator=(const MulticastServer&) = delete;

  // False when memory ran out for the core: such a server is only deleted.
  bool created() const { return core_ != nullptr; }

  // Registers an observer, after those registered before it, for every report of the core,
  // the log lines and client events of the process included (they go to the observers of the
  // server that registered last); while the threads are stopped. False, nothing registered,
  // when ObserverCapacity observers are registered already, or this one is. A front-end shuts
  // the server down before its observers go.
  bool addObserver(ServerObserver& observer);
  // Ends the observer's reports; while the threads are stopped. False when it was not
  // registered.
  bool removeObserver(ServerObserver& observer);

  // Checks and stores the settings `given` names; refused (nothing stored) while the session
  // runs. On the front-end's thread, the only one that configures.
  SettingsOutcome configure(const SessionSettings& settings);
  SessionSettingsView settingsView() const;

  // The four commands, as a front-end's worker thread carries them out.
  void executeCommand(ServerCommand command);
  // Stops the multicast, the session, the manifest and the resolver, so that nothing
  // reports any more: for a front-end's destructor (null-safe).
  void shutDown();

  bool isSessionRunning() const;
  bool isMulticastRunning() const;
  // Result code of the multicast that ended last (0: the image was sent to the end).
  Result lastMulticastResult() const;
  // Who the multicast that ended last was for, who stayed to its end and who left before.
  RollCall lastRollCall() const;
  // Whether a stop of the multicast thread is under way (until the thread finished), and where
  // its stream is in the range being sent (where it stopped, once it ended).
  bool isMulticastStopping() const;
  uint64_t multicastPosition() const;

  // pause pauses a running multicast that is not paused yet and reports it (state change 5);
  // resume clears the pause and, while the multicast runs, reports the resume (state change
  // 6). Each is true when it acted.
  bool pause();
  bool resume();
  bool isPaused() const;
  // The set's figures, then the ready count, each under its own lock.
  MulticastProgress progressSnapshot(ProgressScan scan);
  // Scans a named set; the name is copied into name (capacity characters with the
  // terminator), which is left empty when the set has none.
  ImageSummary imageSummary(char16_t* name, uint32_t capacity);
  // The image digest in 64 lowercase hex digits into hex (Sha256HexCapacity bytes); false,
  // and hex empty, while it is not known.
  bool imageDigestText(char* hex) const;
  // The clients connected, and the end of one client's connection by its id.
  uint32_t connectedClientCount();
  void disconnectClient(uint64_t clientId);
  // True when the set has a non-empty name.
  bool hasImageName();
  // A new copy of the set's current file name (empty when none), null when memory runs out;
  // released with release().
  char16_t* copyImageFileName();
  // The index of the image's file that is `target` (same device and inode), or -1.
  int64_t imageFileIndex(const struct stat& target) const;

  // Every start check, as Start Server runs them (the image scanned anew).
  void reviewStart(FindingList& findings);
  // After reviewStart: what keeps the service unit's own user from each file of the image.
  void reviewServiceAccess(FindingList& findings);
  // Has the image digest on the caller's thread, with progress, before any session runs (see
  // ManifestTask::digestHere); stopDigest ends one under way, logDigestProgress logs as the
  // session's manifest does.
  bool digestHere(DigestProgress progress, void* context, Sha256* digest, char* line, size_t capacity);
  void stopDigest();
  void logDigestProgress(uint64_t done, uint64_t count);

 private:
  // The tests' narrow way to the core's insides.
  friend struct ServerTestPeer;

  SessionCore* core_;
};

}  // namespace brantis
