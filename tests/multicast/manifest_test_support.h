// Images for the manifest's tests: files written piece by piece (random data, written zeros,
// holes) in a fresh folder, the stream they make kept in memory, and the manifest worked out
// from those bytes with the library's one-shot SHA-256, apart from the code under test.
#pragma once

#include <fcntl.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "multicast/image_manifest.h"

namespace brantis {

enum class PieceKind { Data, Zeros, Hole };

struct Piece {
  PieceKind kind;
  uint64_t length;
};

using FilePieces = std::vector<Piece>;

constexpr uint64_t MiB = uint64_t{1} << 20;

class ManifestFolder {
 public:
  ManifestFolder() {
    std::string pattern = "/tmp/brantis-manifest-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) {
      folder_ = pattern;
    }
  }
  ~ManifestFolder() {
    const std::string command = "rm -rf '" + folder_ + "'";
    if (!folder_.empty() && system(command.c_str()) != 0) {
      folder_.clear();
    }
  }
  ManifestFolder(const ManifestFolder&) = delete;
  ManifestFolder& operator=(const ManifestFolder&) = delete;

  const std::string& folder() const { return folder_; }
  std::string path(const std::string& name) const { return folder_ + "/" + name; }

  // Writes the files name.zev, name.1, ... and appends their bytes to the stream.
  std::vector<std::string> writeImage(const std::string& name, const std::vector<FilePieces>& files,
                                      uint32_t seed = 7) {
    std::vector<std::string> paths;
    std::mt19937 random(seed);
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string file = path(i == 0 ? name + ".zev" : name + "." + std::to_string(i));
      const int handle = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      uint64_t at = 0;
      for (const Piece& piece : files[i]) {
        std::vector<uint8_t> bytes(piece.kind == PieceKind::Hole ? 0 : piece.length, 0);
        if (piece.kind == PieceKind::Data) {
          for (uint8_t& byte : bytes) {
            byte = static_cast<uint8_t>(random() | 1);
          }
        }
        if (!bytes.empty() && pwrite(handle, bytes.data(), bytes.size(), static_cast<off_t>(at)) < 0) {
          bytes.clear();
        }
        at += piece.length;
        if (!keepStream) {
          continue;
        }
        stream_.resize(stream_.size() + piece.length, 0);
        if (!bytes.empty()) {
          memcpy(stream_.data() + stream_.size() - piece.length, bytes.data(), bytes.size());
        }
      }
      if (ftruncate(handle, static_cast<off_t>(at)) != 0) {
        at = 0;
      }
      close(handle);
      paths.push_back(file);
    }
    return paths;
  }

  const std::vector<uint8_t>& stream() const { return stream_; }
  // False for an image too large to hold in memory.
  bool keepStream = true;

 private:
  std::string folder_;
  std::vector<uint8_t> stream_;
};

// The manifest of `bytes` as the definition gives it.
struct ExpectedManifest {
  std::vector<Sha256> blocks;
  std::vector<uint8_t> zeros;
  Sha256 image;
};

inline ExpectedManifest expectedManifestOf(const std::vector<uint8_t>& bytes) {
  ExpectedManifest expected;
  std::vector<uint8_t> preimage = {'B', 'R', 'M', 'A', 'N', 'I', 'F', '1'};
  for (uint64_t value : {MiB, static_cast<uint64_t>(bytes.size())}) {
    for (int i = 0; i < 8; ++i) {
      preimage.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
  }
  for (size_t start = 0; start < bytes.size(); start += MiB) {
    const size_t length = bytes.size() - start < MiB ? bytes.size() - start : MiB;
    Sha256 digest{};
    SHA256(bytes.data() + start, length, digest.bytes);
    expected.blocks.push_back(digest);
    bool zero = true;
    for (size_t i = start; i < start + length && zero; ++i) {
      zero = bytes[i] == 0;
    }
    expected.zeros.push_back(zero ? 1 : 0);
    preimage.insert(preimage.end(), digest.bytes, digest.bytes + Sha256::Size);
  }
  SHA256(preimage.data(), preimage.size(), expected.image.bytes);
  return expected;
}

inline std::vector<const char*> pointersTo(const std::vector<std::string>& paths) {
  std::vector<const char*> pointers;
  for (const std::string& path : paths) {
    pointers.push_back(path.c_str());
  }
  return pointers;
}

}  // namespace brantis
