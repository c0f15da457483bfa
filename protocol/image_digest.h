// The image digest, one definition for the server that computes the manifest and the receiver
// that checks the manifest it fetched: SHA-256 of "BRMANIF1", the block size and the image
// size (64-bit little-endian), then every block's digest in order (docs/image-manifest.md).
#pragma once

#include <cstdint>

#include "protocol/sha256_digest.h"

namespace brantis {

// False when the cryptography library fails (memory).
bool imageDigestOf(uint64_t blockSize, uint64_t imageSize, const Sha256* blockDigests, uint64_t blockCount,
                   Sha256* digest);

}  // namespace brantis
