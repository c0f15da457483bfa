/*
 * Opens a socket on the wildcard address of one port: the port is resolved to candidate addresses,
 * one is chosen, and a socket is created, configured and bound from it. The first step that fails
 * ends the sequence and is recorded with its error, while a socket already created stays in the
 * outcome.
 */
#include "platform/wildcard_socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>

namespace brantis {

namespace {

// Holds any 32-bit port in decimal.
constexpr uint32_t PortTextSize = 16;

// A dual-stack IPv6 socket serves IPv4 peers too; without IPv6 the last result is taken.
const addrinfo* chooseAddress(const addrinfo* results) {
  // An empty list leaves this null, which openWildcardSocket reports as a failed look-up.
  const addrinfo* chosen = nullptr;
  for (const addrinfo* result = results; result != nullptr; result = result->ai_next) {
    chosen = result;
    if (result->ai_family == AF_INET6) {
      break;
    }
  }
  return chosen;
}

WildcardOutcome setUpAndBind(const addrinfo& chosen, int creationFlags, WildcardSetUp setUp, void* context) {
  WildcardOutcome outcome;
  outcome.socket = ::socket(chosen.ai_family, chosen.ai_socktype | creationFlags, chosen.ai_protocol);
  if (outcome.socket == InvalidSocket) {
    outcome.step = WildcardStep::Create;
    outcome.error = lastSocketError();
    return outcome;
  }
  if (setUp != nullptr) {
    const int error = setUp(outcome.socket, context);
    if (error != 0) {
      outcome.step = WildcardStep::SetUp;
      outcome.error = error;
      return outcome;
    }
  }
  // IPV6_V6ONLY must be cleared before bind, because a bound socket no longer accepts the change.
  const int off = 0;
  if (chosen.ai_family == AF_INET6 &&
      setsockopt(outcome.socket, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0) {
    outcome.step = WildcardStep::DualStack;
    outcome.error = lastSocketError();
  } else if (bind(outcome.socket, chosen.ai_addr, chosen.ai_addrlen) != 0) {
    outcome.step = WildcardStep::Bind;
    outcome.error = lastSocketError();
  }
  return outcome;
}

}  // namespace

WildcardOutcome openWildcardSocket(int type, int creationFlags, int protocol, uint32_t port,
                                   WildcardSetUp setUp, void* context) {
  char portText[PortTextSize];
  std::snprintf(portText, sizeof(portText), "%u", port);
  addrinfo hints{};
  // With a null host name, this flag makes the look-up give wildcard addresses instead of loopback
  // ones.
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type;
  hints.ai_protocol = protocol;
  addrinfo* results = nullptr;
  // The failure value is an EAI_ code, not a socket error, so error can only be read together with
  // step.
  const int resolved = getaddrinfo(nullptr, portText, &hints, &results);
  if (resolved != 0) {
    WildcardOutcome outcome;
    outcome.step = WildcardStep::Resolve;
    outcome.error = resolved;
    return outcome;
  }
  const addrinfo* chosen = chooseAddress(results);
  WildcardOutcome outcome;
  if (chosen == nullptr) {
    // A successful look-up always names an address; should one come back empty, it failed.
    outcome.step = WildcardStep::Resolve;
    outcome.error = EAI_NONAME;
  } else {
    outcome = setUpAndBind(*chosen, creationFlags, setUp, context);
  }
  // The list is freed only after the bind, since chosen points into it.
  freeaddrinfo(results);
  return outcome;
}

}  // namespace brantis
