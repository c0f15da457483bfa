// The image manifest on the control connection: how our client finds out that the server has
// one, and how it fetches it. Both ride on data requests at reserved positions past any image,
// so that a server without the extension answers them with status 137 and nothing else.
#pragma once

#include <cstdint>

namespace brantis {

// Discovery: a data request for exactly ManifestDiscoveryCount bytes at this position. Any
// other count at this position is an ordinary data request.
constexpr uint64_t ManifestDiscoveryPosition = 0xFFFFFFFFFFFF0000;
constexpr uint16_t ManifestDiscoveryCount = 0x6D66;
// Pieces of the manifest: a data request at ManifestPieceBase + offset asks for the manifest's
// bytes from that offset. The range is 2^32 bytes long.
constexpr uint64_t ManifestPieceBase = 0xFFFFFFFE00000000;
constexpr uint64_t ManifestPieceRange = uint64_t{1} << 32;

constexpr uint8_t ManifestProtocolVersion = 1;
constexpr uint32_t ManifestWireBlockSize = 1u << 20;
constexpr uint32_t ManifestDigestSize = 32;
// One record per block: a flags byte (bit 0: the block holds only zeros), then its SHA-256.
constexpr uint32_t ManifestRecordSize = 1 + ManifestDigestSize;
constexpr uint8_t ManifestRecordZeros = 0x01;
// The most blocks whose records fit the piece range.
constexpr uint64_t ManifestMaxBlocks = ManifestPieceRange / ManifestRecordSize;

enum class ManifestState : uint8_t {
  Ready = 0,        // the manifest can be fetched
  Computing = 1,    // being computed: blocksDone of blockCount
  Unavailable = 2,  // the server could not compute it
};

// The capabilities, the data reply's bytes after its 12-byte header:
//   0-3 "BRMC", 4 version, 5 state, 6-7 record size, 8-11 block size, 12-19 image size,
//   20-27 block count, 28-35 blocks done, 36-67 image digest (zeros unless Ready).
constexpr uint32_t ManifestCapabilitiesLength = 68;

struct ManifestCapabilities {
  uint8_t version;
  ManifestState state;
  uint16_t recordSize;
  uint32_t blockSize;
  uint64_t imageSize;
  uint64_t blockCount;
  uint64_t blocksDone;
  uint8_t imageDigest[ManifestDigestSize];
};

void buildManifestCapabilities(uint8_t out[ManifestCapabilitiesLength],
                               const ManifestCapabilities& capabilities);

enum class CapabilitiesCheck : uint8_t {
  Good,
  WrongLength,
  WrongMagic,
  UnknownVersion,  // a later version: the client goes on without the manifest
  UnknownState,
  WrongLayout,   // record size or block size not ours
  Inconsistent,  // block count not that of the image size, or progress past the count
};

// Reads the bytes of a capabilities reply (after the data reply's header) and checks them.
CapabilitiesCheck readManifestCapabilities(const uint8_t* bytes, uint32_t length, ManifestCapabilities* out);

// The blocks of an image of this size: one per started ManifestWireBlockSize bytes.
uint64_t manifestBlocksOf(uint64_t imageSize);
// Bytes of block `block` of an image of this size: ManifestWireBlockSize, the last one
// shorter; 0 past the image.
inline uint64_t manifestBlockLength(uint64_t imageSize, uint64_t block) {
  const uint64_t start = block * ManifestWireBlockSize;
  const uint64_t left = start < imageSize ? imageSize - start : 0;
  return left < ManifestWireBlockSize ? left : ManifestWireBlockSize;
}
// Bytes of the manifest of blockCount blocks.
inline uint64_t manifestWireLength(uint64_t blockCount) { return blockCount * ManifestRecordSize; }

void buildManifestRecord(uint8_t out[ManifestRecordSize], const uint8_t digest[ManifestDigestSize],
                         bool zeros);
// False for flag bits other than ManifestRecordZeros.
bool readManifestRecord(const uint8_t record[ManifestRecordSize], uint8_t digest[ManifestDigestSize],
                        bool* zeros);

enum class ManifestRequest : uint8_t { Image, Discovery, Piece };
// What a data request at this position for this count asks: image bytes (the ordinary
// request), the discovery, or a piece of the manifest (its offset in *pieceOffset).
ManifestRequest classifyDataRequest(uint64_t position, uint16_t count, uint64_t* pieceOffset);

// How many bytes a piece reply carries for a manifest of totalLength bytes: the count asked,
// cut at the end; 0 when the offset is at or past the end (answered 137).
uint32_t manifestPieceLength(uint64_t offset, uint32_t count, uint64_t totalLength);

}  // namespace brantis
