/*
 * Wraps OpenSSL's EVP digest calls, in one call for a contiguous buffer or as a stream for data
 * that comes in parts. A stream's first failure sets failed_, after which add and finish skip the
 * library, so callers may check finish alone.
 */
#include "protocol/sha256_digest.h"

#include <openssl/evp.h>

namespace brantis {

bool sha256Of(const void* data, size_t length, Sha256* digest) {
  unsigned int written = 0;
  return EVP_Digest(data, length, digest->bytes, &written, EVP_sha256(), nullptr) == 1 &&
         written == Sha256::Size;
}

bool sha256OfZeros(uint64_t length, Sha256* digest) {
  static const uint8_t Zeros[4096] = {};
  Sha256Stream stream;
  // Every pass adds up to one page of zeros.
  for (uint64_t done = 0; done < length; done += sizeof Zeros) {
    // For 10000 bytes the passes add 4096, 4096 and 1808; length 0 adds nothing and yields the
    // empty message's digest.
    stream.add(Zeros, length - done < sizeof Zeros ? length - done : sizeof Zeros);
  }
  return stream.finish(digest);
}

void sha256ToHex(const Sha256& digest, char* hex) {
  static constexpr char Digits[] = "0123456789abcdef";
  for (size_t i = 0; i < Sha256::Size; ++i) {
    hex[2 * i] = Digits[digest.bytes[i] >> 4];
    hex[2 * i + 1] = Digits[digest.bytes[i] & 0x0F];
  }
  hex[2 * Sha256::Size] = 0;
}

Sha256Stream::Sha256Stream() {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
    failed_ = true;
  }
  // Stored even when null or not initialised: failed_ keeps it from being used, and
  // EVP_MD_CTX_free accepts null.
  context_ = context;
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

bool Sha256Stream::add(const void* data, size_t length) {
  if (!failed_ && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, length) != 1) {
    failed_ = true;
  }
  return !failed_;
}

bool Sha256Stream::addLittleEndian64(uint64_t value) {
  uint8_t bytes[8];
  for (uint8_t& byte : bytes) {
    byte = static_cast<uint8_t>(value & 0xFF);
    value >>= 8;
  }
  return add(bytes, sizeof bytes);
}

bool Sha256Stream::finish(Sha256* digest) {
  unsigned int written = 0;
  // Finalising ends the context's message and nothing here starts another, so a stream gives one
  // digest.
  if (!failed_ && (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest->bytes, &written) != 1 ||
                   written != Sha256::Size)) {
    failed_ = true;
  }
  return !failed_;
}

}  // namespace brantis
