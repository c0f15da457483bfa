/*
 * Computes a digest over a byte stream fed in pieces. update hands each whole 64-byte block to
 * transform and keeps the remainder in buffer_, while finish sends the padding and the length
 * through that same update before it writes state_ out. Between calls buffered_ stays below 64,
 * which the subtractions in update and finish rely on. md5Digest runs the whole sequence for one
 * buffer.
 */
#include "protocol/md5.h"

#include <cstring>

namespace brantis {

namespace {

constexpr size_t BlockSize = 64;

// Per-step shift amounts, four per round.
constexpr uint32_t Shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// floor(abs(sin(i + 1)) * 2^32), the additive constants of the 64 steps.
constexpr uint32_t Sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// count must be 1 to 31, since shifting a 32-bit value by 32 is undefined; Shifts holds 4 to 23.
uint32_t rotateLeft(uint32_t value, uint32_t count) { return (value << count) | (value >> (32 - count)); }

uint32_t readLittleEndian(const uint8_t* bytes) {
  // Each byte is widened first: it would otherwise promote to int, where 0x80 << 24 does not fit.
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void writeLittleEndian(uint8_t* bytes, uint64_t value, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

}  // namespace

void Md5::init() {
  state_[0] = 0x67452301;
  state_[1] = 0xefcdab89;
  state_[2] = 0x98badcfe;
  state_[3] = 0x10325476;
  totalBytes_ = 0;
  buffered_ = 0;
}

void Md5::transform(const uint8_t* block) {
  uint32_t words[16];
  for (size_t i = 0; i < 16; ++i) {
    words[i] = readLittleEndian(block + 4 * i);
  }
  uint32_t a = state_[0];
  uint32_t b = state_[1];
  uint32_t c = state_[2];
  uint32_t d = state_[3];
  for (uint32_t step = 0; step < 64; ++step) {
    const uint32_t round = step / 16;
    uint32_t mixed;
    uint32_t word;
    switch (round) {
      case 0:
        mixed = (b & c) | (~b & d);
        word = step;
        break;
      case 1:
        mixed = (d & b) | (~d & c);
        // Steps 16, 17 and 18 read words 1, 6 and 11; the factor is odd, so a round still uses
        // each of the 16 words once.
        word = (5 * step + 1) % 16;
        break;
      case 2:
        mixed = b ^ c ^ d;
        word = (3 * step + 5) % 16;
        break;
      default:
        mixed = c ^ (b | ~d);
        word = (7 * step) % 16;
        break;
    }
    const uint32_t rotated = rotateLeft(a + mixed + Sines[step] + words[word], Shifts[round][step % 4]);
    a = d;
    d = c;
    c = b;
    b = b + rotated;
  }
  // Adding to the old state, not replacing it, chains each block to those before it.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void Md5::update(const void* data, size_t length) {
  if (length == 0) {
    return;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  totalBytes_ += length;
  if (buffered_ > 0) {
    // With 60 bytes buffered and 10 arriving, take is 4: the block is completed and transformed,
    // and the other 6 start the next one.
    const size_t take = length < BlockSize - buffered_ ? length : BlockSize - buffered_;
    std::memcpy(buffer_ + buffered_, bytes, take);
    buffered_ += take;
    bytes += take;
    length -= take;
    if (buffered_ < BlockSize) {
      return;
    }
    transform(buffer_);
    buffered_ = 0;
  }
  while (length >= BlockSize) {
    transform(bytes);
    bytes += BlockSize;
    length -= BlockSize;
  }
  if (length > 0) {
    std::memcpy(buffer_, bytes, length);
    buffered_ = length;
  }
}

void Md5::finish(uint8_t (&digest)[Md5DigestSize]) {
  // Taken before the padding goes in, because update counts those bytes in totalBytes_ too.
  const uint64_t messageBits = totalBytes_ * 8;
  // A single 1 bit, zeros up to 56 bytes into a block, then the length in bits.
  static constexpr uint8_t Padding[BlockSize] = {0x80};
  // The result is 1 to 64, so the 0x80 byte always goes in. With 10 bytes buffered it is 46; with
  // 60 it is also 60, which runs through the next block to its byte 56.
  const size_t padLength = buffered_ < 56 ? 56 - buffered_ : 120 - buffered_;
  update(Padding, padLength);
  uint8_t lengthBytes[8];
  writeLittleEndian(lengthBytes, messageBits, sizeof(lengthBytes));
  // These eight bytes fill the block exactly, so the last transform has run before state_ is read.
  update(lengthBytes, sizeof(lengthBytes));
  for (size_t i = 0; i < 4; ++i) {
    writeLittleEndian(digest + 4 * i, state_[i], 4);
  }
  init();
}

void md5Digest(const void* data, size_t length, uint8_t (&digest)[Md5DigestSize]) {
  Md5 md5;
  md5.update(data, length);
  md5.finish(digest);
}

}  // namespace brantis
