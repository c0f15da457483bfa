// Fuzz target: any datagram at the session-name resolver. The look-up test must never read
// past the datagram, must agree with a plain reference of its own rule, and the answer
// builder must give the port back.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "protocol/byte_order.h"
#include "protocol/control_messages.h"
#include "protocol/resolver_datagrams.h"

namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool referenceMatch(const uint8_t* bytes, uint32_t length, const char* name) {
  if (length < brantis::MinLookupLength || length > brantis::MaxLookupLength) {
    return false;
  }
  if (bytes[0] != 0 || bytes[1] != 0) {
    return false;
  }
  uint32_t end = 2;
  while (end < length && bytes[end] != 0) {
    ++end;
  }
  const uint32_t nameLength = static_cast<uint32_t>(std::strlen(name));
  if (end - 2 != nameLength) {
    return false;
  }
  for (uint32_t i = 0; i < nameLength; ++i) {
    if (lowerAscii(static_cast<char>(bytes[2 + i])) != lowerAscii(name[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) {
    return 0;
  }
  // An exact-size heap copy, so that any read past the datagram is caught.
  const uint32_t length = static_cast<uint32_t>(size);
  auto* datagram = new uint8_t[size == 0 ? 1 : size];
  if (size != 0) {
    std::memcpy(datagram, data, size);
  }
  static const char* const names[] = {"Lab-Images", "a", "", "lab-images"};
  for (const char* name : names) {
    const bool got = brantis::lookupNamesSession(datagram, length, name);
    if (got != referenceMatch(datagram, length, name)) {
      __builtin_trap();
    }
  }
  if (brantis::lookupNamesSession(datagram, length, nullptr)) {
    __builtin_trap();
  }
  // The fuzz bytes as a session name of their own (up to the first NUL).
  if (size >= 3) {
    char name[600];
    const size_t nameLength = (size - 2) < sizeof(name) - 1 ? size - 2 : sizeof(name) - 1;
    std::memcpy(name, data + 2, nameLength);
    name[nameLength] = 0;
    const bool got = brantis::lookupNamesSession(datagram, length, name);
    if (got != referenceMatch(datagram, length, name)) {
      __builtin_trap();
    }
  }
  uint8_t answer[brantis::ResolverAnswerLength];
  uint32_t port = size >= 4 ? brantis::readLe32(data) & 0xFFFF : 31527;
  brantis::buildResolverAnswer(answer, port);
  if (brantis::readLe32(answer) != 0 || brantis::readLe32(answer + 4) != port) {
    __builtin_trap();
  }
  delete[] datagram;
  return 0;
}
