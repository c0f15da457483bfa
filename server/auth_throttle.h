// What the authentication remembers between attempts, per source address: wrong digests
// (after a few, the address's attempts are refused unchecked for a time that doubles with each
// further failure), the digests it accepted with their address and port (so a captured digest
// cannot be replayed from the same address and port on a new connection), and when a refusal
// from the address was last logged. Wrong digests are also counted per network, never to lock
// it, only to rank its addresses' attempts when checks run short (GuessBudget). Both tables
// have a fixed size and give up their oldest entry to a new one, so a stranger with many
// addresses cannot make them grow; the address table is kept in small sets picked by a hash of
// the key, so a look-up stays short however large it is.
//
// Used by the session thread only (authentication runs there), so it takes no lock.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "platform/clock.h"
#include "protocol/md5.h"
#include "server/failed_address_filter.h"
#include "server/guess_budget.h"
#include "server/line_spacing.h"
#include "server/peer_key.h"

namespace brantis {

constexpr uint32_t FailuresBeforeLock = 3;
constexpr uint32_t FirstLockSeconds = 1;
constexpr uint32_t LongestLockSeconds = 3600;
constexpr uint32_t ReplayWindowSeconds = 600;
constexpr uint32_t RefusalLineSpacingSeconds = 5;
// Addresses and networks together, in sets of ThrottledWays.
constexpr uint32_t ThrottledAddresses = 8192;
constexpr uint32_t ThrottledWays = 8;
constexpr uint32_t RememberedDigests = 1024;

struct FailureOutcome {
  uint32_t failures;         // wrong digests from the address since its last success
  uint64_t lockTicks;        // how long its attempts are now refused unchecked; 0: not locked
  uint64_t previousFailure;  // when the address's failure before this one was noted; 0: none known
};

class AuthThrottle {
 public:
  // True when the address's attempts are refused now, without looking at the digest;
  // *leftTicks is the time until that ends. Creates no entry.
  bool isLocked(const PeerKey& peer, uint64_t now, uint64_t* leftTicks) const;
  // A wrong digest from the address (and so from its network).
  FailureOutcome noteFailure(const PeerKey& peer, uint64_t now);
  // An attempt from the address refused unchecked because the checks were busy: its next
  // attempts rank with those of failed addresses, so that a stranger's addresses, each turned
  // away once, no longer stand level with a client that has not tried yet.
  void noteTurnedAway(const PeerKey& peer, uint64_t now);
  // How the address's attempts rank for a check: Failed when it has failures on record or was
  // turned away (in its entry, or, once the entry has gone, in the filter), else NetworkFailed
  // when its network has failures, else Clean.
  Standing standingOf(const PeerKey& peer) const;
  // A right digest: true when the same digest was accepted from the same address and port
  // on another connection within the replay window.
  bool isReplay(const sockaddr_storage& address, const uint8_t (&digest)[Md5DigestSize], uint64_t clientId,
                uint64_t now) const;
  // An accepted digest: the address's failures are forgotten and the digest is remembered.
  void noteAccepted(const sockaddr_storage& address, const uint8_t (&digest)[Md5DigestSize],
                    uint64_t clientId, uint64_t now);
  // A refusal from the address: true when its line may be written now (at most one per
  // RefusalLineSpacingSeconds per address); *heldBack is the number of refusals from it not
  // logged since its last line.
  bool mayLogRefusal(const PeerKey& peer, uint64_t now, uint32_t* heldBack);

 private:
  struct AddressEntry {
    PeerKey peer;
    bool used;
    uint32_t failures;
    bool turnedAway;
    uint64_t lockedUntil;
    uint64_t lastFailure;
    uint64_t lastSeen;
    LineSpacing lines;
  };
  struct DigestEntry {
    PeerKey peer;
    uint16_t port;
    bool used;
    uint8_t digest[Md5DigestSize];
    uint64_t clientId;
    uint64_t acceptedAt;
  };

  const AddressEntry* findAddress(const PeerKey& peer) const;
  // The key's entry, or a new one in a free place of its set or in place of the one there seen
  // longest ago.
  AddressEntry& claimAddress(const PeerKey& peer, uint64_t now);

  AddressEntry addresses_[ThrottledAddresses] = {};
  DigestEntry digests_[RememberedDigests] = {};
  FailedAddressFilter failed_;
};

}  // namespace brantis
