#include "server/client_events.h"

#include <cstring>

#include "server/client_slot.h"
#include "server/window_messages.h"
#include "support/text_conversion.h"

namespace brantis {

void postClientEvent(const ClientSlot& slot, uint32_t code, uint32_t detail) {
  ClientSnapshot snapshot{};
  snapshot.code = code;
  snapshot.clientId = slot.clientId;
  snapshot.flags = loadFlags(slot);
  snapshot.lostCount = loadCounter(slot.lostCount);
  snapshot.waitCount = loadCounter(slot.waitCount);
  if (code == ClientAdded) {
    std::memcpy(&snapshot.peerAddress, &slot.peerAddress, sizeof(snapshot.peerAddress));
  }
  snapshot.refusal = code == ClientRefused ? detail : 0;
  snapshot.goneReason = code == ClientRemoved ? detail : 0;
  // The snapshot lives for the post only, so its text can live on this stack too; it never
  // takes more units than the client's bytes.
  char16_t wide[ProgramCapacity];
  if (code == ClientBecameReady || code == ClientAuthenticated) {
    // The text came from a client; a local copy guarantees its terminator.
    char program[ProgramCapacity];
    std::memcpy(program, slot.program, sizeof(program));
    program[ProgramCapacity - 1] = 0;
    snapshot.program = toWide(conversionCodePage, wide, ProgramCapacity, program, -1);
  }
  postClientSnapshot(snapshot);
}

void postClientSnapshot(const ClientSnapshot& snapshot) {
  postWindowMessage(MSG_CLIENT_EVENT, snapshot.code, reinterpret_cast<intptr_t>(&snapshot));
}

}  // namespace brantis
