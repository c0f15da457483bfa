#include "multicast/multicast_roll.h"

#include <cstring>

namespace brantis {

namespace {

uint32_t percentOf(uint64_t position, uint64_t whole) {
  if (whole == 0 || position >= whole) {
    return whole == 0 ? 0 : 100;
  }
  return static_cast<uint32_t>(static_cast<double>(position) / static_cast<double>(whole) * 100);
}

}  // namespace

void MulticastRoll::begin(ClientTable& clients, uint64_t imageBytes) {
  entries_.clear();
  gone_.clear();
  ready_ = 0;
  stayed_ = 0;
  nextReport_ = 0;
  imageBytes_ = imageBytes;
  {
    // Until this multicast finishes there is no roll call to word: a set-up that fails never
    // reaches the clients.
    CriticalSectionHold hold(publishLock_);
    published_ = RollCall{};
  }
  seenDepartures_ = clients.departures.load(std::memory_order_acquire);
  // Shared: the slots stay in place while they are read; flags change atomically.
  SharedHold hold(clients);
  for (uint32_t i = 1; i < clients.clientSlots.count(); ++i) {
    const ClientSlot& slot = clients.clientSlots[i];
    if ((loadFlags(slot) & (Ready | Dropping)) != Ready) {
      continue;
    }
    // A client the roll has no room for is counted all the same, only never named.
    ++ready_;
    Entry* entry = entries_.appendZeroed();
    if (entry == nullptr) {
      continue;
    }
    entry->clientId = slot.clientId;
    entry->client.address = slot.peerAddress;
    std::memcpy(entry->client.program, slot.program, sizeof entry->client.program);
    entry->client.program[ProgramCapacity - 1] = 0;
  }
}

void MulticastRoll::noteGone(Entry& entry, uint64_t position) {
  entry.gone = true;
  entry.client.percent = percentOf(position, imageBytes_);
  // A departure the order has no room for is counted, only never named.
  gone_.append(static_cast<uint32_t>(&entry - entries_.items()));
}

void MulticastRoll::noteDepartures(ClientTable& clients, uint64_t position) {
  const uint32_t departures = clients.departures.load(std::memory_order_acquire);
  if (departures == seenDepartures_) {
    return;
  }
  seenDepartures_ = departures;
  // Shared, as above. A client is gone when its slot is, or when it is on its way out.
  SharedHold hold(clients);
  for (uint32_t e = 0; e < entries_.count(); ++e) {
    Entry& entry = entries_[e];
    if (entry.gone) {
      continue;
    }
    bool present = false;
    for (uint32_t i = 1; i < clients.clientSlots.count() && !present; ++i) {
      const ClientSlot& slot = clients.clientSlots[i];
      present = slot.clientId == entry.clientId && (loadFlags(slot) & (Ready | Dropping)) == Ready;
    }
    if (!present) {
      noteGone(entry, position);
    }
  }
}

void MulticastRoll::noteStayed(const ClientSlot& slot) {
  ++stayed_;
  for (uint32_t e = 0; e < entries_.count(); ++e) {
    if (entries_[e].clientId == slot.clientId) {
      entries_[e].stayed = true;
      return;
    }
  }
  // Ready after the roll was taken: it took part all the same.
  ++ready_;
}

void MulticastRoll::finish(uint64_t position) {
  // Whoever was not told has gone by now, whether the table has noticed or not.
  for (uint32_t e = 0; e < entries_.count(); ++e) {
    if (!entries_[e].gone && !entries_[e].stayed) {
      noteGone(entries_[e], position);
    }
  }
  RollCall call;
  call.ready = ready_;
  call.stayed = stayed_;
  call.departed = ready_ > stayed_ ? ready_ - stayed_ : 0;
  for (uint32_t g = 0; g < gone_.count() && call.named < DeparturesNamed; ++g) {
    call.departures[call.named++] = entries_[gone_[g]].client;
  }
  CriticalSectionHold hold(publishLock_);
  published_ = call;
}

const Departure* MulticastRoll::takeDeparture() {
  if (nextReport_ >= gone_.count()) {
    return nullptr;
  }
  return &entries_[gone_[nextReport_++]].client;
}

RollCall MulticastRoll::lastRollCall() const {
  CriticalSectionHold hold(publishLock_);
  return published_;
}

}  // namespace brantis
