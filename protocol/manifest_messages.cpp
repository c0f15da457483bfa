/*
 * Translates the manifest's capabilities and records between structs and wire bytes, and sorts
 * data requests into image bytes, discovery and manifest pieces. Builders write fixed offsets that
 * the readers mirror, so a layout change has to be made on both sides. The readers check what
 * arrives, and the block arithmetic here is the measure for an announced block count.
 */
#include "protocol/manifest_messages.h"

#include <cstring>

#include "protocol/byte_order.h"

namespace brantis {

namespace {

constexpr uint8_t CapabilitiesMagic[4] = {'B', 'R', 'M', 'C'};

}  // namespace

void buildManifestCapabilities(uint8_t out[ManifestCapabilitiesLength],
                               const ManifestCapabilities& capabilities) {
  std::memcpy(out, CapabilitiesMagic, sizeof(CapabilitiesMagic));
  out[4] = capabilities.version;
  out[5] = static_cast<uint8_t>(capabilities.state);
  writeLe16(out + 6, capabilities.recordSize);
  writeLe32(out + 8, capabilities.blockSize);
  writeLe64(out + 12, capabilities.imageSize);
  writeLe64(out + 20, capabilities.blockCount);
  writeLe64(out + 28, capabilities.blocksDone);
  std::memcpy(out + 36, capabilities.imageDigest, ManifestDigestSize);
}

CapabilitiesCheck readManifestCapabilities(const uint8_t* bytes, uint32_t length, ManifestCapabilities* out) {
  if (length != ManifestCapabilitiesLength) {
    return CapabilitiesCheck::WrongLength;
  }
  if (std::memcmp(bytes, CapabilitiesMagic, sizeof(CapabilitiesMagic)) != 0) {
    return CapabilitiesCheck::WrongMagic;
  }
  // Fields are filled before they are judged, so after a later refusal *out holds the received
  // values; state is written only once its byte is known to be in range.
  out->version = bytes[4];
  out->recordSize = readLe16(bytes + 6);
  out->blockSize = readLe32(bytes + 8);
  out->imageSize = readLe64(bytes + 12);
  out->blockCount = readLe64(bytes + 20);
  out->blocksDone = readLe64(bytes + 28);
  std::memcpy(out->imageDigest, bytes + 36, ManifestDigestSize);
  if (out->version != ManifestProtocolVersion) {
    return CapabilitiesCheck::UnknownVersion;
  }
  if (bytes[5] > static_cast<uint8_t>(ManifestState::Unavailable)) {
    return CapabilitiesCheck::UnknownState;
  }
  out->state = static_cast<ManifestState>(bytes[5]);
  if (out->recordSize != ManifestRecordSize || out->blockSize != ManifestWireBlockSize) {
    return CapabilitiesCheck::WrongLayout;
  }
  // With no manifest to fetch, the image size and the counts are not compared.
  if (out->state == ManifestState::Unavailable) {
    return CapabilitiesCheck::Good;
  }
  if (out->blockCount != manifestBlocksOf(out->imageSize) || out->blockCount > ManifestMaxBlocks ||
      out->blocksDone > out->blockCount) {
    return CapabilitiesCheck::Inconsistent;
  }
  return CapabilitiesCheck::Good;
}

uint64_t manifestBlocksOf(uint64_t imageSize) {
  // Adding the remainder's block separately avoids the overflow that rounding up by addition would
  // bring near 2^64. An image of 1048577 bytes gives 1 + 1 = 2 blocks; an empty one gives 0.
  return imageSize / ManifestWireBlockSize + (imageSize % ManifestWireBlockSize != 0 ? 1 : 0);
}

void buildManifestRecord(uint8_t out[ManifestRecordSize], const uint8_t digest[ManifestDigestSize],
                         bool zeros) {
  out[0] = zeros ? ManifestRecordZeros : 0;
  std::memcpy(out + 1, digest, ManifestDigestSize);
}

bool readManifestRecord(const uint8_t record[ManifestRecordSize], uint8_t digest[ManifestDigestSize],
                        bool* zeros) {
  // A flags byte of 0x03 leaves 0x02 here and is refused, with digest and *zeros untouched.
  if ((record[0] & ~ManifestRecordZeros) != 0) {
    return false;
  }
  *zeros = (record[0] & ManifestRecordZeros) != 0;
  std::memcpy(digest, record + 1, ManifestDigestSize);
  return true;
}

ManifestRequest classifyDataRequest(uint64_t position, uint16_t count, uint64_t* pieceOffset) {
  if (position == ManifestDiscoveryPosition && count == ManifestDiscoveryCount) {
    return ManifestRequest::Discovery;
  }
  // The lower bound is tested first so that the subtraction cannot wrap. The discovery position
  // lies above this range, so a different count there falls through to Image.
  if (position >= ManifestPieceBase && position - ManifestPieceBase < ManifestPieceRange && count != 0) {
    *pieceOffset = position - ManifestPieceBase;
    return ManifestRequest::Piece;
  }
  return ManifestRequest::Image;
}

uint32_t manifestPieceLength(uint64_t offset, uint32_t count, uint64_t totalLength) {
  if (offset >= totalLength) {
    return 0;
  }
  const uint64_t left = totalLength - offset;
  // The cast loses nothing, because left is below a 32-bit count. Offset 300 of 330 bytes with 100
  // asked gives 30.
  return left < count ? static_cast<uint32_t>(left) : count;
}

}  // namespace brantis
