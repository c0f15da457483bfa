// The socket a server offers on every local address of one port (the TCP listener, the UDP
// resolver): the first IPv6 wildcard address the system offers, made dual-stack so that IPv4
// peers reach it too, or else the last address offered, bound to the port.
#pragma once

#include <cstdint>

#include "platform/socket.h"

namespace brantis {

// Where opening stopped; Opened when the socket is bound.
enum class WildcardStep : uint32_t { Opened, Resolve, Create, SetUp, DualStack, Bind };

struct WildcardOutcome {
  WildcardStep step = WildcardStep::Opened;
  // The name-resolution code for Resolve, what the set-up returned for SetUp, otherwise the
  // socket error of the failed call.
  int error = 0;
  // The socket once it was created, also when a later step failed; it is the caller's to close.
  Socket socket = InvalidSocket;
};

// The caller's own options on the new socket, applied before it is made dual-stack and bound.
// Returns 0, or the (non-zero) error that ends the opening.
using WildcardSetUp = int (*)(Socket socket, void* context);

// Resolves the passive address of `port` for `type` and `protocol`, creates the socket with
// `type | creationFlags`, runs `setUp` (when given) on it, turns IPv6-only off on an IPv6 socket
// and binds it.
WildcardOutcome openWildcardSocket(int type, int creationFlags, int protocol, uint32_t port,
                                   WildcardSetUp setUp, void* context);

}  // namespace brantis
