/*
 * Keeps per-address failure counts and locks in a set-associative table, and accepted digests in a
 * second table that is scanned in full. Failures, turned-away attempts and logged refusals claim
 * an address entry, while the lock, rank and replay queries only read. An accepted digest clears
 * the address's failures and is stored for later replay checks. Times are clock ticks supplied by
 * the caller.
 */
#include "server/auth_throttle.h"

#include <cstring>

namespace brantis {

namespace {

// Widened first, so the product is computed in 64 bits.
constexpr uint64_t Seconds(uint32_t seconds) { return uint64_t{seconds} * CounterFrequency; }

// The lock after the given number of failures: none before FailuresBeforeLock, then
// FirstLockSeconds doubling with each failure, up to LongestLockSeconds.
uint64_t lockAfter(uint32_t failures) {
  if (failures < FailuresBeforeLock) {
    return 0;
  }
  uint64_t lock = Seconds(FirstLockSeconds);
  // The third failure locks for 1 s, the fourth for 2 s, the fifth for 4 s; the fifteenth would
  // reach 4096 s and is cut to 3600. Stopping at the limit also keeps lock from overflowing at
  // huge counts.
  for (uint32_t step = FailuresBeforeLock; step < failures && lock < Seconds(LongestLockSeconds); ++step) {
    lock *= 2;
  }
  return lock < Seconds(LongestLockSeconds) ? lock : Seconds(LongestLockSeconds);
}

constexpr uint32_t ThrottledSets = ThrottledAddresses / ThrottledWays;
// The mask in setOf picks a set evenly only for a power of two; here 8192 / 8 = 1024 sets, so set
// 5 starts at entry 40.
static_assert((ThrottledSets & (ThrottledSets - 1)) == 0, "the set count is a power of two");

// The first entry of the key's set.
uint32_t setOf(const PeerKey& peer) {
  return static_cast<uint32_t>(hashOf(peer) & (ThrottledSets - 1)) * ThrottledWays;
}

}  // namespace

const AuthThrottle::AddressEntry* AuthThrottle::findAddress(const PeerKey& peer) const {
  const uint32_t first = setOf(peer);
  for (uint32_t way = 0; way < ThrottledWays; ++way) {
    const AddressEntry& entry = addresses_[first + way];
    if (entry.used && samePeer(entry.peer, peer)) {
      return &entry;
    }
  }
  return nullptr;
}

// The reference stays tied to this peer only until another claim in the same set, which may hand
// the place to a different key.
AuthThrottle::AddressEntry& AuthThrottle::claimAddress(const PeerKey& peer, uint64_t now) {
  AddressEntry* found = const_cast<AddressEntry*>(findAddress(peer));
  if (found == nullptr) {
    AddressEntry* set = &addresses_[setOf(peer)];
    found = &set[0];
    for (uint32_t way = 0; way < ThrottledWays; ++way) {
      AddressEntry& entry = set[way];
      if (!entry.used) {
        found = &entry;
        break;
      }
      // Reached only while no free place has turned up; the smallest lastSeen wins.
      if (entry.lastSeen < found->lastSeen) {
        found = &entry;
      }
    }
    *found = AddressEntry{};
    found->peer = peer;
    found->used = true;
  }
  found->lastSeen = now;
  return *found;
}

bool AuthThrottle::isLocked(const PeerKey& peer, uint64_t now, uint64_t* leftTicks) const {
  const AddressEntry* entry = findAddress(peer);
  if (entry == nullptr || now >= entry->lockedUntil) {
    *leftTicks = 0;
    return false;
  }
  *leftTicks = entry->lockedUntil - now;
  return true;
}

FailureOutcome AuthThrottle::noteFailure(const PeerKey& peer, uint64_t now) {
  AddressEntry& network = claimAddress(networkOf(peer), now);
  // The count stops at its maximum, since wrapping to 0 would lift the lock.
  if (network.failures != UINT32_MAX) {
    ++network.failures;
  }
  network.lastFailure = now;
  // Claimed second: the network's entry, claimed at the same moment, is not the one it evicts.
  AddressEntry& entry = claimAddress(peer, now);
  if (entry.failures != UINT32_MAX) {
    ++entry.failures;
  }
  // Read before it is overwritten; a newly claimed entry gives 0.
  const uint64_t previous = entry.lastFailure;
  entry.lastFailure = now;
  failed_.noteFailed(peer, now);
  const uint64_t lock = lockAfter(entry.failures);
  entry.lockedUntil = lock == 0 ? 0 : now + lock;
  return {entry.failures, lock, previous};
}

void AuthThrottle::noteTurnedAway(const PeerKey& peer, uint64_t now) {
  // The failure count is left alone, so being turned away lowers the rank without bringing a lock
  // nearer.
  claimAddress(peer, now).turnedAway = true;
  failed_.noteFailed(peer, now);
}

Standing AuthThrottle::standingOf(const PeerKey& peer) const {
  // An entry knows better than the filter: a success clears its failures, not its bit.
  const AddressEntry* entry = findAddress(peer);
  if (entry != nullptr ? entry->failures != 0 || entry->turnedAway : failed_.hasFailed(peer)) {
    return Standing::Failed;
  }
  const AddressEntry* network = findAddress(networkOf(peer));
  return network != nullptr && network->failures != 0 ? Standing::NetworkFailed : Standing::Clean;
}

bool AuthThrottle::isReplay(const sockaddr_storage& address, const uint8_t (&digest)[Md5DigestSize],
                            uint64_t clientId, uint64_t now) const {
  const PeerKey peer = peerKeyOf(address);
  const uint16_t port = peerPortOf(address);
  for (const DigestEntry& entry : digests_) {
    // noteAccepted keeps one entry per address and port, so the first match decides. The same
    // digest from the same clientId is not a replay.
    if (entry.used && entry.port == port && samePeer(entry.peer, peer) &&
        now - entry.acceptedAt < Seconds(ReplayWindowSeconds)) {
      return entry.clientId != clientId && std::memcmp(entry.digest, digest, Md5DigestSize) == 0;
    }
  }
  return false;
}

void AuthThrottle::noteAccepted(const sockaddr_storage& address, const uint8_t (&digest)[Md5DigestSize],
                                uint64_t clientId, uint64_t now) {
  const PeerKey peer = peerKeyOf(address);
  // Looked up, not claimed: an address without an entry has nothing to clear. The network's
  // failures stay on record.
  AddressEntry* failures = const_cast<AddressEntry*>(findAddress(peer));
  if (failures != nullptr) {
    failures->failures = 0;
    failures->turnedAway = false;
    failures->lockedUntil = 0;
  }
  const uint16_t port = peerPortOf(address);
  DigestEntry* chosen = &digests_[0];
  for (DigestEntry& entry : digests_) {
    if (entry.used && entry.port == port && samePeer(entry.peer, peer)) {
      chosen = &entry;
      break;
    }
    // The scan goes on past free places, because the last free one is taken and the table fills
    // from its end: an entry for this address and port may lie further on. Once the table is full,
    // the oldest acceptance gives way.
    if (!entry.used || entry.acceptedAt < chosen->acceptedAt) {
      chosen = &entry;
    }
  }
  chosen->peer = peer;
  chosen->port = port;
  chosen->used = true;
  std::memcpy(chosen->digest, digest, Md5DigestSize);
  chosen->clientId = clientId;
  chosen->acceptedAt = now;
}

bool AuthThrottle::mayLogRefusal(const PeerKey& peer, uint64_t now, uint32_t* heldBack) {
  // The line spacing lives in the address's entry, so it is lost when the entry is evicted.
  return claimAddress(peer, now).lines.allow(now, Seconds(RefusalLineSpacingSeconds), heldBack);
}

}  // namespace brantis
