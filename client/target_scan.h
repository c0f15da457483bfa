// The first step of a delta restore: reads TARGET's blocks on a few threads and tells which of
// them already hold the image's bytes (their SHA-256 equals the manifest's), so that the client
// asks the server only for the others.
#pragma once

#include <atomic>
#include <cstdint>

#include "protocol/sha256_digest.h"

namespace brantis {

// The most threads one scan runs; a larger request is taken as this many.
constexpr uint32_t ScanMaxThreads = 16;

// Told on the caller's thread only, never a worker's (so the sink needs no lock): about every
// 200 ms while the workers run, and once at the end.
using ScanProgressSink = void (*)(void* context, uint64_t blocksDone, uint64_t blockCount);

// Compares TARGET (`descriptor`, open for reading: a regular file or a block device, longer or,
// for a file, shorter than the image) with the image's block digests: one per
// ManifestWireBlockSize bytes of imageSize, the last block shorter. matches (one byte a block):
// 1 for each block whose bytes in TARGET equal its digest; 0 for the others, among them every
// block past a file's end or partly past it and every block a device ends inside. A file's holes
// are not read: a block wholly in one holds zeros.
//
// The workers take the blocks one at a time from a shared counter and read each with one pread
// into a 1 MiB buffer of their own, so they share the descriptor; its file offset is put back as
// it was. `threads` is taken as 1 to ScanMaxThreads; pass defaultScanThreads(). `progress` and
// `cancel` may be null; a set cancel stops every worker within one block. Every thread has ended
// when the call returns. 0, or the errno of the first failed read, which stops the other
// workers (ECANCELED when cancelled, ENOMEM when memory ran out).
int scanTarget(int descriptor, uint64_t imageSize, const Sha256* digests, uint32_t threads, uint8_t* matches,
               ScanProgressSink progress, void* context, const std::atomic<bool>* cancel);

// min(8, the processors the system has), at least 1: beyond a few the disk is the limit (four
// threads hash about 8 GB/s from the page cache, eight about 15 GB/s).
uint32_t defaultScanThreads();

}  // namespace brantis
