#include "server/client_transport.h"

#include "server/client_events.h"
#include "server/spin_gate.h"
#include "server/transport_internal.h"

namespace brantis {

using namespace transport_internal;

namespace {

void acceptEntry(void* owner) { static_cast<ClientTransport*>(owner)->acceptReceiveLoop(); }

void sendEntry(void* owner) { static_cast<ClientTransport*>(owner)->sendLoop(); }

}  // namespace

// Sockets need no start-up on this platform: the start-up result is always success.
ClientTransport::ClientTransport() = default;

ClientTransport::ClientTransport(WithoutEvent) : EventFlags(WithoutEvent{}) {}

// Both loops run on this object, so the stops come before its members are destroyed.
ClientTransport::~ClientTransport() {
  stopSendThread();
  stopAcceptThread();
  table.store(nullptr, std::memory_order_release);
}

void ClientTransport::dropAllClients() {
  ClientTable* clients = table.load(std::memory_order_acquire);
  if (clients == nullptr) {
    return;
  }
  ExclusiveHold hold(*clients);
  dropAllClientsHeld(*clients);
}

void ClientTransport::dropAllClientsHeld(ClientTable& clients) {
  for (uint32_t index = clients.clientSlots.count(); index-- > 1;) {
    ClientSlot& slot = clients.clientSlots[index];
    const Socket socket = socketOf(clients.sockets[index]);
    if (socket != InvalidSocket) {
      shutDownAndClose(socket);
      clients.sockets[index].socket = InvalidPollHandle;
    }
    if (!hasFlags(slot, Dropping)) {
      postClientEvent(slot, ClientRemoved, GoneServerStopped);
    }
    clients.removeSlot(index);
  }
}

bool ClientTransport::startAcceptThread() { return acceptThread.start(&acceptEntry, this); }

bool ClientTransport::startSendThread() { return sendThread.start(&sendEntry, this); }

void ClientTransport::stopAcceptThread() {
  auto wake = [this] { shutDownListener(); };
  auto forgetOwner = [this] { owner.store(nullptr, std::memory_order_release); };
  acceptThread.stop(wake, forgetOwner);
}

void ClientTransport::stopSendThread() {
  auto wake = [this] { signal(SendWakeBit); };
  sendThread.stop(wake);
}

}  // namespace brantis
