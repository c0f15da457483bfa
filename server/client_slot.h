// One connected client of a running session: its socket address, the partly received control
// message, its two byte queues, its state word and counters. Slots live by value in the
// client table's array; the state word and counters change only atomically.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "server/server_reports.h"
#include "support/locked_buffer.h"

namespace brantis {

constexpr uint32_t AssemblyCapacity = 64;

struct ClientSlot {
  uint64_t clientId;
  sockaddr_storage peerAddress;
  uint8_t assembly[AssemblyCapacity];
  uint64_t assemblyLength;
  LockedBuffer* inbox;   // owned; complete received messages in arrival order
  LockedBuffer* outbox;  // owned; bytes waiting for the send thread
  uint32_t peerAddressLength;
  uint32_t flags;  // ClientFlags; only through the helpers below
  uint32_t lostCount;
  uint32_t waitCount;
  char program[ProgramCapacity];
  bool authenticated;  // set by the session thread; others read it with isAuthenticated
  // The client has asked for the image manifest's capabilities on this connection, so its
  // requests at the manifest's positions are answered from it. The session thread's alone.
  bool manifestDiscovered;
  // Counter value from which the time the client may take for an owed acknowledgement runs
  // again: its latest accepted recast request, its latest not-busy report, or the Recast
  // finished it was sent. Written by the session and multicast threads, read by the multicast
  // thread, through loadTime and storeTime.
  int64_t acknowledgeClock;
  // What the client asked for in the current pass, for the bounds on recast requests; the
  // session thread's alone. recastPass says which pass the counts belong to.
  uint32_t recastPass;
  uint32_t passSeries;
  uint64_t passPositions;
  uint64_t seriesPositions;
  // Recast requests refused because their position lay outside the pass or the image.
  uint32_t recastFaults;
  // Counter ticks from which the bound on authenticating counts: the accept, or the last time
  // the client was told to wait for a running multicast. Through the helpers below.
  uint64_t authenticationClock;
};

// The state word and counters are shared between the session, multicast and transport
// threads; these are the only ways to touch them.
inline uint32_t loadFlags(const ClientSlot& slot) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(slot.flags)).load(std::memory_order_acquire);
}
inline bool hasFlags(const ClientSlot& slot, uint32_t bits) { return (loadFlags(slot) & bits) == bits; }
// Both return the state word as it was before the change.
inline uint32_t setFlags(ClientSlot& slot, uint32_t bits) {
  return std::atomic_ref<uint32_t>(slot.flags).fetch_or(bits, std::memory_order_acq_rel);
}
inline uint32_t clearFlags(ClientSlot& slot, uint32_t bits) {
  return std::atomic_ref<uint32_t>(slot.flags).fetch_and(~bits, std::memory_order_acq_rel);
}
inline uint32_t loadCounter(const uint32_t& counter) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(counter)).load(std::memory_order_relaxed);
}
inline void incrementCounter(uint32_t& counter) {
  std::atomic_ref<uint32_t>(counter).fetch_add(1, std::memory_order_relaxed);
}
inline int64_t loadTime(const int64_t& time) {
  return std::atomic_ref<int64_t>(const_cast<int64_t&>(time)).load(std::memory_order_acquire);
}
inline void storeTime(int64_t& time, int64_t value) {
  std::atomic_ref<int64_t>(time).store(value, std::memory_order_release);
}
// The session thread authenticates; the accept-and-receive thread closes connections that
// have not authenticated in time.
inline bool isAuthenticated(const ClientSlot& slot) {
  return std::atomic_ref<bool>(const_cast<bool&>(slot.authenticated)).load(std::memory_order_acquire);
}
inline void markAuthenticated(ClientSlot& slot) {
  std::atomic_ref<bool>(slot.authenticated).store(true, std::memory_order_release);
}
inline uint64_t loadAuthenticationClock(const ClientSlot& slot) {
  return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(slot.authenticationClock))
      .load(std::memory_order_relaxed);
}
inline void restartAuthenticationClock(ClientSlot& slot, uint64_t now) {
  std::atomic_ref<uint64_t>(slot.authenticationClock).store(now, std::memory_order_relaxed);
}

}  // namespace brantis
