// How fast the image manifest is had: computed from a warm page cache, and read back from
// the manifest cache as the next start reads it. Writes two images in FOLDER (default /tmp):
// 2 GiB with holes (one data MiB in eight, the rest holes, a few written zeros) and 1 GiB of
// data, reads each once to warm the page cache, then times each way three times and prints
// the best.
//
//   build/bench/manifest_timing [FOLDER]
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "multicast/image_manifest.h"
#include "multicast/manifest_cache.h"
#include "multicast/manifest_task.h"
#include "platform/clock.h"

namespace {

// Both the step in which images are written and the size of the read buffer in warm.
constexpr uint64_t MiB = uint64_t{1} << 20;
constexpr int Rounds = 3;

// Cuts the image into blocks of one MiB, numbered from 0. With sparse set, blocks 0, 8, 16 and so
// on hold data, and blocks 1, 65, 129 and so on hold written zeros. Of 2048 blocks, 256 are data,
// 32 are written zeros and 1760 are skipped.
bool writeImage(const std::string& path, uint64_t blocks, bool sparse) {
  const int handle = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (handle < 0) {
    return false;
  }
  std::vector<uint8_t> block(MiB);
  uint32_t state = 12345;
  bool written = true;
  for (uint64_t i = 0; i < blocks && written; ++i) {
    const bool data = !sparse || i % 8 == 0;
    const bool zeros = sparse && i % 64 == 1;
    if (!data && !zeros) {
      continue;
    }
    for (uint8_t& byte : block) {
      // The generator's state runs on from block to block, so the data does not start over with
      // each one. The top byte is taken because the low bits of a generator of this kind repeat
      // after few steps.
      state = state * 1103515245 + 12345;
      byte = zeros ? 0 : static_cast<uint8_t>(state >> 24);
    }
    // Writing at the block's own offset is what leaves a hole for a skipped block. A short write
    // counts as a failure.
    written = pwrite(handle, block.data(), MiB, static_cast<off_t>(i * MiB)) == static_cast<ssize_t>(MiB);
  }
  // In the sparse image the last block written is 2040, so the file would end at 2041 MiB. This
  // extends it over the trailing hole to the full 2048.
  written = written && ftruncate(handle, static_cast<off_t>(blocks * MiB)) == 0;
  close(handle);
  return written;
}

void warm(const std::string& path) {
  const int handle = open(path.c_str(), O_RDONLY);
  std::vector<uint8_t> buffer(MiB);
  // Ends at the end of the file.
  while (handle >= 0 && read(handle, buffer.data(), buffer.size()) > 0) {
  }
  if (handle >= 0) {
    close(handle);
  }
}

double secondsSince(uint64_t start) {
  return static_cast<double>(brantis::readCounter() - start) / static_cast<double>(brantis::CounterFrequency);
}

void measure(const char* label, const std::string& path, const std::string& state) {
  using namespace brantis;
  const char* paths[] = {path.c_str()};
  ManifestSource source;
  if (!source.gatherPaths(paths, 1)) {
    fprintf(stderr, "%s: cannot stamp %s\n", label, path.c_str());
    return;
  }
  // Comes before the first timed round, which would otherwise include reading the disk.
  warm(path);
  const std::atomic<bool> stop{false};
  // The job holds pointers to source and stop, so both must outlive the calls that take it. stop
  // is const and false, so no round is cancelled through it.
  const ManifestJob job{&source, defaultManifestWorkers(), &stop, nullptr, nullptr};
  // Starts far above a real time, so the first round replaces it.
  double computed = 1e9;
  double cached = 1e9;
  uint64_t zeros = 0;
  for (int round = 0; round < Rounds; ++round) {
    ImageManifest manifest;
    const uint64_t start = readCounter();
    if (computeManifest(job, &manifest).outcome != ManifestOutcome::Done) {
      fprintf(stderr, "%s: the computation failed\n", label);
      return;
    }
    const double seconds = secondsSince(start);
    computed = seconds < computed ? seconds : computed;
    zeros = manifest.zeroBlockCount();
    uint32_t removed = 0;
    // Stored once, after the clock was read, so the write is not part of the computed time. The
    // second loop needs this entry.
    if (round == 0 && !storeCachedManifest(state.c_str(), source, manifest, &removed)) {
      fprintf(stderr, "%s: the manifest could not be cached\n", label);
      return;
    }
  }
  char folder[ManifestFolderCapacity];
  for (int round = 0; round < Rounds; ++round) {
    ImageManifest manifest;
    const ManifestReport report =
        obtainManifest(source, state.c_str(), job, &manifest, folder, sizeof folder);
    // A manifest had in another way would give a time that is not the cache's, so it ends the
    // measurement.
    if (!report.fromCache) {
      fprintf(stderr, "%s: not read from the cache\n", label);
      return;
    }
    cached = report.seconds < cached ? report.seconds : cached;
  }
  const double gigabytes = static_cast<double>(source.totalSize()) / 1e9;
  printf(
      "%-28s %6.2f GB, %llu zero blocks, %u workers: computed in %.3f s (%.2f GB/s), read from the cache in "
      "%.1f ms\n",
      label, gigabytes, static_cast<unsigned long long>(zeros), job.workers, computed, gigabytes / computed,
      cached * 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  const std::string sparse = folder + "/manifest-timing-sparse.zev";
  const std::string full = folder + "/manifest-timing-data.zev";
  const std::string state = folder + "/manifest-timing-state";
  if (!brantis::makeFolders(state.c_str()) || !writeImage(sparse, 2048, true) ||
      !writeImage(full, 1024, false)) {
    fprintf(stderr, "manifest_timing: cannot write the images in %s\n", folder.c_str());
    return 1;
  }
  measure("2 GiB, one MiB in eight data", sparse, state);
  measure("1 GiB, all data", full, state);
  unlink(sparse.c_str());
  unlink(full.c_str());
  const std::string clean = "rm -rf '" + state + "'";
  return system(clean.c_str()) == 0 ? 0 : 1;
}
