// The session-name resolver's datagrams: a look-up {0, 0, name} that clients send to the
// resolver port, and the 8-byte answer {0, tcpPort} (little-endian) that tells them where the
// server takes control connections. Builders and readers for both ends; the thread that
// serves them is part of SessionCore, the client's side is client/session_lookup.
#pragma once

#include <cstdint>

namespace brantis {

// A receive takes at most 511 bytes of the 512-byte buffer; a longer datagram is oversized.
constexpr uint32_t ResolverBufferSize = 512;
constexpr uint32_t MinLookupLength = 2;
constexpr uint32_t MaxLookupLength = ResolverBufferSize - 1;
constexpr uint32_t ResolverAnswerLength = 8;

// True when the datagram of `length` bytes is a look-up for `sessionName`: 2 to 511 bytes,
// the first two 0, and the name from byte 2 up to the first NUL (or the end) equal to the
// session name with ASCII letters compared without regard to case. A null session name
// matches nothing.
bool lookupNamesSession(const uint8_t* datagram, uint32_t length, const char* sessionName);

void buildResolverAnswer(uint8_t out[ResolverAnswerLength], uint32_t tcpPort);

// The look-up {0, 0, name, 0} for `sessionName` (null counts as empty); returns its length,
// 0 when the name does not fit MaxLookupLength.
uint32_t buildLookup(uint8_t out[ResolverBufferSize], const char* sessionName);

// The TCP port in a resolver answer, 0 when the datagram is not a well-formed answer.
uint16_t readResolverAnswer(const uint8_t* datagram, uint32_t length);

}  // namespace brantis
