// The byte order of every integer on the wire, control messages and datagrams alike:
// little-endian reads and writes of 16, 32 and 64 bits at any alignment.
#pragma once

#include <cstdint>

namespace brantis {

uint16_t readLe16(const uint8_t* bytes);
uint32_t readLe32(const uint8_t* bytes);
uint64_t readLe64(const uint8_t* bytes);
void writeLe16(uint8_t* bytes, uint16_t value);
void writeLe32(uint8_t* bytes, uint32_t value);
void writeLe64(uint8_t* bytes, uint64_t value);

}  // namespace brantis
