/*
 * Assembles and splits integers with shifts, so the result depends on neither the host's byte
 * order nor alignment; the 64-bit forms use two 32-bit halves, low half first.
 */
#include "protocol/byte_order.h"

namespace brantis {

uint16_t readLe16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)); }

// Each byte is widened before its shift, which keeps a top byte of 0x80 or more out of an int's
// sign bit.
uint32_t readLe32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

uint64_t readLe64(const uint8_t* bytes) {
  return static_cast<uint64_t>(readLe32(bytes)) | (static_cast<uint64_t>(readLe32(bytes + 4)) << 32);
}

void writeLe16(uint8_t* bytes, uint16_t value) {
  bytes[0] = static_cast<uint8_t>(value);
  bytes[1] = static_cast<uint8_t>(value >> 8);
}

void writeLe32(uint8_t* bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

void writeLe64(uint8_t* bytes, uint64_t value) {
  writeLe32(bytes, static_cast<uint32_t>(value));
  writeLe32(bytes + 4, static_cast<uint32_t>(value >> 32));
}

}  // namespace brantis
