#include "server/client_events.h"

#include <cstring>

#include "platform/memory.h"
#include "server/client_slot.h"
#include "server/window_messages.h"
#include "support/text_conversion.h"

namespace brantis {

void freeClientSnapshot(ClientSnapshot* snapshot) {
  if (snapshot == nullptr) {
    return;
  }
  release(snapshot->program);
  release(snapshot);
}

ClientEventQueue::~ClientEventQueue() { clear(); }

bool ClientEventQueue::push(ClientSnapshot* snapshot) {
  // The queue's lock guards the pointer array only; producers on any thread and the front-end
  // take it, and nothing else is taken while it is held.
  CriticalSectionHold hold(criticalSection);
  return items_.append(snapshot);
}

ClientSnapshot* ClientEventQueue::takeFront() {
  CriticalSectionHold hold(criticalSection);
  if (head_ == items_.count()) {
    return nullptr;
  }
  ClientSnapshot* front = items_[head_++];
  // The taken entries are cut off once they are half the array: removing the first one each
  // time moved all the others, under the lock the producers wait for, and a recast storm
  // queues tens of thousands of events.
  if (head_ == items_.count() || head_ >= items_.count() / 2) {
    items_.removeFirst(head_);
    head_ = 0;
  }
  return front;
}

void ClientEventQueue::clear() {
  CriticalSectionHold hold(criticalSection);
  for (uint32_t i = head_; i < items_.count(); ++i) {
    freeClientSnapshot(items_[i]);
  }
  items_.clear();
  head_ = 0;
}

ClientEventQueue& clientEventQueue() {
  static ClientEventQueue queue;
  return queue;
}

void postClientEvent(const ClientSlot& slot, uint32_t code, uint32_t refusal) {
  auto* snapshot = static_cast<ClientSnapshot*>(allocate(sizeof(ClientSnapshot)));
  if (snapshot == nullptr) {
    return;
  }
  std::memset(static_cast<void*>(snapshot), 0, sizeof(ClientSnapshot));
  snapshot->code = code;
  snapshot->clientId = slot.clientId;
  snapshot->flags = loadFlags(slot);
  snapshot->lostCount = loadCounter(slot.lostCount);
  snapshot->waitCount = loadCounter(slot.waitCount);
  if (code == ClientAdded) {
    std::memcpy(&snapshot->peerAddress, &slot.peerAddress, sizeof(snapshot->peerAddress));
  }
  snapshot->refusal = refusal;
  if (code == ClientBecameReady || code == ClientAuthenticated) {
    // The text came from a client; a local copy guarantees its terminator.
    char program[ProgramCapacity];
    std::memcpy(program, slot.program, sizeof(program));
    program[ProgramCapacity - 1] = 0;
    snapshot->program = newWide(conversionCodePage, program);
  }
  if (!clientEventQueue().push(snapshot)) {
    freeClientSnapshot(snapshot);
    return;
  }
  postWindowMessage(MSG_CLIENT_EVENT, code, 0);
}

}  // namespace brantis
