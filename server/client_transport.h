// The TCP side of a session: the listening socket, the accept-and-receive thread that cuts
// each client's stream into control messages for the session thread, and the send thread
// that drains every outbox in pieces of at most 16 KiB per client per pass without ever
// blocking on one slow client.
//
// Threads and locks. The accept-and-receive thread holds the table's gate shared while it
// polls (without a time limit) and while it receives; while the transport runs it is the only
// thread that takes the gate exclusively (to add a client, to remove dropped ones, and on its
// way out), leaving its shared hold first, so its waiting poll delays nobody else. The send
// thread holds the gate shared for each pass and a client's outbox lock around one send. Only
// the accept-and-receive thread removes slots; the send thread marks them Dropping and shuts
// their connection down.
//
// Backpressure. A client whose inbox holds more than InboxHoldBytes is left out of the poll,
// so TCP holds its sender back, and looked at again every 10 ms until the session thread has
// taken it down. When an outbox comes down to OutboxHoldBytes the send thread wakes the session
// thread, which leaves a client with a fuller outbox unserved. When accept runs out of
// descriptors or memory the listener is left out for 100 ms, and the shortage is logged once
// until a connection is accepted again.
//
// Strangers. A connection that has not authenticated within authenticationLimitMs of its
// accept (or of the last time it was told to wait for a running multicast) is closed, and a
// new connection from an address that already has unauthenticatedPerAddress connections
// that have not authenticated is closed at accept; both are logged at most once every few
// seconds with a count of the lines held back. Opening the listener raises the process's soft
// descriptor limit to its hard one.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/socket.h"
#include "server/client_slot.h"
#include "server/client_table.h"
#include "server/event_flags.h"
#include "server/line_spacing.h"
#include "server/peer_line_spacing.h"
#include "server/thread_control.h"

namespace brantis {

// Bits of the transport's flags (the send thread's wake-up word).
constexpr uint32_t SendWakeBit = 0x2;
// Bit the accept-and-receive thread signals on its owner when a message reached an inbox, and
// the send thread when an outbox came down to its bound, so its client's requests are served.
// The owner (the server's session thread) dispatches the inboxes whenever it carries this bit.
constexpr uint32_t MessageArrivedBit = 0x1;

constexpr uint32_t SendPieceSize = 16384;
constexpr uint32_t ListenerReceiveBuffer = 1048576;
constexpr uint32_t ListenerSendBuffer = 65536;

constexpr uint32_t DefaultAuthenticationLimitMs = 10000;
constexpr uint32_t DefaultUnauthenticatedPerAddress = 16;
constexpr uint32_t StrangerLineSpacingMs = 5000;

// Values of lastError besides the socket and name-resolution codes.
constexpr uint32_t TransportOutOfMemory = 8;
constexpr uint32_t TransportNoEvent = 1450;

// The most one read of a client's socket takes; an inbox past its hold bound grows by at most
// this much before its client is no longer read.
constexpr size_t ReceiveChunkBytes = 4096;

class ClientTransport : public EventFlags {
 public:
  ClientTransport();
  ~ClientTransport() override;

  // port is in-out: 0 asks the system to choose, and the chosen port is written back.
  // Drops every client and replaces the table's arrays with the listener's entry 0.
  bool openListener(ClientTable& table, uint32_t& port);
  bool startAcceptThread();
  bool startSendThread();
  // Wakes the accept-and-receive thread by shutting the listener down; the thread drops every
  // client, closes the listener and frees the arrays on its way out. Then clears owner.
  void stopAcceptThread();
  void stopSendThread();
  // Closes every client connection, posting ClientRemoved for each slot not already Dropping,
  // and empties the client part of the table. Takes the gate exclusively.
  void dropAllClients();
  // Shuts the listener down, closes it and marks entry 0 invalid. Takes the gate exclusively,
  // so it is for the session thread (no transport thread running) and the accept-and-receive
  // thread itself; a stop wakes that thread with a shutdown only.
  void closeListener();

  void acceptReceiveLoop();
  void sendLoop();

  std::atomic<uint32_t> lastError{0};
  // The flags that receive MessageArrivedBit; set before the accept thread starts.
  std::atomic<EventFlags*> owner{nullptr};
  std::atomic<ClientTable*> table{nullptr};
  ThreadControl acceptThread;
  ThreadControl sendThread;
  // Bounds on connections that have not authenticated; set before the accept thread starts.
  uint32_t authenticationLimitMs = DefaultAuthenticationLimitMs;
  uint32_t unauthenticatedPerAddress = DefaultUnauthenticatedPerAddress;

 protected:
  // A transport whose wake-up event is missing, as a failed creation leaves it: openListener
  // then fails with TransportNoEvent.
  explicit ClientTransport(WithoutEvent);

 private:
  struct SendOutcome {
    bool moreWork;
    bool sentAny;
  };

  void shutDownListener();
  void closeListenerHeld(ClientTable& clients) REQUIRES(clients);
  bool createListener(ClientTable& clients, uint32_t& port) REQUIRES(clients);
  int32_t chooseWatched(ClientTable& clients) REQUIRES_SHARED(clients);
  // Leaves the shared hold for the exclusive one that adds the client, and takes it again.
  void acceptClient(ClientTable& clients) REQUIRES_SHARED(clients);
  bool refuseStranger(ClientTable& clients, const sockaddr_storage& address) REQUIRES_SHARED(clients);
  void closeLateClients(ClientTable& clients) REQUIRES_SHARED(clients);
  void receiveFrom(ClientTable& clients, uint32_t index, bool& cleanUp) REQUIRES_SHARED(clients);
  void logDrop(const ClientSlot& slot, uint32_t eventCode, int result, uint32_t error);
  // What extracting the whole messages of a slot's assembly buffer came to.
  enum class Extracted { Nothing, Messages, FramingLost };
  Extracted extractMessages(ClientSlot& slot, Socket socket);
  void removeDroppedClients(ClientTable& clients) EXCLUDES(clients);
  void dropAllClientsHeld(ClientTable& clients) REQUIRES(clients);
  SendOutcome sendPass(ClientTable& clients, bool& cleanUp) EXCLUDES(clients);
  void shutDownDroppedClients(ClientTable& clients) EXCLUDES(clients);

  // The accept-and-receive thread's own: the counter value at which a back-off from the
  // listener ends (0: none), and whether the shortage behind it has been logged.
  uint64_t listenerPausedUntil_ = 0;
  bool shortageLogged_ = false;
  // Also its own: the earliest moment a connection's bound on authenticating runs out (0:
  // none is waiting), and the spacing of the lines about strangers.
  uint64_t nextAuthenticationDeadline_ = 0;
  LineSpacing refusedLines_;
  LineSpacing lateLines_;
  // Also its own (no other thread logs a failed receive): the spacing of the lines about
  // connections dropped for an error, per address.
  PeerLineSpacing droppedLines_;
};

}  // namespace brantis
