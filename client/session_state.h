// What one receiver's session holds from the look-up to the end, shared by its stages (the
// handshake, the multicast passes, the repair), with the few steps every stage takes: saying
// a message, waiting for the server's next message, and one request-and-reply exchange.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "client/block_verifier.h"
#include "client/client_session.h"
#include "client/control_connection.h"
#include "client/datagram_receiver.h"
#include "client/group_socket.h"
#include "client/held_ranges.h"
#include "client/image_target.h"
#include "client/image_writer.h"
#include "client/pass_tracker.h"
#include "client/write_ring.h"
#include "platform/clock.h"
#include "protocol/control_messages.h"

namespace brantis {

constexpr uint64_t TicksPerMs = CounterFrequency / 1000;
// Between requests the server refused because a multicast runs.
constexpr uint32_t RetryMs = 1000;
// How long the receive thread gets to empty its socket before holes are counted.
constexpr uint32_t DrainWaitMs = 1000;

inline uint64_t now() { return readCounter(); }

inline uint64_t after(uint32_t milliseconds) {
  return now() + static_cast<uint64_t>(milliseconds) * TicksPerMs;
}

inline double secondsSince(uint64_t start) { return static_cast<double>(now() - start) / CounterFrequency; }

enum class Next : uint8_t { Message, TimedOut, Gone, Cancelled };

inline bool isStatus(const ServerMessage& message, uint8_t code) {
  return message.length == SimpleMessageLength && message.type == code;
}

// Tells which server messages answer a request; the others are passed over while waiting.
using ReplyFilter = bool (*)(const ServerMessage& message);

struct SessionState {
  SessionState(const ClientSettings& sessionSettings, SessionReport* sessionReport)
      : settings(sessionSettings), report(*sessionReport) {}
  ~SessionState();
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  void say(MessageKind kind, const char* format, ...) __attribute__((format(printf, 3, 4)));
  bool cancelled() const { return settings.cancel != nullptr && settings.cancel->load(); }
  const char* shownName() const {
    return settings.displayName != nullptr ? settings.displayName : settings.sessionName;
  }
  // Sleeps, watching for a cancel; false when cancelled.
  bool pause(uint32_t milliseconds);
  bool sendSimple(uint8_t type);
  // The next server message before the deadline.
  Next nextMessage(uint64_t deadline, ServerMessage* message);
  // Sends the request, then waits up to the reply timeout for the first message `wanted`
  // accepts, passing over the others; a failed send shows as Gone.
  Next exchange(const uint8_t* request, uint32_t length, ReplyFilter wanted, ServerMessage* reply);
  ExitStatus gone(const char* doing);
  // True, with the reason said, once the wait for another client's multicast to end has run
  // past its limit.
  bool busyTimedOut();
  // The image bytes held so far, under the held ranges' lock.
  uint64_t heldBytes();
  // The multicast went on: data came, or the server moved to another step.
  void advanced() { lastAdvance = now(); }
  void noteProgress(bool force);

  const ClientSettings& settings;
  SessionReport& report;
  ControlConnection connection;
  GroupSocket group;
  // The receive buffer limit was warned about before the look-up; the join does not repeat it.
  bool receiveLimitWarned = false;
  sockaddr_in groupAddress{};
  uint32_t packetSize = 0;
  uint64_t imageSize = 0;
  bool probeGone = false;
  SharedHeldRanges held;
  WriteRing ring;
  ImageTarget target;
  PassTracker passes;
  uint64_t* recastPositions = nullptr;
  // Set once a round of recasts brought back less than half of what it asked for: the path to
  // this client is narrower than the stream, and rounds for it would hold every other client
  // at each pass end. From then on it asks for no recasts, steers the passes onward from the
  // furthest pass end it has seen (seenEnd), and fetches what it misses over the connection
  // once the multicast has finished.
  bool repairsByConnection = false;
  uint64_t seenEnd = 0;
  uint64_t readyTime = 0;
  uint64_t lastProgress = 0;
  bool multicastSeen = false;
  uint64_t lastAdvance = 0;
  uint64_t dataSeen = 0;
  bool finished = false;
  bool busyWaitSaid = false;
  // The server answers a refused Ready with 131 and a taken one not at all; sendReady
  // follows each Ready with a marker request whose reply settles which it was.
  enum class ReadyState : uint8_t { Confirming, Ready, Refused };
  ReadyState ready = ReadyState::Confirming;
  bool readyRefusedSeen = false;
  uint64_t readyRetryAt = 0;
  uint64_t busyDeadline = 0;
  // The block digests of the server's image manifest, once fetched and checked (owned), and
  // the checks of TARGET's blocks against them (active only then).
  Sha256* blockDigests = nullptr;
  // The manifest's zero flags, one per block (owned), fetched with the digests.
  uint8_t* blockZeros = nullptr;
  BlockVerifier verifier;
  // Declared last: destroyed first, so their threads end before what they use goes.
  ImageWriter writer;
  DatagramReceiver receiver;
};

}  // namespace brantis
