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

ClientSnapshot* copyClientSnapshot(const ClientSnapshot& snapshot) {
  auto* copy = static_cast<ClientSnapshot*>(allocate(sizeof(ClientSnapshot)));
  if (copy == nullptr) {
    return nullptr;
  }
  std::memcpy(static_cast<void*>(copy), &snapshot, sizeof(ClientSnapshot));
  copy->program = nullptr;
  if (snapshot.program != nullptr) {
    copy->program = duplicateString(snapshot.program);
    if (copy->program == nullptr) {
      release(copy);
      return nullptr;
    }
  }
  return copy;
}

ClientEventQueue::~ClientEventQueue() { clear(); }

bool ClientEventQueue::push(ClientSnapshot* snapshot) {
  // The queue's lock guards the pointer array only; producers on any thread (inside the
  // server's delivery of the event) and the front-end take it, and nothing else is taken while
  // it is held.
  CriticalSectionHold hold(criticalSection);
  return items_.append(snapshot);
}

bool ClientEventQueue::pushCopy(const ClientSnapshot& snapshot) {
  ClientSnapshot* copy = copyClientSnapshot(snapshot);
  if (copy == nullptr) {
    return false;
  }
  if (!push(copy)) {
    freeClientSnapshot(copy);
    return false;
  }
  return true;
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

void postClientEvent(const ClientSlot& slot, uint32_t code, uint32_t refusal) {
  ClientSnapshot snapshot;
  std::memset(static_cast<void*>(&snapshot), 0, sizeof(ClientSnapshot));
  snapshot.code = code;
  snapshot.clientId = slot.clientId;
  snapshot.flags = loadFlags(slot);
  snapshot.lostCount = loadCounter(slot.lostCount);
  snapshot.waitCount = loadCounter(slot.waitCount);
  if (code == ClientAdded) {
    std::memcpy(&snapshot.peerAddress, &slot.peerAddress, sizeof(snapshot.peerAddress));
  }
  snapshot.refusal = refusal;
  if (code == ClientBecameReady || code == ClientAuthenticated) {
    // The text came from a client; a local copy guarantees its terminator.
    char program[ProgramCapacity];
    std::memcpy(program, slot.program, sizeof(program));
    program[ProgramCapacity - 1] = 0;
    snapshot.program = newWide(conversionCodePage, program);
  }
  postClientSnapshot(snapshot);
  release(snapshot.program);
}

void postClientSnapshot(const ClientSnapshot& snapshot) {
  postWindowMessage(MSG_CLIENT_EVENT, snapshot.code, reinterpret_cast<intptr_t>(&snapshot));
}

}  // namespace brantis
