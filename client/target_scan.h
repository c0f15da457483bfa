// Reads TARGET's blocks before a delta restore and tells which already hold the image's
// bytes, by comparing each block's SHA-256 with the manifest's digest for it.
#pragma once

#include <atomic>
#include <cstdint>

#include "protocol/sha256_digest.h"

namespace brantis {

using ScanProgressSink = void (*)(void* context, uint64_t blocksDone, uint64_t blockCount);

// 0, or the errno of a failed read (ECANCELED when cancelled). matches[b] = 1 for each block b whose bytes in
// TARGET equal digests[b]; 0 for the others.
int scanTarget(int descriptor, uint64_t imageSize, const Sha256* digests, uint32_t threads, uint8_t* matches,
               ScanProgressSink progress, void* context, const std::atomic<bool>* cancel);

}  // namespace brantis
