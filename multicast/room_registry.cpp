/*
 * Turns a resolver port and a session name into a local socket name, then uses it to register,
 * reach and count rooms. Registering and forwarding both go through roomName, so names equal up to
 * ASCII case lead to the same socket. No table is kept here: counting goes by the port's prefix
 * alone.
 */
#include "multicast/room_registry.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "multicast/room_forward.h"
#include "protocol/md5.h"

namespace brantis {

namespace {

constexpr char HexDigits[] = "0123456789abcdef";

uint32_t roomPrefix(char out[LocalNameCapacity], uint32_t port) {
  // The closing slash keeps ports apart: the prefix for port 70 does not begin a name on port 700.
  const int length = std::snprintf(out, LocalNameCapacity, "brantis-room/%u/", port);
  return length > 0 ? static_cast<uint32_t>(length) : 0;
}

uint8_t foldedByte(uint8_t byte) {
  return byte >= 'A' && byte <= 'Z' ? static_cast<uint8_t>(byte - 'A' + 'a') : byte;
}

uint32_t appendHex(char* out, const uint8_t* bytes, uint32_t count, bool fold) {
  for (uint32_t index = 0; index < count; ++index) {
    const uint8_t byte = fold ? foldedByte(bytes[index]) : bytes[index];
    // No NUL is written, so the length must travel with the name. Folded, 'J' becomes 'j' (0x6A)
    // and is written as 6a.
    out[2 * index] = HexDigits[byte >> 4];
    out[2 * index + 1] = HexDigits[byte & 0x0F];
  }
  return 2 * count;
}

// The name in a look-up: from byte 2 up to the first NUL or the end.
uint32_t lookupNameLength(const uint8_t* lookup, uint32_t length) {
  uint32_t end = MinLookupLength;
  while (end < length && lookup[end] != 0) {
    ++end;
  }
  return end - MinLookupLength;
}

}  // namespace

uint32_t roomName(char out[LocalNameCapacity], uint32_t port, const uint8_t* name, uint32_t nameLength) {
  uint32_t length = roomPrefix(out, port);
  // Two digits per byte; the 64-bit product keeps a huge length from wrapping and passing this
  // test.
  if (static_cast<uint64_t>(nameLength) * 2 <= LocalNameCapacity - length) {
    return length + appendHex(out + length, name, nameLength, true);
  }
  Md5 digest;
  for (uint32_t index = 0; index < nameLength; ++index) {
    const uint8_t byte = foldedByte(name[index]);
    digest.update(&byte, 1);
  }
  uint8_t sum[Md5DigestSize];
  digest.finish(sum);
  // '~' is no hexadecimal digit, so a digest name cannot equal a spelled-out one.
  out[length++] = '~';
  return length + appendHex(out + length, sum, Md5DigestSize, false);
}

Socket registerRoom(uint32_t port, const char* sessionName, int* error) {
  char name[LocalNameCapacity];
  const uint32_t length = roomName(name, port, reinterpret_cast<const uint8_t*>(sessionName),
                                   static_cast<uint32_t>(std::strlen(sessionName)));
  return openLocalDatagram(name, length, error);
}

int forwardLookup(Socket socket, uint32_t port, const uint8_t* lookup, uint32_t lookupLength,
                  const sockaddr_storage& client, const in6_addr& local) {
  // The length is tested first, so the two leading bytes are read only when present.
  if (lookupLength < MinLookupLength || lookup[0] != 0 || lookup[1] != 0) {
    return EINVAL;
  }
  uint8_t message[MaxRoomForwardLength];
  const uint32_t messageLength = buildRoomForward(message, client, local, lookup, lookupLength);
  if (messageLength == 0) {
    return EINVAL;
  }
  char name[LocalNameCapacity];
  const uint32_t nameLength =
      roomName(name, port, lookup + MinLookupLength, lookupNameLength(lookup, lookupLength));
  return sendLocalDatagram(socket, name, nameLength, message, messageLength);
}

bool countRooms(uint32_t port, uint32_t* count) {
  char prefix[LocalNameCapacity];
  roomPrefix(prefix, port);
  return countLocalNames(prefix, count);
}

}  // namespace brantis
