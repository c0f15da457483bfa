/*
 * Runs a fixed tag, both sizes and the digest array through one Sha256Stream; failed adds stick in
 * the stream, so finish alone reports them.
 */
#include "protocol/image_digest.h"

#include <cstddef>

namespace brantis {

bool imageDigestOf(uint64_t blockSize, uint64_t imageSize, const Sha256* blockDigests, uint64_t blockCount,
                   Sha256* digest) {
  Sha256Stream stream;
  stream.add("BRMANIF1", 8);
  stream.addLittleEndian64(blockSize);
  stream.addLittleEndian64(imageSize);
  if (blockCount != 0) {
    stream.add(blockDigests, static_cast<size_t>(blockCount) * sizeof(Sha256));
  }
  return stream.finish(digest);
}

}  // namespace brantis
