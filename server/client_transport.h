// The TCP side of a session: the listening socket, the accept-and-receive thread that cuts
// each client's stream into control messages for the session thread, and the send thread
// that drains every outbox in 128-byte pieces without ever blocking on one slow client.
#pragma once

#include <atomic>
#include <cstdint>

#include "server/client_table.h"
#include "server/event_flags.h"
#include "server/thread_control.h"

namespace brantis {

// Bits of the transport's flags (the send thread's wake-up word).
constexpr uint32_t SendWakeBit = 0x2;
// Bit the accept-and-receive thread signals on its owner when a message reached an inbox.
constexpr uint32_t MessageArrivedBit = 0x1;

constexpr uint32_t SendPieceSize = 128;
constexpr uint32_t ListenerReceiveBuffer = 1048576;
constexpr uint32_t ListenerSendBuffer = 65536;

class ClientTransport : public EventFlags {
 public:
  ClientTransport();
  ~ClientTransport() override;

  // port is in-out: 0 asks the system to choose, and the chosen port is written back.
  bool openListener(ClientTable& table, uint32_t& port);
  bool startAcceptThread();
  bool startSendThread();
  void stopAcceptThread();
  void stopSendThread();
  void dropAllClients();
  void closeListener();

  void acceptReceiveLoop();
  void sendLoop();

  std::atomic<uint32_t> lastError{0};
  // The flags that receive MessageArrivedBit; set before the accept thread starts.
  std::atomic<EventFlags*> owner{nullptr};
  std::atomic<ClientTable*> table{nullptr};
  ThreadControl acceptThread;
  ThreadControl sendThread;
};

}  // namespace brantis
