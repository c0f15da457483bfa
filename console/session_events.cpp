/*
 * Turns what happens in a session into JSON objects for the event stream, and writes the answer to
 * a status query as one JSON line. The reporting methods hand build() a lambda that starts from
 * stamped(), adds its fields and returns the object. Client events also go through an array of
 * known clients: ClientAdded enters one, later events look it up to repeat its address and
 * program, and ClientRemoved takes it out. Recast counts are summed in an atomic that
 * clientEvent() raises, progress() reads and multicastStarted() sets back to zero. Texts are
 * converted to UTF-8 before they enter an object.
 */
#include "console/session_events.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "platform/ipv4_address.h"
#include "platform/memory.h"
#include "session/multicast_server.h"
#include "session/result_reasons.h"
#include "support/json_line.h"
#include "support/text_conversion.h"
#include "support/utf8_codec.h"
#include "ui/multicast_status.h"

namespace brantis {

namespace {

using nlohmann::json;

constexpr int64_t MillisecondsPerSecond = 1000;

std::string utf8Of(const char16_t* text) {
  std::string bytes;
  const int32_t needed = text == nullptr ? 0 : utf8LengthOfUtf16(text, -1);  // with the terminator
  // A null or empty text skips the conversion and gives an empty string; a length of 1 is the
  // terminator alone.
  if (needed > 1) {
    bytes.resize(static_cast<size_t>(needed));
    const int32_t written = encodeUtf8(bytes.data(), needed, text, -1);
    // The terminator was encoded into the string's own bytes, so it is cut off again: "abc" needs
    // 4, writes 4 and keeps 3. A failed conversion leaves the string empty.
    bytes.resize(written > 0 ? static_cast<size_t>(written - 1) : 0);
  }
  return bytes;
}

// A text the server keeps in the automatic code page, in UTF-8.
std::string utf8OfCodePage(const char* text) {
  if (text == nullptr) {
    return std::string();
  }
  char16_t* wide = newWide(conversionCodePage, text);
  // A failed conversion counts as memory running out. The exception ends the event in build(), or
  // the status line in newStatusLine().
  if (wide == nullptr) {
    throw std::bad_alloc();
  }
  std::string bytes = utf8Of(wide);
  release(wide);
  return bytes;
}

// The common start of every event: its name and the current time. The seconds are widened to 64
// bits before the multiplication; 1 s and 500000000 ns give 1500 ms.
json stamped(const char* name) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char time[EventTimeCapacity];
  formatEventTime(static_cast<int64_t>(now.tv_sec) * MillisecondsPerSecond + now.tv_nsec / 1000000, time);
  json event = json::object();
  event["event"] = name;
  event["time"] = time;
  return event;
}

// Builds the event and hands it over while events are wanted; an event that runs out of
// memory on the way is lost, and nothing else.
template <typename Build>
void build(EventStream& stream, Build&& make) {
  // Asked before make() runs, so that unwanted events cost no conversions or allocations. make()
  // is called before build() returns, which is why the callers' lambdas may capture their locals
  // by reference.
  if (!stream.wanted()) {
    return;
  }
  try {
    stream.emit(make());
  } catch (const std::bad_alloc&) {
    return;
  }
}

// The counts of a multicast's clients, and the departures it names: each with the address, the
// program (made printable, as every front-end shows it) and the stream's percent when it left.
void addRollCall(json& event, const RollCall& clients) {
  event["clients_ready"] = clients.ready;
  event["clients_stayed"] = clients.stayed;
  event["clients_left"] = clients.departed;
  json left = json::array();
  // Stops at the smaller of the two limits. clients_left has its own counter, so it need not equal
  // the number of entries in this list.
  for (uint32_t index = 0; index < clients.named && index < DeparturesNamed; ++index) {
    const Departure& departure = clients.departures[index];
    char address[EventAddressCapacity];
    formatEventAddress(departure.address, address);
    char16_t program[DepartureProgramCapacity];
    formatDepartureProgram(departure, program, DepartureProgramCapacity);
    left.push_back(json{{"address", address}, {"program", utf8Of(program)}, {"percent", departure.percent}});
  }
  event["left"] = std::move(left);
}

const char* refusalReason(uint32_t refusal) {
  switch (refusal) {
    case RefusedWrongPassword:
      return "wrong password";
    case RefusedLockedOut:
      return "too many wrong passwords from this address";
    case RefusedReplay:
      return "its digest was accepted from this address and port before (a replay)";
    default:
      return "refused";
  }
}

}  // namespace

const char* clientGoneReason(uint32_t reason) {
  switch (reason) {
    case GoneClosed:
      return "the connection ended";
    case GoneFailed:
      return "the connection failed";
    case GoneTimedOut:
      return "dropped for a time-out";
    case GoneMisbehaved:
      return "dropped for recast requests outside the pass";
    case GoneServerStopped:
      return "the server stopped";
    default:
      return "gone";
  }
}

void formatEventAddress(const sockaddr_storage& address, char (&out)[EventAddressCapacity]) {
  // Empty from the start, so that each early return below leaves a terminated, empty text.
  out[0] = 0;
  char host[INET6_ADDRSTRLEN];
  // An IPv4 client reaches the dual-stack listener as a mapped address: shown as IPv4.
  sockaddr_storage plain = address;
  if (toIpv4(plain)) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(plain);
    if (inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host) != nullptr) {
      snprintf(out, sizeof out, "%s:%u", host, static_cast<unsigned>(ntohs(v4.sin_port)));
    }
    return;
  }
  // IPv4, plain or mapped, has been dealt with on the copy; from here the original address is
  // read, and only as IPv6.
  if (address.ss_family != AF_INET6) {
    return;
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  const unsigned port = ntohs(v6.sin6_port);
  if (inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host) == nullptr) {
    return;
  }
  // A scope is shown only when there is one: fe80::1 with scope 2 and port 51000 becomes
  // "[fe80::1%2]:51000". The brackets keep the port apart from the colons of the address.
  if (v6.sin6_scope_id != 0) {
    snprintf(out, sizeof out, "[%s%%%u]:%u", host, static_cast<unsigned>(v6.sin6_scope_id), port);
  } else {
    snprintf(out, sizeof out, "[%s]:%u", host, port);
  }
}

// Splits the moment into whole seconds for the calendar and a remainder for the fraction: 1500
// gives second 1 and 500, so "1970-01-01T00:00:01.500Z". The moment must not lie before 1970, or
// the remainder is negative. gmtime_r fills the caller's own tm, which matters because events are
// stamped on several threads.
void formatEventTime(int64_t unixMilliseconds, char (&out)[EventTimeCapacity]) {
  const time_t seconds = static_cast<time_t>(unixMilliseconds / MillisecondsPerSecond);
  tm utc{};
  gmtime_r(&seconds, &utc);
  snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
           utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
           static_cast<int>(unixMilliseconds % MillisecondsPerSecond));
}

// Judged from the same two values as multicastReason(), the result and whether a stop was asked,
// so that the word and the reason speak of the same ending.
const char* multicastVerdict(const MulticastOutcome& outcome) {
  return verdictWord(judgeMulticast(outcome.result, outcome.stopAsked));
}

const char* multicastReason(const MulticastOutcome& outcome) {
  return resultReason(outcome.result, outcome.stopAsked);
}

char* newStatusLine(const StatusFigures& figures, size_t* length) {
  *length = 0;
  try {
    json status = stamped("status");
    status["server"] = figures.listening ? "listening" : "stopped";
    // Running is tested first: a paused flag without a running multicast still reads "idle".
    status["multicast"] = !figures.multicastRunning ? "idle" : (figures.paused ? "paused" : "running");
    status["session"] = utf8OfCodePage(figures.sessionName);
    status["tcp_port"] = figures.tcpPort;
    status["clients_connected"] = figures.clientsConnected;
    status["clients_ready"] = figures.clientsReady;
    status["bytes_sent"] = figures.bytesSent;
    status["image_bytes"] = figures.imageBytes;
    status["rate_bytes_per_second"] = figures.bytesPerSecond;
    // The key is left out, not set to null, while the digest is unknown.
    if (figures.imageDigest != nullptr) {
      status["image_digest"] = figures.imageDigest;
    }
    return newJsonLine(status, length);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void SessionEvents::sessionStarted(const SessionFacts& facts) {
  build(stream_, [&] {
    json event = stamped("session_started");
    event["session"] = utf8OfCodePage(facts.sessionName);
    event["tcp_port"] = facts.tcpPort;
    event["multicast_address"] = utf8OfCodePage(facts.multicastAddress);
    event["multicast_port"] = facts.multicastPort;
    event["resolver_port"] = facts.resolverPort;
    event["image"] = utf8Of(facts.image);
    event["image_bytes"] = facts.imageBytes;
    return event;
  });
}

void SessionEvents::sessionStopped() {
  build(stream_, [] { return stamped("session_stopped"); });
}

void SessionEvents::imageDigest(const char* digest, uint64_t blocks, uint64_t zeroBlocks, bool fromCache) {
  build(stream_, [&] {
    json event = stamped("image_digest");
    event["image_digest"] = digest;
    event["blocks"] = blocks;
    event["zero_blocks"] = zeroBlocks;
    event["source"] = fromCache ? "cache" : "computed";
    return event;
  });
}

void SessionEvents::multicastStarted(uint64_t imageBytes, uint32_t clientsReady) {
  // Done outside build(), so the count starts anew even when no events are wanted.
  recasts_.store(0);
  build(stream_, [&] {
    json event = stamped("multicast_started");
    event["image_bytes"] = imageBytes;
    event["clients_ready"] = clientsReady;
    return event;
  });
}

void SessionEvents::multicastEnded(const MulticastOutcome& outcome) {
  build(stream_, [&] {
    json event = stamped("multicast_ended");
    event["verdict"] = multicastVerdict(outcome);
    event["result"] = codeOf(outcome.result);
    event["reason"] = multicastReason(outcome);
    event["bytes_sent"] = outcome.bytesSent;
    // Rounded to whole milliseconds: 12.34567 becomes 12345.67, then 12346, then 12.346.
    event["seconds"] = std::round(outcome.seconds * MillisecondsPerSecond) / MillisecondsPerSecond;
    if (outcome.clients != nullptr) {
      addRollCall(event, *outcome.clients);
    }
    if (outcome.summary != nullptr) {
      event["summary"] = utf8Of(outcome.summary);
    }
    return event;
  });
}

void SessionEvents::progress(const ProgressFigures& figures) {
  build(stream_, [&] {
    json event = stamped("progress");
    event["bytes_sent"] = figures.position;
    event["image_bytes"] = figures.total;
    event["rate_bytes_per_second"] = figures.bytesPerSecond;
    event["clients_ready"] = figures.readyClients;
    event["recasts"] = recasts();
    return event;
  });
}

void SessionEvents::serverStopped(int exitStatus) {
  build(stream_, [&] {
    json event = stamped("server_stopped");
    event["exit_status"] = exitStatus;
    return event;
  });
}

// A linear search; null for an unknown id. The pointer goes into the array, so it must not be used
// after forget() has taken an entry out.
SessionEvents::KnownClient* SessionEvents::find(uint64_t clientId) {
  for (uint32_t index = 0; index < clients_.count(); ++index) {
    if (clients_[index].clientId == clientId) {
      return &clients_[index];
    }
  }
  return nullptr;
}

void SessionEvents::forget(uint64_t clientId) {
  for (uint32_t index = 0; index < clients_.count(); ++index) {
    if (clients_[index].clientId == clientId) {
      clients_.removeAt(index);
      return;
    }
  }
}

void SessionEvents::clientEvent(const ClientSnapshot& snapshot) {
  if (!wanted()) {
    return;
  }
  if (snapshot.code == ClientAdded) {
    char address[EventAddressCapacity];
    formatEventAddress(snapshot.peerAddress, address);
    KnownClient* added = clients_.appendZeroed();
    // Without memory for the entry the connection is still reported, from the local address. The
    // zeroed entry starts with an empty program and a recast count of 0.
    if (added != nullptr) {
      added->clientId = snapshot.clientId;
      std::memcpy(added->address, address, sizeof address);
    }
    build(stream_, [&] {
      json event = stamped("client_connected");
      event["address"] = address;
      return event;
    });
    return;
  }
  KnownClient* client = find(snapshot.clientId);
  // A client is unknown if its ClientAdded came while no events were wanted or its entry could not
  // be allocated. Its later events are dropped, as there is no address to report them with.
  if (client == nullptr) {
    return;
  }
  if ((snapshot.code == ClientAuthenticated || snapshot.code == ClientBecameReady) &&
      snapshot.program != nullptr) {
    const int32_t written = encodeUtf8(client->program, sizeof client->program, snapshot.program, -1);
    // The written length includes the terminator, so "abc" writes 4 and index 3 is set to zero; a
    // failed conversion sets index 0 and leaves the program empty. It is kept in the entry for
    // client_gone to repeat.
    client->program[written > 0 ? written - 1 : 0] = 0;
  }
  const char* name = nullptr;
  // The cases that only set a name share the event built after the switch; the others finish here
  // and return, so name is never null below.
  switch (snapshot.code) {
    case ClientAuthenticated:
      name = "client_authenticated";
      break;
    case ClientBecameReady:
      name = "client_ready";
      break;
    case ClientRemoved:
      name = "client_gone";
      break;
    case ClientRefused:
      build(stream_, [&] {
        json event = stamped("client_refused");
        event["address"] = client->address;
        event["reason"] = refusalReason(snapshot.refusal);
        return event;
      });
      return;
    case ClientReportedBusy:
      build(stream_, [&] {
        json event = stamped("hold");
        event["address"] = client->address;
        event["reason"] = "busy";
        return event;
      });
      return;
    case RecastCounted:
      // The snapshot carries the client's running total, so only the growth is added: 5 and then 8
      // adds 3. A lower total adds nothing and becomes the new base, so 2 and then 4 adds 2.
      if (snapshot.lostCount > client->lostCount) {
        recasts_.fetch_add(snapshot.lostCount - client->lostCount);
      }
      client->lostCount = snapshot.lostCount;
      return;
    default:
      return;
  }
  build(stream_, [&] {
    json event = stamped(name);
    event["address"] = client->address;
    event["program"] = client->program;
    if (snapshot.code == ClientRemoved) {
      event["reason"] = clientGoneReason(snapshot.goneReason);
    }
    return event;
  });
  // Only after the event is built, since the lambda reads the address and program from the entry.
  if (snapshot.code == ClientRemoved) {
    forget(snapshot.clientId);
  }
}

}  // namespace brantis
