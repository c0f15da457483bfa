#include "server/client_event_queue.h"

#include <cstring>

#include "platform/memory.h"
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

}  // namespace brantis
