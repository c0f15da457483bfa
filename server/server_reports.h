// What the server reports to a front-end, as plain types: a client's snapshot with its event
// and refusal codes and its state bits, a finished multicast's roll call, and the ids of the
// settings rows. The core's own headers include this one, so a front-end reads every report
// without any of theirs.
#pragma once

#include <sys/socket.h>

#include <cstdint>

namespace brantis {

// Bits of a client's state word. No other bits are defined.
enum ClientFlags : uint32_t {
  Ready = 0x1,                 // joined the coming multicast
  InfoAckPending = 0x2,        // session information sent, not yet acknowledged
  MulticastAckPending = 0x8,   // owes an acknowledgement of the announcement
  InstructionsPending = 0x10,  // asked for instructions, has not answered
  Busy = 0x20,                 // cannot take data now
  RecastRequested = 0x40,      // still naming recast positions
  RecastPending = 0x80,        // waits for the recast to finish
  Dropping = 0x8000,           // connection failed or ended; the slot is about to go
  OpValidate = 0x10000000,
  OpRestore = 0x20000000,
};

// Room for a client's program text: 44 characters and a terminator.
constexpr uint32_t ProgramCapacity = 45;

enum ClientEventCode : uint32_t {
  ClientAdded = 1,        // carries the peer address
  ClientRemoved = 2,      // removed, or the connection was lost
  ClientBecameReady = 3,  // carries the program text
  RecastCounted = 4,      // lostCount changed
  ClientReportedBusy = 5,
  ClientReportedNotBusy = 6,
  ClientStateChanged = 7,
  ClientAuthenticated = 8,  // carries the program text
  ClientRefused = 9,        // its authentication was refused; carries the reason (ClientRefusal)
};

// Why an authentication was refused, in the snapshot's `refusal`.
enum ClientRefusal : uint32_t {
  RefusedWrongPassword = 1,
  RefusedLockedOut = 2,  // too many wrong passwords from the address: refused unchecked
  RefusedReplay = 3,     // the digest was accepted from this address and port before
};

// Why a client's connection ended, in the snapshot's `goneReason`.
enum ClientGoneReason : uint32_t {
  GoneClosed = 1,         // the connection ended (the client closed it, or the operator's Disconnect)
  GoneFailed = 2,         // a receive or send on it failed
  GoneTimedOut = 3,       // dropped: it did not authenticate, acknowledge or go on asking in time
  GoneMisbehaved = 4,     // dropped: it kept asking for recasts outside the pass
  GoneServerStopped = 5,  // the server stopped and closed every connection
};

// The code travels with the snapshot, so that whoever keeps it needs nothing else.
struct ClientSnapshot {
  uint32_t code;  // ClientEventCode
  uint64_t clientId;
  sockaddr_storage peerAddress;  // filled for ClientAdded only
  uint32_t flags;                // ClientFlags
  uint32_t lostCount;
  uint32_t waitCount;
  // The snapshot's own text, for ClientBecameReady and ClientAuthenticated (null for the
  // other codes).
  char16_t* program;
  uint32_t refusal;     // ClientRefusal, for ClientRefused only
  uint32_t goneReason;  // ClientGoneReason, for ClientRemoved only (0: not known)
};

// The most departures a roll call describes; the others are only counted.
constexpr uint32_t DeparturesNamed = 10;

struct Departure {
  sockaddr_storage address;
  char program[ProgramCapacity];  // as the client gave it, in the automatic code page
  uint32_t percent;               // the stream's position then, in whole percent of the image
};

// What a finished multicast's roll says of its ready clients: how many took part, stayed to
// the end or left before it, and the first departures with where the stream was. stayed and
// departed add up to ready.
struct RollCall {
  uint32_t ready = 0;     // ready clients that took part
  uint32_t stayed = 0;    // ready and connected when Multicast finished was queued to them
  uint32_t departed = 0;  // ready clients that left or were dropped before that
  uint32_t named = 0;     // departures described below, in the order they were noticed
  Departure departures[DeparturesNamed]{};
};

// Identifiers of the settings rows; the server names the two port rows when it changed them.
enum SettingId : int32_t {
  SettingSessionName = 1,
  SettingTcpPort = 2,
  SettingAutoStart = 3,
  SettingMulticastAddress = 4,
  SettingMulticastPort = 5,
  SettingPacketSize = 6,
  SettingPassword = 7,
  SettingFilename = 8,
  SettingPacketDelay = 9,
  SettingAdaptivePacing = 10,
};

}  // namespace brantis
