// The server object at the centre of a session. It owns the client table, the TCP transport,
// the recast list, the image file set and the multicast and resolver state, runs the session
// thread that dispatches the clients' control messages, and reports back to its front-end
// through two notifications that the front-end's subclass implements.
//
// Configuration fields are written by the front-end while the session is stopped and read by
// the worker threads without a lock; the few that a running session changes are atomic.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "multicast/datagram_batch.h"
#include "multicast/image_file_set.h"
#include "multicast/recast_list.h"
#include "platform/socket.h"
#include "server/auth_throttle.h"
#include "server/client_table.h"
#include "server/client_transport.h"
#include "server/event_flags.h"
#include "server/front_end_surface.h"
#include "server/server_command.h"
#include "server/thread_control.h"
#include "support/grow_array.h"

namespace brantis {

// Bits of the session thread's flags (the server's own EventFlags), besides the transport's
// MessageArrivedBit and StopBit.
constexpr uint32_t SessionReadyBit = 0x200;

// Bits of the multicast thread's flags, signalled by the instructions handler.
constexpr uint32_t MulticastRangeBit = 0x8;
constexpr uint32_t MulticastWaitBit = 0x10;
constexpr uint32_t MulticastDoneBit = 0x100;

enum StateChange : int32_t {
  ServerStarted = 1,
  ServerStopped = 2,
  MulticastStarted = 3,
  MulticastStopped = 4,
  MulticastPaused = 5,
  MulticastResumed = 6,
};

constexpr uint32_t DefaultKeepAliveIdleSec = 1800;
constexpr uint32_t DefaultKeepAliveShortSec = 60;
constexpr uint32_t DefaultResolverPort = 31527;
constexpr uint32_t DefaultPacketSize = 1472;
// A ready client that owes an acknowledgement this long, not busy and with no recast request
// in between, is dropped: a live machine answers in well under a second.
constexpr uint32_t DefaultAcknowledgeBoundSec = 30;

class MulticastServer : public EventFlags {
 public:
  MulticastServer();
  ~MulticastServer() override;

  // Run on the reporting thread (session or multicast thread, or the front-end's own for 5
  // and 6); implementations must hand over and return without waiting for their front-end.
  // onMulticastDone runs on the multicast thread after it counts as finished, when
  // exitWhenDone is set; it must not stop the multicast itself (stopMulticast waits for it).
  virtual void onStateChange(int32_t code) = 0;
  virtual void onMulticastDone() = 0;
  // On the session thread when a start of the server was refused by its checks (the reason is
  // also logged); the text lives for the call only. A front-end shows it to the operator.
  virtual void onStartRefused(const char16_t* reason);

  // The four commands, as a front-end's worker thread carries them out.
  void executeCommand(ServerCommand command);

  bool isSessionRunning() const { return sessionThread.isRunning(); }
  bool isMulticastRunning() const { return multicastThread.isRunning(); }

  // For the front-ends, which take no core lock themselves. pause pauses a running multicast
  // that is not paused yet and reports it (state change 5); resume clears the pause and, while
  // the multicast runs, reports the resume (state change 6). Each is true when it acted.
  bool pause();
  bool resume();
  bool isPaused() const { return paused.load(); }
  // The set's figures under the set's lock, then the ready count under the table's gate,
  // never both at once.
  MulticastProgress progressSnapshot(ProgressScan scan);
  // Scans a named set under its lock; the name is copied into name (capacity characters with
  // the terminator), which is left empty when the set has none.
  ImageSummary imageSummary(char16_t* name, uint32_t capacity);
  // The table's entries but the first, under the table's gate held shared.
  uint32_t connectedClientCount();
  // True when the set has a non-empty name.
  bool hasImageName();
  // A new copy of the set's current file name (empty when none), null when memory runs out;
  // released with release().
  char16_t* copyImageFileName();
  // Names the set under its lock; the image set's status. With clearOnFailure a name that
  // cannot be stored leaves the set without one.
  uint32_t setImageFileName(const char16_t* name, bool clearOnFailure);

  // Session lifecycle.
  void runSession();
  void stopSession();
  // Starts the multicast thread unless it runs or another start is under way; true when this
  // call started it.
  bool startMulticast();
  void stopMulticast();
  void restoreConfiguredPorts();

  // Resolver.
  bool startResolver();
  void stopResolver();
  void runResolver();

  // Session logic (the session thread only).
  void dispatchMessages();
  void authenticate(const uint8_t* message, ClientSlot& slot);
  void serveDataRequest(const uint8_t* message, ClientSlot& slot);

  // Multicast thread body and its pass control; results are MulticastResult codes or image
  // set statuses, 0 to go on.
  void runMulticast();
  uint32_t requestInstructions();
  uint32_t checkpoint(bool endOfPass);
  uint32_t serveRecasts();

  // Sending to the group (the multicast thread only). sendDataDatagram sends one paced data
  // datagram from the set's position and reports the image bytes it carried in *sent; at
  // packet delay 0 the datagram joins dataBatch instead, which goes out when it is full and
  // at flushDataBatch (before the thread holds the stream, pauses or sends anything else).
  // sendToGroup returns the largest count one send took, 0 when nothing went out, -1 when a
  // send failed.
  bool openGroupSocket();
  uint32_t sendDataDatagram(uint32_t* sent);
  uint32_t flushDataBatch();
  // Counts a hand-off of the set's lock that ran out its bound; logs the count every 10 s.
  void noteHandOffLapse();
  int32_t sendToGroup(const uint8_t* bytes, uint32_t length);
  bool sendAnnouncement();
  bool sendPassEnd();

  ThreadControl multicastThread;
  ThreadControl sessionThread;
  ThreadControl resolverThread;
  // Taken by exchange for the whole of a startMulticast, so that two starts never overlap.
  std::atomic<bool> multicastStarting{false};

  // Declared before the transport so that the transport (and its threads) goes first on
  // destruction; the table only keeps a reference to the transport's flags.
  ClientTable clients{transport};
  ClientTransport transport;

  uint32_t keepAliveIdleSec = DefaultKeepAliveIdleSec;
  uint32_t keepAliveShortSec = DefaultKeepAliveShortSec;
  int64_t announceInterval = 0;
  int64_t lastAnnounceTime = 0;
  uint32_t packetDelayTicks = 0;
  uint32_t activePacketDelayTicks = 0;
  uint32_t maxPacketDelayTicks = 0;
  RecastList recastList;
  int64_t counterFrequency = 1;
  std::atomic<int64_t> lastRecastRequestTime{0};
  // Set by the session thread when a client starts waiting for a recast, so that the
  // multicast thread walks the clients to tell them only while someone waits.
  std::atomic<bool> recastWaiting{false};
  // Counted up by the multicast thread with every announcement, so that the session thread
  // knows when the bounds on a client's recast requests start again.
  std::atomic<uint32_t> passNumber{0};
  // When the multicast thread last asked every ready client for an acknowledgement (an
  // announcement or a pass end), and how long one may owe it.
  std::atomic<int64_t> acknowledgeAskedAt{0};
  uint32_t acknowledgeBoundSec = DefaultAcknowledgeBoundSec;
  bool exitWhenDone = false;
  uint32_t autoStartClients = 0;
  EventFlags multicastEvents;
  ImageFileSet files;

  // The range being multicast: written by the instructions handler on the session thread,
  // consumed by the multicast thread after it was signalled.
  std::atomic<uint64_t> rangeStart{0};
  std::atomic<uint64_t> rangeEnd{0};
  std::atomic<uint64_t> rangeRemaining{0};
  std::atomic<uint64_t> sendPosition{0};
  std::atomic<uint32_t> rangeSequence{0};
  std::atomic<uint32_t> instructionSequence{0};

  sockaddr_storage multicastGroup{};
  Socket multicastSocket = InvalidSocket;
  uint32_t packetSize = DefaultPacketSize;
  // The packet size in force during a multicast, copied when it starts: packetBuffer holds
  // this many bytes whatever the configuration does meanwhile.
  uint32_t activePacketSize = 0;
  uint8_t* packetBuffer = nullptr;
  // The multicast thread's own: usable only during a multicast at packet delay 0.
  DatagramBatch dataBatch;
  // The multicast thread's own: the hand-offs of the set's lock in which a waiting taker was
  // not in within the bound, since the last line about them, and when that line was logged.
  uint32_t handOffLapses = 0;
  uint64_t handOffLapseLogTime = 0;

  std::atomic<Socket> resolverSocket{InvalidSocket};
  // True while the session's listener takes connections (set by the session thread): the
  // resolver answers look-ups only then, so that a client started with the server is never
  // sent to a port that nobody listens on yet, or to port 0 before the system chose one.
  std::atomic<bool> sessionAccepting{false};
  uint32_t resolverPort = DefaultResolverPort;

  // Failed and accepted authentications by source address; the session thread's own.
  AuthThrottle authThrottle;

  // Owned 8-bit texts (automatic code page), null until configured.
  char* password = nullptr;
  char* sessionName = nullptr;
  char* multicastAddressText = nullptr;

  // Ports in effect: 0 until resolved when the server starts; the session thread writes them.
  std::atomic<uint32_t> multicastPort{0};
  std::atomic<uint32_t> tcpPort{0};
  uint32_t configuredMulticastPort = 0;
  uint32_t configuredTcpPort = 0;

  // Result code of the multicast that ended last (0: the image was sent to the end).
  std::atomic<uint32_t> lastMulticastResult{0};

  // Non-zero while the multicast thread is inside onMulticastDone: the thread has already
  // marked itself finished, so stopMulticast waits on this before the object may go.
  std::atomic<uint32_t> doneNotifications{0};

  std::atomic<bool> paused{false};
  bool interfacePinned = false;
  GrowArray<sockaddr_storage> localAddresses{ClientTableGrowStep};
};

}  // namespace brantis
