// Finding a session's server: the look-up datagram {0, 0, name} goes to the resolver port of
// one address, or as a broadcast, every half second until a server answers with its TCP port.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

namespace brantis {

constexpr uint32_t LookupRepeatMs = 500;

enum class LookupStatus : uint8_t {
  Answered,
  TimedOut,
  Failed,     // no socket, or the name does not fit one datagram
  Cancelled,  // *cancel became true
};

// `resolver` holds the address and resolver port to ask; INADDR_BROADCAST sends to every
// host of the local networks (and then the answer's sender is the server). An answer is
// taken only from the address asked (any sender for a broadcast) and only in its exact
// form: 8 bytes, the first four 0, then a port from 1 to 65535. On success *server holds
// the answering address with the TCP port. `cancel` may be null.
LookupStatus lookUpSession(const char* sessionName, const sockaddr_in& resolver, uint32_t timeoutMs,
                           const std::atomic<bool>* cancel, sockaddr_in* server);

}  // namespace brantis
