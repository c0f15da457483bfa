// Fuzz target: the bytes of a server's answer to the manifest discovery and of the manifest's
// records, as the receiver reads them. Whatever they hold, a capabilities reply read as good
// must be self-consistent, and every record is either read or refused.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "protocol/manifest_messages.h"

using namespace brantis;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) {
    return 0;
  }
  ManifestCapabilities capabilities{};
  const CapabilitiesCheck verdict =
      readManifestCapabilities(data, static_cast<uint32_t>(size), &capabilities);
  if (verdict == CapabilitiesCheck::Good) {
    check(capabilities.version == ManifestProtocolVersion);
    check(capabilities.recordSize == ManifestRecordSize);
    if (capabilities.state != ManifestState::Unavailable) {
      check(capabilities.blockCount == manifestBlocksOf(capabilities.imageSize));
      check(capabilities.blocksDone <= capabilities.blockCount);
      check(manifestWireLength(capabilities.blockCount) <= ManifestPieceRange);
    }
  }
  for (size_t at = 0; at + ManifestRecordSize <= size; at += ManifestRecordSize) {
    uint8_t digest[ManifestDigestSize];
    bool zeros = false;
    const bool read = readManifestRecord(data + at, digest, &zeros);
    check(read == ((data[at] & ~ManifestRecordZeros) == 0));
  }
  return 0;
}
