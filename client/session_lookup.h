// Finding a session's server: the look-up datagram {0, 0, name} goes to the resolver port of
// one address, or as a broadcast, until a server answers with its TCP port: quickly at first,
// then backing off to every half second.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "client/lookup_send_watch.h"

namespace brantis {

// A client started together with its server, or whose look-up was lost, asks again within
// tens of milliseconds; one that waits long for its server settles at two look-ups a second.
constexpr uint32_t LookupFirstRepeatMs = 20;
constexpr uint32_t LookupQuickRepeats = 5;
constexpr uint32_t LookupRepeatMs = 500;

// How long after look-up number `sent` (0: the first) the next one goes out:
// LookupFirstRepeatMs for the first LookupQuickRepeats, then doubling up to LookupRepeatMs.
uint32_t lookupRepeatDelayMs(uint32_t sent);

enum class LookupStatus : uint8_t {
  Answered,
  TimedOut,
  NotSent,    // the time ran out and not one look-up could be sent (the watch says why)
  Failed,     // no socket, or the name does not fit one datagram
  Cancelled,  // *cancel became true
};

// A look-up without an answer is told this often, so that a long wait shows it is alive
// without filling a log: two lines a minute.
constexpr uint32_t LookupProgressMs = 30000;

// The time limit that waits without end: a room booted from the network may look for its
// session long before the operator starts the server.
constexpr uint32_t LookupWithoutEnd = 0;

// Told of what is new about the sends: the error for SendNews::Failing, 0 for GoingOut.
using LookupSendSink = void (*)(void* context, SendNews news, int error);
// Told every `progressEveryMs` without an answer, with the time waited so far.
using LookupWaitSink = void (*)(void* context, uint64_t waitedMs);

struct LookupSends {
  LookupSendSink tell = nullptr;     // may be null
  LookupWaitSink waiting = nullptr;  // may be null
  void* context = nullptr;
  uint32_t progressEveryMs = LookupProgressMs;
  LookupSendWatch watch;  // kept by the look-up
};

// `resolver` holds the address and resolver port to ask; INADDR_BROADCAST sends to every
// host of the local networks (and then the answer's sender is the server). An answer is
// taken only from the address asked (any sender for a broadcast) and only in its exact
// form: 8 bytes, the first four 0, then a port from 1 to 65535. On success *server holds
// the answering address with the TCP port. A failed send (no route yet, say) is tried again
// with the next repetition until the time runs out; with LookupWithoutEnd it does not run
// out, and only an answer or `cancel` ends the look-up. `cancel` may be null.
LookupStatus lookUpSession(const char* sessionName, const sockaddr_in& resolver, uint32_t timeoutMs,
                           const std::atomic<bool>* cancel, LookupSends* sends, sockaddr_in* server);

}  // namespace brantis
