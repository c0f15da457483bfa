// SHA-256 for the image manifest: a one-shot digest of a byte range and an incremental one,
// both over the system's cryptography library. Failures (the library out of memory) are
// reported by the result, never thrown.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brantis {

struct Sha256 {
  static constexpr size_t Size = 32;
  uint8_t bytes[Size];
};

bool sha256Of(const void* data, size_t length, Sha256* digest);
// The digest of `length` zero bytes (a block the manifest marks as zeros), streamed from one
// page of zeros, so that no block-sized buffer is needed.
bool sha256OfZeros(uint64_t length, Sha256* digest);

// Lowercase hex, 64 digits and a terminator.
constexpr size_t Sha256HexCapacity = 2 * Sha256::Size + 1;
void sha256ToHex(const Sha256& digest, char* hex);

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  // False once any step has failed; finish then fails too.
  bool add(const void* data, size_t length);
  bool addLittleEndian64(uint64_t value);
  bool finish(Sha256* digest);

 private:
  void* context_ = nullptr;  // EVP_MD_CTX
  bool failed_ = false;
};

}  // namespace brantis
