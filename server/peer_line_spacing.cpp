/*
 * Finds a peer's entry by linear scan, choosing in the same pass the one to overwrite if the peer
 * is absent.
 */
#include "server/peer_line_spacing.h"

namespace brantis {

bool PeerLineSpacing::allow(const PeerKey& peer, uint64_t now, uint64_t spacingTicks, uint32_t* heldBack) {
  Entry* chosen = &entries_[0];
  for (Entry& entry : entries_) {
    if (entry.used && samePeer(entry.peer, peer)) {
      return entry.lines.allow(now, spacingTicks, heldBack);
    }
    // A free entry beats a used one and, once chosen, stays chosen.
    if (chosen->used && (!entry.used || entry.lines.lastLine < chosen->lines.lastLine)) {
      chosen = &entry;
    }
  }
  *chosen = Entry{};
  chosen->peer = peer;
  chosen->used = true;
  return chosen->lines.allow(now, spacingTicks, heldBack);
}

}  // namespace brantis
