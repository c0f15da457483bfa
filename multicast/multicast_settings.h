// The configuration a multicast runs with: the packet size and delay, the group, the keep-alive
// times and the bound on a client's acknowledgement. The server carries it as its base, so the
// front-ends configure one object and the multicast thread reads the same fields.
#pragma once

#include <atomic>
#include <cstdint>

namespace brantis {

constexpr uint32_t DefaultKeepAliveIdleSec = 1800;
constexpr uint32_t DefaultKeepAliveShortSec = 60;
constexpr uint32_t DefaultPacketSize = 1472;
// The UDP port on which the session name is looked up.
constexpr uint32_t DefaultResolverPort = 31527;
// A ready client that owes an acknowledgement this long, not busy and with no recast request
// in between, is dropped: a live machine answers in well under a second.
constexpr uint32_t DefaultAcknowledgeBoundSec = 30;

// Written by the front-end while the session is stopped and read by the worker threads without
// a lock; the port, which a starting session may settle, is atomic.
struct MulticastSettings {
  uint32_t keepAliveIdleSec = DefaultKeepAliveIdleSec;
  uint32_t keepAliveShortSec = DefaultKeepAliveShortSec;
  int64_t announceInterval = 0;
  uint32_t packetDelayTicks = 0;
  uint32_t maxPacketDelayTicks = 0;
  // Off by default: the rate is then the packet delay's alone. On, the multicast thread finds
  // the rate the path carries from the clients' losses, never faster than the packet delay.
  bool adaptivePacing = false;
  int64_t counterFrequency = 1;
  uint32_t acknowledgeBoundSec = DefaultAcknowledgeBoundSec;
  bool exitWhenDone = false;
  uint32_t packetSize = DefaultPacketSize;
  // Owned 8-bit text (automatic code page), null until configured.
  char* multicastAddressText = nullptr;
  // In effect: 0 until the starting session settles it; the session thread writes it.
  std::atomic<uint32_t> multicastPort{0};
};

}  // namespace brantis
