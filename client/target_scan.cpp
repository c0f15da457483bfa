#include "client/target_scan.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/memory.h"
#include "protocol/manifest_messages.h"

namespace brantis {

namespace {

// Reads [position, position + length) whole; the bytes read (short only at the end of TARGET),
// or -1 with errno set.
int64_t readFully(int descriptor, uint8_t* buffer, uint64_t length, uint64_t position) {
  uint64_t done = 0;
  while (done < length) {
    const ssize_t got = pread(descriptor, buffer + done, length - done, static_cast<off_t>(position + done));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return -1;
    }
    if (got == 0) {
      break;
    }
    done += static_cast<uint64_t>(got);
  }
  return static_cast<int64_t>(done);
}

}  // namespace

int scanTarget(int descriptor, uint64_t imageSize, const Sha256* digests, uint32_t /*threads*/,
               uint8_t* matches, ScanProgressSink progress, void* context, const std::atomic<bool>* cancel) {
  const uint64_t blocks = manifestBlocksOf(imageSize);
  auto* buffer = static_cast<uint8_t*>(allocate(ManifestWireBlockSize));
  if (buffer == nullptr) {
    return ENOMEM;
  }
  int error = 0;
  for (uint64_t block = 0; block < blocks; ++block) {
    if (cancel != nullptr && cancel->load()) {
      error = ECANCELED;
      break;
    }
    const uint64_t start = block * ManifestWireBlockSize;
    const uint64_t length =
        imageSize - start < ManifestWireBlockSize ? imageSize - start : ManifestWireBlockSize;
    const int64_t got = readFully(descriptor, buffer, length, start);
    if (got < 0) {
      error = errno;
      break;
    }
    Sha256 digest;
    if (!sha256Of(buffer, length, &digest)) {
      error = ENOMEM;
      break;
    }
    matches[block] = static_cast<uint64_t>(got) == length &&
                     std::memcmp(digest.bytes, digests[block].bytes, Sha256::Size) == 0;
    if (progress != nullptr) {
      progress(context, block + 1, blocks);
    }
  }
  release(buffer);
  return error;
}

}  // namespace brantis
