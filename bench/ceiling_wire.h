// What the two ceiling tools (bench/ceiling_sender, bench/ceiling_receiver) share: the layout
// of their datagrams (an 8-byte little-endian sequence number before the payload; the end
// datagram is eight 0xFF bytes and the count of data datagrams) and their argument readers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace brantis::ceiling {

constexpr uint32_t SequenceBytes = 8;
constexpr uint32_t EndDatagramBytes = 16;
constexpr uint64_t EndMarker = 0xFFFFFFFFFFFFFFFFull;
// The largest UDP payload over IPv4.
constexpr uint32_t MaxDatagramBytes = 65507;

inline void putLe64(uint8_t* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

inline uint64_t getLe64(const uint8_t* in) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | in[i];
  }
  return value;
}

inline bool isEndDatagram(const uint8_t* bytes, uint64_t length) {
  return length == EndDatagramBytes && getLe64(bytes) == EndMarker;
}

// A decimal number within [low, high]; false for anything else (sign, trailing text, overflow).
inline bool readNumber(const char* text, uint64_t low, uint64_t high, uint64_t* out) {
  if (text == nullptr || *text < '0' || *text > '9') {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < low || value > high) {
    return false;
  }
  *out = value;
  return true;
}

inline bool readAddress(const char* text, in_addr* out) {
  return text != nullptr && inet_pton(AF_INET, text, out) == 1;
}

inline bool isMulticast(in_addr address) { return IN_MULTICAST(ntohl(address.s_addr)); }

// The group, its port and the local interface, which both tools take.
struct Endpoint {
  in_addr group{};
  uint16_t port = 0;
  in_addr interface {};
  uint32_t given = 0;  // one bit for each of the three options seen
  bool complete() const { return given == 7; }
};

// --group, --port or --interface into the endpoint: 1 when the option is one of them and its
// value is good, -1 when the value is bad, 0 when it is another option.
inline int readEndpointOption(const char* name, const char* value, Endpoint* endpoint) {
  uint64_t number = 0;
  if (std::strcmp(name, "--group") == 0) {
    if (!readAddress(value, &endpoint->group) || !isMulticast(endpoint->group)) {
      return -1;
    }
    endpoint->given |= 1;
  } else if (std::strcmp(name, "--port") == 0) {
    if (!readNumber(value, 1, 65535, &number)) {
      return -1;
    }
    endpoint->port = static_cast<uint16_t>(number);
    endpoint->given |= 2;
  } else if (std::strcmp(name, "--interface") == 0) {
    if (!readAddress(value, &endpoint->interface)) {
      return -1;
    }
    endpoint->given |= 4;
  } else {
    return 0;
  }
  return 1;
}

inline int64_t nanoseconds(const timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

inline int64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return nanoseconds(now);
}

}  // namespace brantis::ceiling
