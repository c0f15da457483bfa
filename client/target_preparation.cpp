/*
 * Settles which blocks of a restore's target are already right, so that only the rest is received.
 * With a manifest at hand, prepareTarget allocates two byte-per-block arrays and prepare fills
 * them: the scan sets matches, zeroing makes the target agree with the zero flags, and both sets
 * are then claimed as held ranges. Claiming comes last, because a claimed block is not asked for
 * again. Without a manifest nothing is claimed.
 */
#include "client/target_preparation.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "client/block_runs.h"
#include "client/target_scan.h"
#include "platform/memory.h"

namespace brantis {

namespace {

// The scan reports on the calling thread: one report per progress interval gets through.
struct ScanWatch {
  SessionState* session;
  uint64_t start;
  // Starts at 0, so the first call from the scan gets through at once.
  uint64_t nextReport;
};

// While scanning, heldBytes carries the bytes looked at, matching or not. The last block may be
// short, so the count is capped: for an image of 2.5 blocks, 2 done gives 2 blocks' bytes and 3
// done gives the image size.
void reportScan(SessionState& session, uint64_t start, uint64_t blocksDone, uint64_t blockCount) {
  if (session.settings.progress == nullptr) {
    return;
  }
  ProgressSnapshot snapshot{};
  snapshot.imageSize = session.imageSize;
  const uint64_t done = blocksDone * ManifestWireBlockSize;
  snapshot.heldBytes = blocksDone >= blockCount || done > session.imageSize ? session.imageSize : done;
  snapshot.seconds = secondsSince(start);
  snapshot.scanning = true;
  session.settings.progress(session.settings.progressContext, snapshot);
}

// May drop the scan's closing call when that falls inside the interval; scanForDelta therefore
// sends the full count itself through reportScan.
void onScanProgress(void* context, uint64_t blocksDone, uint64_t blockCount) {
  auto& watch = *static_cast<ScanWatch*>(context);
  const uint64_t current = now();
  if (current < watch.nextReport) {
    return;
  }
  watch.nextReport = current + static_cast<uint64_t>(watch.session->settings.progressIntervalMs) * TicksPerMs;
  reportScan(*watch.session, watch.start, blocksDone, blockCount);
}

// matches: the blocks TARGET already holds. The file is then cut to the image.
ExitStatus scanForDelta(SessionState& session, uint8_t* matches) {
  const uint64_t blocks = manifestBlocksOf(session.imageSize);
  const uint32_t threads = defaultScanThreads();
  session.say(MessageKind::Info, "--delta: reading %s on %u thread%s to find the blocks it already holds",
              session.settings.target, threads, threads == 1 ? "" : "s");
  ScanWatch watch{&session, now(), 0};
  const int error = scanTarget(session.target.descriptor(), session.imageSize, session.blockDigests, threads,
                               matches, &onScanProgress, &watch, session.settings.cancel);
  // Tested before the general case, which would report a cancel as a read error.
  if (error == ECANCELED) {
    return ExitInterrupted;
  }
  if (error != 0) {
    session.say(MessageKind::Error, "--delta: cannot read %s: %s", session.settings.target, strerror(error));
    return ExitTargetError;
  }
  reportScan(session, watch.start, blocks, blocks);
  // Resized only after a complete scan, so a cancel or read error returns before the target's size
  // is touched.
  const int fitError = session.target.fitToImage();
  if (fitError != 0) {
    session.say(MessageKind::Error, "cannot size %s to the image: %s", session.settings.target,
                strerror(fitError));
    return ExitTargetError;
  }
  return ExitSuccess;
}

// The blocks of zeros that TARGET does not read as zeros yet are made so, run by run.
ExitStatus zeroBlocks(SessionState& session, const uint8_t* marks) {
  bool localSaid = false;
  ByteRange run;
  // Dividing run.end down to its block and adding 1 starts the next search past this run, also
  // when the run ends in a short last block: in an image of 2.5 blocks, a run to the end gives 2 +
  // 1 = 3, the block count, and the loop ends.
  for (uint64_t block = 0; nextMarkedRun(marks, session.imageSize, block, &run);
       block = run.end / ManifestWireBlockSize + 1) {
    // Looked at between runs only; a cancel can leave earlier runs zeroed, but nothing has been
    // claimed yet.
    if (session.cancelled()) {
      return ExitInterrupted;
    }
    bool local = false;
    const int error = session.target.makeZero(run.start, run.end, &local);
    if (error != 0) {
      session.say(MessageKind::Error, "cannot zero bytes %llu to %llu of %s: %s",
                  static_cast<unsigned long long>(run.start), static_cast<unsigned long long>(run.end),
                  session.settings.target, strerror(error));
      return ExitTargetError;
    }
    if (local && !localSaid) {
      session.say(MessageKind::Warning,
                  "%s cannot zero blocks itself: the image's blocks of zeros are written as zeros here "
                  "(none of them come over the network)",
                  session.settings.target);
      localSaid = true;
    }
  }
  return ExitSuccess;
}

// Zero blocks and matched blocks are held, and known good for the checks.
ExitStatus claimKnownBlocks(SessionState& session, const uint8_t* marks, uint64_t* claimed) {
  // Kept outside the locked scope, so that the error is said and the verifier marked without
  // holding the lock.
  bool claimedAll = false;
  {
    std::lock_guard<std::mutex> hold(session.held.lock);
    claimedAll = claimMarkedBlocks(session.held.ranges, marks, claimed);
  }
  if (!claimedAll) {
    session.say(MessageKind::Error, "out of memory for the held ranges");
    return ExitFailure;
  }
  if (session.verifier.active()) {
    const uint64_t blocks = manifestBlocksOf(session.imageSize);
    for (uint64_t block = 0; block < blocks; ++block) {
      if (marks[block] != 0) {
        session.verifier.markGood(block);
      }
    }
  }
  return ExitSuccess;
}

// Expects matches to be all 0 on entry, which without --delta it stays. marks serves twice: first
// for the blocks to zero, then for the blocks to claim.
ExitStatus prepare(SessionState& session, uint8_t* matches, uint8_t* marks) {
  const uint64_t blocks = manifestBlocksOf(session.imageSize);
  const bool delta = session.settings.delta;
  if (delta) {
    const ExitStatus scanned = scanForDelta(session, matches);
    if (scanned != ExitSuccess) {
      return scanned;
    }
  }
  // An emptied file reads as zeros already; kept bytes and a device's do not. A kept file gets
  // every block of zeros as a hole, also those that held zeros already, so that it is as sparse
  // as a new one; a device need only zero those that do not read as zeros yet.
  const bool device = session.target.isBlockDevice();
  if (delta || device) {
    for (uint64_t block = 0; block < blocks; ++block) {
      // On a device, a zero block the scan matched is left alone; without --delta none has
      // matched, so every zero block there is zeroed.
      marks[block] = session.blockZeros[block] != 0 && (matches[block] == 0 || !device);
    }
    const ExitStatus zeroed = zeroBlocks(session, marks);
    if (zeroed != ExitSuccess) {
      return zeroed;
    }
  }
  uint64_t matchedBlocks = 0;
  for (uint64_t block = 0; block < blocks; ++block) {
    // Zero and matching blocks may overlap, and marks counts such a block once. With zero flags 1
    // 0 0 and matches 1 1 0, marks becomes 1 1 0: two blocks are claimed and matchedBlocks is 2.
    marks[block] = session.blockZeros[block] != 0 || matches[block] != 0;
    matchedBlocks += matches[block];
  }
  uint64_t claimed = 0;
  const ExitStatus status = claimKnownBlocks(session, marks, &claimed);
  if (status != ExitSuccess) {
    return status;
  }
  session.report.knownBytes = claimed;
  // Counted from the zero flags alone, so it may include blocks the scan matched too; only claimed
  // is free of double counting.
  const uint64_t zeroBytes = markedBytes(session.blockZeros, session.imageSize);
  if (zeroBytes != 0) {
    session.say(MessageKind::Info, "%llu of the image's %llu bytes are zeros and will not be asked for",
                static_cast<unsigned long long>(zeroBytes),
                static_cast<unsigned long long>(session.imageSize));
  }
  if (delta) {
    session.say(MessageKind::Info,
                "--delta: %llu of %llu blocks of %s already match the image; %llu bytes left to receive",
                static_cast<unsigned long long>(matchedBlocks), static_cast<unsigned long long>(blocks),
                session.settings.target, static_cast<unsigned long long>(session.imageSize - claimed));
  }
  return ExitSuccess;
}

}  // namespace

// Depends on blockZeros, so the manifest must be fetched before this is asked. Without one even
// --delta yields Overwrite, in line with prepareTarget, which then claims nothing.
TargetFill targetFillOf(const SessionState& session) {
  if (session.settings.mode != TargetMode::Restore || session.blockZeros == nullptr) {
    return TargetFill::Overwrite;
  }
  return session.settings.delta ? TargetFill::Keep : TargetFill::Sparse;
}

ExitStatus prepareTarget(SessionState& session) {
  if (session.settings.mode != TargetMode::Restore) {
    return ExitSuccess;
  }
  if (session.blockZeros == nullptr) {
    if (session.settings.delta) {
      session.say(MessageKind::Warning,
                  "--delta: the server offers no image manifest to compare %s with; the whole image will be "
                  "received",
                  session.settings.target);
    }
    return ExitSuccess;
  }
  const uint64_t blocks = manifestBlocksOf(session.imageSize);
  // At least one slot, so that a null pointer below means memory ran out and not that the image
  // has no blocks.
  const size_t slots = blocks != 0 ? static_cast<size_t>(blocks) : 1;
  auto* matches = static_cast<uint8_t*>(allocate(slots));
  auto* marks = static_cast<uint8_t*>(allocate(slots));
  ExitStatus status = ExitFailure;
  if (matches == nullptr || marks == nullptr) {
    session.say(MessageKind::Error, "out of memory for the image's blocks");
  } else {
    // Only matches needs clearing: prepare reads it even when no scan ran, but writes each entry
    // of marks before using it.
    std::memset(matches, 0, slots);
    status = prepare(session, matches, marks);
  }
  release(matches);
  release(marks);
  return status;
}

}  // namespace brantis
