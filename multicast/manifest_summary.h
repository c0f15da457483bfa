// What a front-end is told of a session's image manifest: whether the digest is known, the
// digest, and how many blocks (and of them all-zero ones) it covers.
#pragma once

#include <cstdint>

#include "protocol/sha256_digest.h"

namespace brantis {

struct ManifestSummary {
  bool known;  // false until a manifest is had (and after a failure)
  bool fromCache;
  Sha256 digest;
  uint64_t blocks;
  uint64_t zeroBlocks;
};

}  // namespace brantis
