// How fast a delta restore reads TARGET: scanTarget over a 1 GiB file of data, from a warm page
// cache with 1, 2, 4 and 8 threads (best of three each), then with the file's pages dropped
// before each run (posix_fadvise DONTNEED) for the rate the disk gives. Writes the file in
// FOLDER (default /tmp) and removes it at the end.
//
//   build/bench/target_scan_timing [FOLDER]
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "client/target_scan.h"
#include "platform/clock.h"
#include "protocol/manifest_messages.h"

namespace {

constexpr uint64_t Block = brantis::ManifestWireBlockSize;
constexpr uint64_t ImageBlocks = 1024;
constexpr int Rounds = 3;
constexpr uint32_t ThreadCounts[] = {1, 2, 4, 8};

// Writes the image and its block digests.
bool writeImage(const std::string& path, std::vector<brantis::Sha256>* digests) {
  const int handle = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (handle < 0) {
    return false;
  }
  std::vector<uint64_t> block(Block / sizeof(uint64_t));
  uint64_t state = 0x9E3779B97F4A7C15;
  bool written = true;
  digests->assign(ImageBlocks, brantis::Sha256{});
  for (uint64_t i = 0; i < ImageBlocks && written; ++i) {
    for (uint64_t& word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    written =
        brantis::sha256Of(block.data(), Block, &(*digests)[i]) &&
        pwrite(handle, block.data(), Block, static_cast<off_t>(i * Block)) == static_cast<ssize_t>(Block);
  }
  written = fsync(handle) == 0 && written;
  close(handle);
  return written;
}

// Seconds for one scan, or a negative number when it failed or a block did not match.
double timeScan(int handle, const std::vector<brantis::Sha256>& digests, uint32_t threads) {
  std::vector<uint8_t> matches(digests.size());
  const std::atomic<bool> cancel{false};
  const uint64_t start = brantis::readCounter();
  const int error = brantis::scanTarget(handle, ImageBlocks * Block, digests.data(), threads, matches.data(),
                                        nullptr, nullptr, &cancel);
  const double seconds =
      static_cast<double>(brantis::readCounter() - start) / static_cast<double>(brantis::CounterFrequency);
  for (const uint8_t match : matches) {
    if (match != 1) {
      return -1.0;
    }
  }
  return error == 0 ? seconds : -1.0;
}

bool measure(const char* label, int handle, const std::vector<brantis::Sha256>& digests, bool cold) {
  const double gigabytes = static_cast<double>(ImageBlocks * Block) / 1e9;
  for (const uint32_t threads : ThreadCounts) {
    double best = 1e9;
    for (int round = 0; round < Rounds; ++round) {
      if (cold) {
        posix_fadvise(handle, 0, 0, POSIX_FADV_DONTNEED);
      }
      const double seconds = timeScan(handle, digests, threads);
      if (seconds < 0) {
        fprintf(stderr, "%s: the scan failed or missed a block\n", label);
        return false;
      }
      best = seconds < best ? seconds : best;
    }
    printf("%-22s %u thread(s): %.3f s, %.2f GB/s\n", label, threads, best, gigabytes / best);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  const std::string path = folder + "/target-scan-timing.img";
  std::vector<brantis::Sha256> digests;
  if (!writeImage(path, &digests)) {
    fprintf(stderr, "target_scan_timing: cannot write %s\n", path.c_str());
    return 1;
  }
  const int handle = open(path.c_str(), O_RDONLY);
  printf("default threads here: %u\n", brantis::defaultScanThreads());
  const bool done = handle >= 0 && timeScan(handle, digests, 1) >= 0 &&
                    measure("1 GiB, warm cache", handle, digests, false) &&
                    measure("1 GiB, pages dropped", handle, digests, true);
  if (handle >= 0) {
    close(handle);
  }
  unlink(path.c_str());
  return done ? 0 : 1;
}
