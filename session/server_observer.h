// How the core tells a front-end what happened: one interface through which every report
// leaves the core, to each observer registered with the server in turn. Each call runs on the
// reporting thread; an observer hands the report over (a queued signal, a queue, a pipe) and
// returns at once.
#pragma once

#include <cstdint>

#include "multicast/manifest_summary.h"
#include "multicast/multicast_reports.h"

namespace brantis {

struct ClientSnapshot;
struct Departure;

// How many observers one server reports to: a front-end, its events and their sinks, with
// room for more.
constexpr uint32_t ObserverCapacity = 8;

class ServerObserver {
 public:
  virtual ~ServerObserver() = default;

  // StateChange codes 1 to 6, on the session or multicast thread (on the front-end's own for
  // 5 and 6).
  virtual void onStateChange(int32_t code) { static_cast<void>(code); }
  // On the multicast thread after it counts as finished, when the program is to end with the
  // multicast; it must not stop the multicast itself (the stop waits for it).
  virtual void onMulticastDone() {}
  // On the multicast thread, holding no lock, for each ready client gone before the end.
  virtual void onReadyClientLeft(const Departure& departure) { static_cast<void>(departure); }
  // On the session thread when the start checks refused a start (the reason is logged too);
  // the text lives for the call only.
  virtual void onStartRefused(const char16_t* reason) { static_cast<void>(reason); }
  // On the manifest's thread, holding no lock, once the image digest is known.
  virtual void onImageDigest(const ManifestSummary& summary) { static_cast<void>(summary); }
  // Every finished log line (UTF-16, terminated, ending in "\n"), for the call only: an
  // observer that keeps it copies it. On the logging thread, which may be any.
  virtual void onLogLine(const char16_t* line) { static_cast<void>(line); }
  // A client event (its code in the snapshot), the snapshot for the call only: an observer
  // that keeps it copies it (copyClientSnapshot, ClientEventQueue::pushCopy). On the posting
  // thread; every observer hears the events in the order they were posted.
  virtual void onClientEvent(const ClientSnapshot& snapshot) { static_cast<void>(snapshot); }
  // The server changed the setting (a SettingId: the two ports, as a start settles them or a
  // stop gives them back). On the session thread or a command's worker.
  virtual void onSettingChanged(int32_t id) { static_cast<void>(id); }
};

}  // namespace brantis
