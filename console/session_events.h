// The events of a session as the headless server reports them: each happening (the server
// started, a client connected, was refused, became ready or left, the multicast started, made
// progress, held for a busy client or ended, the server stopped) built as one JSON object and
// handed to the event stream. Nothing is built while the stream wants no events.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "console/event_stream.h"
#include "console/progress_display.h"
#include "server/server_reports.h"
#include "support/grow_array.h"

namespace brantis {

// The core's result type (session/multicast_server.h brings its values).
enum class Result : uint32_t;

// Room for "[address%scope]:port" with a numeric IPv6 address.
constexpr size_t EventAddressCapacity = 96;
// RFC 3339 in UTC with milliseconds: "2026-12-19T06:01:02.345Z".
constexpr size_t EventTimeCapacity = 64;

// "192.0.2.5:51000", "[2001:db8::1]:51000"; an IPv4-mapped IPv6 address as IPv4. Empty for
// another family.
void formatEventAddress(const sockaddr_storage& address, char (&out)[EventAddressCapacity]);
// Why a client left (a ClientGoneReason) in a few words: "the connection ended", "dropped for
// a time-out"...; "gone" when the reason is not known.
const char* clientGoneReason(uint32_t reason);
// The moment, in milliseconds since 1970 (UTC).
void formatEventTime(int64_t unixMilliseconds, char (&out)[EventTimeCapacity]);

// What a started session serves; the texts in the forms the server keeps them.
struct SessionFacts {
  const char* sessionName;       // automatic code page
  const char* multicastAddress;  // automatic code page
  const char16_t* image;
  uint64_t imageBytes;
  uint32_t tcpPort;
  uint32_t multicastPort;
  uint32_t resolverPort;
};

// How a multicast ended: its result, whether a stop was asked of it (the operator's command,
// the server's stop or a signal), how far the stream got, how long it ran, who it was for and
// who left before its end, and the verdict in words (null: none).
struct MulticastOutcome {
  Result result;
  bool stopAsked;
  uint64_t bytesSent;
  double seconds;
  const RollCall* clients = nullptr;  // null: not known
  const char16_t* summary = nullptr;
};

// "completed", "stopped" (a stop was asked, and the multicast ended for it) or "failed".
const char* multicastVerdict(const MulticastOutcome& outcome);
// The result's meaning in a few words, from the table every front-end shows (result_reasons).
const char* multicastReason(const MulticastOutcome& outcome);

// The figures of the `status` command.
struct StatusFigures {
  bool listening;
  bool multicastRunning;
  bool paused;
  const char* sessionName;  // automatic code page; null when none
  uint32_t tcpPort;
  uint32_t clientsConnected;
  uint32_t clientsReady;
  uint64_t bytesSent;
  uint64_t imageBytes;
  uint64_t bytesPerSecond;
  const char* imageDigest;  // 64 hex digits; null while the server does not know it
};

// The status object as one line with its line end, allocated (release() it); null when memory
// ran out.
char* newStatusLine(const StatusFigures& figures, size_t* length);

class SessionEvents {
 public:
  explicit SessionEvents(EventStream& stream) : stream_(stream) {}
  SessionEvents(const SessionEvents&) = delete;
  SessionEvents& operator=(const SessionEvents&) = delete;

  bool wanted() const { return stream_.wanted(); }

  // On the session thread.
  void sessionStarted(const SessionFacts& facts);
  void sessionStopped();
  // On the manifest's thread: digest is 64 hex digits.
  void imageDigest(const char* digest, uint64_t blocks, uint64_t zeroBlocks, bool fromCache);
  // On the multicast thread.
  void multicastStarted(uint64_t imageBytes, uint32_t clientsReady);
  void multicastEnded(const MulticastOutcome& outcome);
  // On the progress thread, once a sample.
  void progress(const ProgressFigures& figures);
  // On the console loop's thread, for every client event it takes: connected, authenticated,
  // refused, ready, gone and holds; recast counts feed the progress events.
  void clientEvent(const ClientSnapshot& snapshot);
  // At the program's end, once every server thread has ended.
  void serverStopped(int exitStatus);

  // Recast requests of the clients since the multicast started. Any thread.
  uint64_t recasts() const { return recasts_.load(); }

  // The operator's stop of the server or the multicast (a command, quit or a signal) stands
  // until the next multicast starts: a multicast that then ends alone ended for the stop. Any
  // thread.
  void noteStopAsked() { stopAsked_.store(true); }
  void noteMulticastStarted() { stopAsked_.store(false); }
  bool stopAsked() const { return stopAsked_.load(); }

 private:
  // What later events of a client repeat: its address and program (UTF-8) and its recast
  // count so far.
  struct KnownClient {
    uint64_t clientId;
    uint32_t lostCount;
    char address[EventAddressCapacity];
    char program[ProgramCapacity * 3 + 1];
  };

  KnownClient* find(uint64_t clientId);
  void forget(uint64_t clientId);
  void emit(nlohmann::json&& event) { stream_.emit(std::move(event)); }

  EventStream& stream_;
  std::atomic<uint64_t> recasts_{0};
  std::atomic<bool> stopAsked_{false};
  // The console loop's thread only: the connected clients.
  GrowArray<KnownClient> clients_{32};
};

}  // namespace brantis
