/*
 * Encodes control messages into caller-supplied buffers and decodes the server header. Messages
 * start with a length byte and a type byte, except the data reply, which marks its long header
 * with the top bit of byte 0. A reader passes the first byte to serverHeaderSize, collects that
 * many bytes, then calls readServerHeader.
 */
#include "protocol/control_messages.h"

#include <cstring>

#include "protocol/byte_order.h"
#include "support/bounded_copy.h"

namespace brantis {

uint32_t buildStatus(uint8_t out[SimpleMessageLength], uint8_t code) {
  out[0] = SimpleMessageLength;
  out[1] = code;
  return SimpleMessageLength;
}

uint32_t buildInstructionsRequest(uint8_t out[InstructionsRequestLength], uint32_t sequence) {
  out[0] = InstructionsRequestLength;
  out[1] = MsgInstructionsRequest;
  writeLe32(out + 2, sequence);
  return InstructionsRequestLength;
}

uint32_t buildMulticastFinished(uint8_t out[MulticastFinishedLength], Result result) {
  out[0] = MulticastFinishedLength;
  out[1] = MsgMulticastFinished;
  writeLe32(out + 2, codeOf(result));
  return MulticastFinishedLength;
}

uint32_t buildRecastFinished(uint8_t out[SimpleMessageLength]) {
  out[0] = SimpleMessageLength;
  out[1] = MsgRecastFinished;
  return SimpleMessageLength;
}

uint32_t buildSessionInformation(uint8_t* out, uint32_t packetSize, uint16_t multicastPort,
                                 const char* addressText) {
  // The text is stored first because the length is measured from the stored copy, after any
  // shortening; a nine-character address gives 9 + 9 = 18.
  char* text = reinterpret_cast<char*>(out + 8);
  if (addressText == nullptr) {
    text[0] = 0;
  } else {
    copyBounded(text, addressText, MaxAddressText);
  }
  // Two header bytes, six field bytes, the text and its terminator.
  const uint32_t length = MinSessionInformation + static_cast<uint32_t>(std::strlen(text));
  out[0] = static_cast<uint8_t>(length);
  out[1] = MsgSessionInformation;
  writeLe32(out + 2, packetSize);
  writeLe16(out + 6, multicastPort);
  return length;
}

void buildDataReplyHeader(uint8_t out[DataReplyHeader], uint64_t position, uint32_t dataLength) {
  // The length includes the header: 1000 data bytes give 1012 (0x3F4), sent as 0x83 in byte 0 and
  // 0xF4 in byte 2. A total above 32767 would lose its high bits.
  const uint32_t length = DataReplyHeader + dataLength;
  out[0] = static_cast<uint8_t>(0x80 | ((length >> 8) & 0x7F));
  out[1] = MsgData;
  out[2] = static_cast<uint8_t>(length & 0xFF);
  out[3] = 0;
  writeLe64(out + 4, position);
}

uint32_t serverHeaderSize(uint8_t firstByte) { return (firstByte & 0x80) != 0 ? 4 : 2; }

void readServerHeader(const uint8_t* header, uint32_t* length, uint8_t* type) {
  // The reverse of buildDataReplyHeader: 0x83 and 0xF4 give 3 * 256 + 244 = 1012. The short form
  // reads two bytes only.
  if ((header[0] & 0x80) != 0) {
    *length = static_cast<uint32_t>(header[0] & 0x7F) * 256 + header[2];
  } else {
    *length = header[0];
  }
  *type = header[1];
}

uint32_t buildAuthenticate(uint8_t out[MaxClientMessage], const uint8_t digest[16], uint8_t operation,
                           const char* program) {
  // The text starts at byte 19, so 44 characters and a terminator end exactly at MaxClientMessage:
  // 19 + 44 + 1 = 64.
  char* text = reinterpret_cast<char*>(out + 19);
  if (program == nullptr) {
    text[0] = 0;
  } else {
    copyBounded(text, program, MaxProgramText);
  }
  const uint32_t length = 20 + static_cast<uint32_t>(std::strlen(text));
  out[0] = static_cast<uint8_t>(length);
  out[1] = MsgAuthenticate;
  std::memcpy(out + 2, digest, 16);
  out[18] = operation;
  return length;
}

uint32_t buildSessionInfoRequest(uint8_t out[MaxClientMessage], const char* sessionName) {
  const size_t nameLength = sessionName == nullptr ? 0 : std::strlen(sessionName);
  // A long name is refused rather than cut, since a shortened one could name a different session;
  // 61 bytes give the full 64.
  if (nameLength > MaxSessionName) {
    return 0;
  }
  const uint32_t length = 3 + static_cast<uint32_t>(nameLength);
  out[0] = static_cast<uint8_t>(length);
  out[1] = MsgSessionInfoRequest;
  // This also keeps a null name away from memcpy, which must not receive one even for zero bytes.
  if (nameLength != 0) {
    std::memcpy(out + 2, sessionName, nameLength);
  }
  // This is the byte right after the name; an empty name gives {3, type, 0}.
  out[length - 1] = 0;
  return length;
}

uint32_t buildRecastRequest(uint8_t out[RecastRequestLength], uint64_t position) {
  out[0] = RecastRequestLength;
  out[1] = MsgRecastRequest;
  writeLe64(out + 2, position);
  return RecastRequestLength;
}

uint32_t buildDataRequest(uint8_t out[DataRequestLength], uint64_t position, uint16_t count) {
  out[0] = DataRequestLength;
  out[1] = MsgDataRequest;
  writeLe64(out + 2, position);
  writeLe16(out + 10, count);
  return DataRequestLength;
}

uint32_t buildInstructions(uint8_t out[InstructionsLength], uint32_t sequence, uint64_t start,
                           uint64_t length) {
  out[0] = InstructionsLength;
  out[1] = MsgInstructions;
  writeLe32(out + 2, sequence);
  writeLe64(out + 6, start);
  // This is the length field of the message, not its size, which is always InstructionsLength.
  writeLe64(out + 14, length);
  return InstructionsLength;
}

uint32_t buildSimpleClientMessage(uint8_t out[SimpleMessageLength], uint8_t type) {
  out[0] = SimpleMessageLength;
  out[1] = type;
  return SimpleMessageLength;
}

bool sessionNameMatches(const char* name, const char* sessionName) {
  if (name == nullptr || sessionName == nullptr) {
    return false;
  }
  for (;; ++name, ++sessionName) {
    unsigned char left = static_cast<unsigned char>(*name);
    unsigned char right = static_cast<unsigned char>(*sessionName);
    if (left >= 'A' && left <= 'Z') {
      left = static_cast<unsigned char>(left - 'A' + 'a');
    }
    if (right >= 'A' && right <= 'Z') {
      right = static_cast<unsigned char>(right - 'A' + 'a');
    }
    if (left != right) {
      return false;
    }
    // The bytes are equal here, so zero means both names ended together; "Lab" against "lab1" has
    // already failed at the fourth byte.
    if (left == 0) {
      return true;
    }
  }
}

}  // namespace brantis
