// Who is at the other end of a control connection (the kernel's record of the peer's user and
// groups), and whether that peer may give the server commands: root, the server's own user
// and the members of the control group, no one else.
#pragma once

#include <cstdint>

namespace brantis {

class PeerIdentity {
 public:
  PeerIdentity() = default;
  ~PeerIdentity();
  PeerIdentity(const PeerIdentity&) = delete;
  PeerIdentity& operator=(const PeerIdentity&) = delete;

  // Reads the peer of a connected Unix socket: its user and group (SO_PEERCRED) and its
  // supplementary groups (SO_PEERGROUPS). False when the system tells neither, or memory ran
  // out for a long list of groups.
  bool read(int descriptor);
  // A peer as the tests make one; false when memory ran out.
  bool assign(uint32_t uid, uint32_t gid, const uint32_t* groups, uint32_t groupCount);

  uint32_t uid() const { return uid_; }
  uint32_t gid() const { return gid_; }
  bool inGroup(uint32_t group) const;

 private:
  bool keepGroups(const uint32_t* groups, uint32_t count);

  uint32_t uid_ = UINT32_MAX;
  uint32_t gid_ = UINT32_MAX;
  uint32_t* groups_ = nullptr;
  uint32_t groupCount_ = 0;
};

// Root, the server's own user, or a peer whose group or one of whose supplementary groups is
// controlGroup.
bool peerAdmitted(const PeerIdentity& peer, uint32_t serverUid, uint32_t controlGroup);

}  // namespace brantis
