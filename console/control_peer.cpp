/*
 * Records who is at the other end of a connected socket and judges whether that peer is admitted.
 * Both read and assign set the user and group, then pass the supplementary groups to keepGroups,
 * which owns the heap copy. peerAdmitted works on those stored numbers alone.
 */
#include "console/control_peer.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>

#include "platform/memory.h"

namespace brantis {

namespace {

// Most users are in a few groups; a longer list is read into a block of its size.
constexpr uint32_t GroupsOnStack = 64;

}  // namespace

PeerIdentity::~PeerIdentity() { release(groups_); }

// The count stays 0 until the copy is in place, so a failed allocation leaves an empty list, not a
// count over a null pointer. The old list is freed first: groups must not point into it.
bool PeerIdentity::keepGroups(const uint32_t* groups, uint32_t count) {
  release(groups_);
  groups_ = nullptr;
  groupCount_ = 0;
  if (count == 0) {
    return true;
  }
  groups_ = static_cast<uint32_t*>(allocate(count * sizeof(uint32_t)));
  if (groups_ == nullptr) {
    return false;
  }
  std::memcpy(groups_, groups, count * sizeof(uint32_t));
  groupCount_ = count;
  return true;
}

bool PeerIdentity::assign(uint32_t uid, uint32_t gid, const uint32_t* groups, uint32_t groupCount) {
  uid_ = uid;
  gid_ = gid;
  return keepGroups(groups, groupCount);
}

bool PeerIdentity::read(int descriptor) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials) {
    return false;
  }
  uid_ = credentials.uid;
  gid_ = credentials.gid;
  static_assert(sizeof(gid_t) == sizeof(uint32_t));
  uint32_t onStack[GroupsOnStack];
  length = sizeof onStack;
  // length goes in as the room in bytes and comes back as the bytes filled: 12 bytes are 3 groups.
  if (getsockopt(descriptor, SOL_SOCKET, SO_PEERGROUPS, onStack, &length) == 0) {
    return keepGroups(onStack, length / sizeof(uint32_t));
  }
  // On ERANGE the kernel has put the size it needs, in bytes, into length.
  if (errno != ERANGE || length == 0) {
    // Without the list the peer is judged by its user and group alone.
    return keepGroups(nullptr, 0);
  }
  auto* groups = static_cast<uint32_t*>(allocate(length));
  if (groups == nullptr) {
    return false;
  }
  // A list that outgrew the block meanwhile makes the whole read fail.
  const bool taken = getsockopt(descriptor, SOL_SOCKET, SO_PEERGROUPS, groups, &length) == 0 &&
                     keepGroups(groups, length / sizeof(uint32_t));
  release(groups);
  return taken;
}

bool PeerIdentity::inGroup(uint32_t group) const {
  if (gid_ == group) {
    return true;
  }
  for (uint32_t index = 0; index < groupCount_; ++index) {
    if (groups_[index] == group) {
      return true;
    }
  }
  return false;
}

bool peerAdmitted(const PeerIdentity& peer, uint32_t serverUid, uint32_t controlGroup) {
  return peer.uid() == 0 || peer.uid() == serverUid || peer.inGroup(controlGroup);
}

}  // namespace brantis
