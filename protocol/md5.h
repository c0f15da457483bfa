// The MD5 message digest (RFC 1321), used to authenticate clients by a digest over the
// session password and the client's own address. Incremental or in one call; no allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brantis {

constexpr size_t Md5DigestSize = 16;

class Md5 {
 public:
  Md5() { init(); }

  // Starts a new digest; a finished object can be used again after it.
  void init();
  void update(const void* data, size_t length);
  // Pads the message, writes the 16-byte digest and leaves the object to be init-ed again.
  void finish(uint8_t (&digest)[Md5DigestSize]);

 private:
  void transform(const uint8_t* block);

  uint32_t state_[4];
  uint64_t totalBytes_;
  uint8_t buffer_[64];
  size_t buffered_;
};

void md5Digest(const void* data, size_t length, uint8_t (&digest)[Md5DigestSize]);

}  // namespace brantis
