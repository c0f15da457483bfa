// How fast --verify-media reads a restored target back past the page cache: writes a 1 GiB
// file of data in FOLDER (default /var/tmp), flushes it, then reads it back and checks every
// block with 1, 2, 4 and 8 reader threads, three times each, and prints the best rate.
//
//   build/bench/media_readback [FOLDER]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "client/media_check.h"
#include "platform/clock.h"
#include "protocol/manifest_messages.h"

namespace {

constexpr uint64_t MiB = uint64_t{1} << 20;
constexpr uint64_t Blocks = 1024;
constexpr int Rounds = 3;

// The file and its block digests; false when it cannot be written.
bool writeImage(const std::string& path, std::vector<brantis::Sha256>* digests) {
  const int handle = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (handle < 0) {
    return false;
  }
  std::vector<uint8_t> block(MiB);
  std::mt19937 generator(7);
  bool written = true;
  for (uint64_t i = 0; i < Blocks && written; ++i) {
    for (auto& byte : block) {
      byte = static_cast<uint8_t>(generator());
    }
    digests->emplace_back();
    written = brantis::sha256Of(block.data(), MiB, &digests->back()) &&
              pwrite(handle, block.data(), MiB, static_cast<off_t>(i * MiB)) == static_cast<ssize_t>(MiB);
  }
  written = written && fsync(handle) == 0;
  return close(handle) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = std::string(argc > 1 ? argv[1] : "/var/tmp") + "/brantis-media-readback.img";
  std::vector<brantis::Sha256> digests;
  if (!writeImage(path, &digests)) {
    fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  int status = 0;
  for (uint32_t threads = 1; threads <= brantis::MediaCheck::MaxThreads && status == 0; threads *= 2) {
    double best = 0;
    bool direct = false;
    for (int round = 0; round < Rounds && status == 0; ++round) {
      brantis::MediaCheck media;
      if (media.open(path.c_str(), Blocks * MiB, digests.data()) != 0 || media.flush() != 0 ||
          !media.start(threads)) {
        status = 1;
        break;
      }
      direct = media.bypassesCache();
      const uint64_t start = brantis::readCounter();
      const int error = media.wait();
      const double seconds = static_cast<double>(brantis::readCounter() - start) / brantis::CounterFrequency;
      if (error != 0 || media.differs(0)) {
        status = 1;
      }
      best = best == 0 || seconds < best ? seconds : best;
    }
    printf("%u reader%s: 1 GiB read back%s in %.3f s, %.0f MB/s\n", threads, threads == 1 ? "" : "s",
           direct ? " past the cache" : " through the dropped cache", best,
           static_cast<double>(Blocks * MiB) / best / 1e6);
  }
  unlink(path.c_str());
  return status;
}
