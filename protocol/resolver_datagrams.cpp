/*
 * Builds and checks the two datagrams through which a client learns a session's TCP port from its
 * name. What buildLookup writes is matched by lookupNamesSession, and what buildResolverAnswer
 * writes is turned back into a port by readResolverAnswer. Both readers check the length before
 * they touch a byte.
 */
#include "protocol/resolver_datagrams.h"

#include <cstring>

#include "protocol/byte_order.h"

namespace brantis {

namespace {

char asciiLower(char character) {
  return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a') : character;
}

}  // namespace

bool lookupNamesSession(const uint8_t* datagram, uint32_t length, const char* sessionName) {
  if (sessionName == nullptr || length < MinLookupLength || length > MaxLookupLength || datagram[0] != 0 ||
      datagram[1] != 0) {
    return false;
  }
  uint32_t index = MinLookupLength;
  const char* expected = sessionName;
  for (; index < length && datagram[index] != 0; ++index, ++expected) {
    // Stops a name that is longer than the session's: "lab2" fails against "lab" at the 2.
    if (*expected == 0 || asciiLower(static_cast<char>(datagram[index])) != asciiLower(*expected)) {
      return false;
    }
  }
  // A shorter name, "la" against "lab", ends the loop with a letter still expected.
  return *expected == 0;
}

void buildResolverAnswer(uint8_t out[ResolverAnswerLength], uint32_t tcpPort) {
  writeLe32(out, 0);
  writeLe32(out + 4, tcpPort);
}

uint32_t buildLookup(uint8_t out[ResolverBufferSize], const char* sessionName) {
  const size_t nameLength = sessionName == nullptr ? 0 : std::strlen(sessionName);
  // The 3 are two leading zeros and the terminator, so the longest name has 508 characters.
  if (nameLength + 3 > MaxLookupLength) {
    return 0;
  }
  out[0] = 0;
  out[1] = 0;
  std::memcpy(out + 2, sessionName, nameLength);
  out[2 + nameLength] = 0;
  return static_cast<uint32_t>(nameLength + 3);
}

uint16_t readResolverAnswer(const uint8_t* datagram, uint32_t length) {
  if (length != ResolverAnswerLength || readLe32(datagram) != 0) {
    return 0;
  }
  const uint32_t port = readLe32(datagram + 4);
  // Checked before narrowing, as 65537 would otherwise become port 1.
  return port >= 1 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

}  // namespace brantis
