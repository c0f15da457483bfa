// The TCP control protocol in its wire form: message types of both directions, the framing,
// and builders and readers for every message. Integers are little-endian (byte_order.h).
// Client messages are framed by a length byte (1 to 64); server messages use a short form
// (L up to 127) or, for the data reply only, a long form with a 15-bit length.
#pragma once

#include <cstdint>

#include "protocol/result.h"

namespace brantis {

// Client to server.
enum ClientMessageType : uint8_t {
  MsgAuthenticate = 1,
  MsgSessionInfoRequest = 2,
  MsgRecastRequest = 3,
  MsgBusy = 4,
  MsgNotBusy = 5,
  MsgDataRequest = 7,
  MsgReady = 8,
  MsgAcknowledge = 128,
  MsgInstructions = 129,
};

// Server to client (status replies are {2, code}).
enum ServerMessageType : uint8_t {
  MsgInstructionsRequest = 6,
  StatusAccepted = 128,
  MsgSessionInformation = 130,
  StatusMulticastInProgress = 131,
  StatusRefused = 132,
  StatusNoSuchSession = 133,
  MsgMulticastFinished = 134,
  MsgData = 135,
  MsgRecastFinished = 136,
  StatusDataUnavailable = 137,
};

enum ClientOperation : uint8_t { OperationRestore = 1, OperationValidate = 2 };

constexpr uint32_t MaxClientMessage = 64;
constexpr uint32_t MaxProgramText = 44;
constexpr uint32_t MaxSessionName = 61;
constexpr uint32_t MaxAddressText = 40;
constexpr uint32_t DataReplyHeader = 12;
constexpr uint32_t MaxDataReply = 32767;
constexpr uint32_t MaxDataRequest = MaxDataReply - DataReplyHeader;  // 32755
// The session information: {L, type, packet size (4), port (2), address text, NUL}.
constexpr uint32_t MinSessionInformation = 9;
constexpr uint32_t MaxSessionInformation = MinSessionInformation + MaxAddressText;
constexpr uint64_t EndOfSeries = ~uint64_t{0};

// Message lengths, the length byte included. Status replies and the simple client messages
// (Busy, Not busy, Ready, Acknowledge) are {2, type}.
constexpr uint32_t SimpleMessageLength = 2;
constexpr uint32_t InstructionsRequestLength = 6;
constexpr uint32_t MulticastFinishedLength = 6;
constexpr uint32_t RecastRequestLength = 10;
constexpr uint32_t DataRequestLength = 12;
constexpr uint32_t InstructionsLength = 22;
// A session information request: {L, type, name..., NUL}, the name possibly empty.
constexpr uint32_t SessionInfoMinLength = 3;
// Authenticate: {L, type, digest (16), operation, program text up to its NUL}.
constexpr uint32_t AuthenticateMinLength = 20;
constexpr uint32_t DigestOffset = 2;
constexpr uint32_t OperationOffset = 18;
constexpr uint32_t ProgramOffset = 19;

// Server messages. Each writes into `out` and returns the message length.
uint32_t buildStatus(uint8_t out[SimpleMessageLength], uint8_t code);
uint32_t buildInstructionsRequest(uint8_t out[InstructionsRequestLength], uint32_t sequence);
uint32_t buildMulticastFinished(uint8_t out[MulticastFinishedLength], Result result);
uint32_t buildRecastFinished(uint8_t out[SimpleMessageLength]);
// At most 40 characters of the address text; out holds MaxSessionInformation bytes.
uint32_t buildSessionInformation(uint8_t* out, uint32_t packetSize, uint16_t multicastPort,
                                 const char* addressText);
// The 12 header bytes of a data reply carrying dataLength bytes (at most MaxDataRequest).
void buildDataReplyHeader(uint8_t out[DataReplyHeader], uint64_t position, uint32_t dataLength);

// Reading a server message from its first bytes: the header size (2 for the short form, 4 for
// the long form) needed before length and type can be known.
uint32_t serverHeaderSize(uint8_t firstByte);
// Length L and type from a complete header (serverHeaderSize bytes).
void readServerHeader(const uint8_t* header, uint32_t* length, uint8_t* type);

// Client messages (for the receiver and for tests that play clients). Return the length.
uint32_t buildAuthenticate(uint8_t out[MaxClientMessage], const uint8_t digest[16], uint8_t operation,
                           const char* program);
// 0 when the name does not fit one message (more than 61 bytes).
uint32_t buildSessionInfoRequest(uint8_t out[MaxClientMessage], const char* sessionName);
uint32_t buildRecastRequest(uint8_t out[RecastRequestLength], uint64_t position);
uint32_t buildDataRequest(uint8_t out[DataRequestLength], uint64_t position, uint16_t count);
uint32_t buildInstructions(uint8_t out[InstructionsLength], uint32_t sequence, uint64_t start,
                           uint64_t length);
// Busy, Not busy, Ready and Acknowledge: {2, type}.
uint32_t buildSimpleClientMessage(uint8_t out[SimpleMessageLength], uint8_t type);

// Whether a client's session name names this session: byte for byte, ASCII letters without
// regard to case. False when either text is null.
bool sessionNameMatches(const char* name, const char* sessionName);

}  // namespace brantis
