// One receiver's whole way through a session: look-up, connection, session information,
// group membership, authentication, the image size, TARGET, ready, and then the multicast
// (instructions, acknowledgements, recasts, busy reports) until Multicast finished; what is
// still missing is fetched over the control connection, and TARGET is verified.
//
// The calling thread is the control thread: it owns the control connection's receiving side
// and every decision. The receive thread (DatagramReceiver) and the writer thread
// (ImageWriter) run beside it from just before Ready until the multicast has finished; the
// held ranges are shared with the receive thread under their lock.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "client/datagram_receiver.h"
#include "client/exit_status.h"
#include "client/image_target.h"

namespace brantis {

enum class MessageKind : uint8_t { Info, Warning, Error };

// Messages of the session, one line each without its line feed. Never carry the password.
using MessageSink = void (*)(void* context, MessageKind kind, const char* text);

struct ProgressSnapshot {
  uint64_t imageSize;
  uint64_t heldBytes;
  double seconds;  // since Ready
  uint64_t lost;   // recast requests sent
  uint64_t recast;
  uint64_t tcpBytes;
  bool busy;
  // Of heldBytes, those held before Ready (blocks of zeros, or already in TARGET): they came
  // from nowhere, so the rate and the time left count only the rest.
  uint64_t knownBytes;
  // Before Ready, --delta reading TARGET: heldBytes counts the bytes read, seconds run from
  // the start of the reading.
  bool scanning;
};

using ProgressSink = void (*)(void* context, const ProgressSnapshot& progress);

constexpr uint16_t DefaultLookupPort = 31527;
constexpr const char* DefaultProgramText = "brantis-client";

struct ClientSettings {
  const char* sessionName = nullptr;         // 8-bit text, as the server compares it
  const char* displayName = nullptr;         // the same name for messages (UTF-8); null shows sessionName
  const char* password = nullptr;            // 8-bit text, as the server hashes it; null is empty
  const char* program = DefaultProgramText;  // at most 44 bytes reach the server
  TargetMode mode = TargetMode::Restore;
  const char* target = nullptr;
  // The server to ask, in network order; INADDR_BROADCAST asks every host of the local
  // networks.
  in_addr_t serverAddress = 0xFFFFFFFFu;
  uint16_t resolverPort = DefaultLookupPort;
  // The look-up of the session; 0 waits without end, since a room booted from the network
  // may start well before its operator starts the server.
  uint32_t lookupTimeoutMs = 0;
  uint32_t timeoutMs = 30000;       // connection, each reply, each recast round
  uint32_t busyTimeoutMs = 300000;  // how long another running multicast is waited out
  uint32_t startTimeoutMs = 0;      // after Ready, until the multicast begins; 0 waits on
  uint32_t ringEntries = 4096;      // datagrams the writer may fall behind by
  // Once the multicast has begun: how long it may bring nothing new (no data datagram, no new
  // pass, no end of the open pass, no instructions request) before the session gives up; 0
  // waits on. A hold for another client's Busy or an operator's pause brings nothing either.
  uint32_t stallTimeoutMs = 0;
  // Rounds of recast requests per pass end, each for at most recastsPerRound positions; the
  // rounds end early once one brings nothing new, and what is left waits for the next pass.
  uint32_t recastRounds = 64;
  uint32_t recastsPerRound = 8192;
  uint32_t progressIntervalMs = 200;
  // Test settings: lose this share of the data datagrams; slow the writer per datagram.
  double dropFraction = 0;
  uint64_t dropSeed = 1;
  uint32_t writeDelayUs = 0;
  // Restore: check each block against the server's image manifest, where it has one.
  bool verify = true;
  // --expect-digest: refuse a session whose image digest is not this one.
  bool expectDigestGiven = false;
  uint8_t expectDigest[32] = {};
  // --delta: TARGET's blocks that already match the manifest are kept and not asked for.
  bool delta = false;
  // Test setting: flip a byte of this block in TARGET once, just before its check.
  uint64_t corruptBlock = ~uint64_t{0};
  // --verify-media: once every block passed its check, TARGET is flushed and read back from
  // the device, bypassing the page cache, and checked again.
  bool verifyMedia = false;
  // Test setting: flip a byte of this block in TARGET once it passed its check, before the
  // read-back.
  uint64_t corruptAfterCheck = ~uint64_t{0};

  MessageSink messages = nullptr;
  void* messageContext = nullptr;
  ProgressSink progress = nullptr;
  void* progressContext = nullptr;
  const std::atomic<bool>* cancel = nullptr;
};

enum class Verification : uint8_t {
  Off,          // not asked for (--no-verify, --validate), or the session ended before
  NoManifest,   // the server has no image manifest
  Unavailable,  // the server could not compute its manifest, or offers a later version
  Verified,     // every block matched its digest
};

struct SessionReport {
  ExitStatus status = ExitFailure;
  bool transferStarted = false;  // Ready was sent: the summary has something to say
  bool multicastFinished = false;
  uint32_t multicastResult = 0;
  uint64_t imageSize = 0;
  uint64_t heldBytes = 0;
  double seconds = 0;   // from Ready to the end
  uint64_t lost = 0;    // recast requests sent
  uint64_t recast = 0;  // datagrams that arrived while recasts were awaited
  uint64_t tcpBytes = 0;
  // Held before Ready, never asked for: the blocks of zeros, and with --delta the blocks
  // TARGET already held.
  uint64_t knownBytes = 0;
  uint64_t mismatchedBytes = 0;
  uint64_t firstMismatch = 0;
  uint32_t packetSize = 0;
  int receiveBuffer = 0;
  ReceiverCounts counts{};
  Verification verification = Verification::Off;
  char imageDigest[65] = "";   // lowercase hex, once the manifest was had
  bool mediaVerified = false;  // Verified, and every block read back from the device matched
};

ExitStatus runClientSession(const ClientSettings& settings, SessionReport* report);

}  // namespace brantis
