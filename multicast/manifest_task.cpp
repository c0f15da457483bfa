/*
 * Obtains an image's manifest of block digests, from a cache folder when an entry matches and
 * otherwise by hashing the files, on a background thread or on the caller's. start() ends the
 * earlier thread, withdraws its manifest, gathers the file list into source_ and launches run(),
 * which obtains, publishes and logs the result. digestHere() does the same work in place and
 * leaves a manifest that is not cacheable in kept_ for run() to take over. Both use source_,
 * stopWord_ and the progress fields, so they must not overlap. Other threads reach the result
 * through summary_ and manifest_ under publishedLock_, and the progress through two atomics.
 */
#include "multicast/manifest_task.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "multicast/image_file_set.h"
#include "multicast/manifest_cache.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "server/log.h"
#include "support/critical_section_base.h"
#include "support/utf8_codec.h"

namespace brantis {

namespace {

constexpr uint64_t ProgressIntervalTicks = 10 * CounterFrequency;

// A line about the manifest: a digest, counts, and a file's name (up to three UTF-16 units a
// byte when decoded).
constexpr size_t LineCapacity = 4096 + 256;

double secondsSince(uint64_t start) {
  return static_cast<double>(readCounter() - start) / static_cast<double>(CounterFrequency);
}

// Logs a UTF-8 line, names of files and all.
void logUtf8(const char* line) {
  char16_t wide[LineCapacity];
  if (decodeUtf8(wide, static_cast<int32_t>(LineCapacity), line, -1) <= 0) {
    wide[LineCapacity - 1] = 0;
  }
  logMessage(u"%s\n", wide);
}

// The one line that tells how the manifest's computation or look-up ended.
void describeOutcome(const ManifestSource& source, const ManifestReport& report,
                     const ImageManifest& manifest, char* line, size_t capacity) {
  // The manifest is read only for Done; the failures need just the report and the source, whose
  // file index must still refer to the same gathered list.
  const ManifestFailure& failure = report.failure;
  switch (failure.outcome) {
    case ManifestOutcome::Done: {
      char hex[Sha256HexCapacity];
      sha256ToHex(manifest.imageDigest(), hex);
      char how[48];
      if (report.fromCache) {
        snprintf(how, sizeof how, "read from the cache");
      } else {
        snprintf(how, sizeof how, "computed in %.1f s", report.seconds);
      }
      snprintf(line, capacity, "Image digest: %s (%llu blocks of 1 MiB, %llu of them zeros; %s)", hex,
               static_cast<unsigned long long>(manifest.blockCount()),
               static_cast<unsigned long long>(manifest.zeroBlockCount()), how);
      return;
    }
    case ManifestOutcome::Stopped:
      snprintf(line, capacity, "Image manifest not computed: stopped");
      return;
    case ManifestOutcome::OutOfMemory:
      snprintf(line, capacity, "Image manifest not computed: out of memory");
      return;
    case ManifestOutcome::Unreadable:
      snprintf(line, capacity, "Image manifest not computed: %s cannot be read (error %d)",
               source.path(failure.failedFile), failure.error);
      return;
    case ManifestOutcome::Changed:
      snprintf(line, capacity, "Image manifest not computed: %s changed while it was hashed",
               source.path(failure.failedFile));
      return;
  }
}

}  // namespace

// Trouble with the cache never fails the call: folder and store errors go into their own report
// fields, while report.failure speaks only of the computation. The folder's path stays in the
// caller's buffer so that the caller can name it in its log.
ManifestReport obtainManifest(const ManifestSource& source, const char* configuredFolder,
                              const ManifestJob& job, ImageManifest* manifest, char* folder,
                              size_t folderCapacity) {
  const uint64_t start = readCounter();
  // The report starts as Done without errors, so a cache hit can return it with only fromCache and
  // seconds filled in. An image with a block device is not cacheable, which skips the folder, the
  // look-up and the store alike.
  ManifestReport report{{ManifestOutcome::Done, 0, 0}, false, !source.hasBlockDevice(), 0, 0, 0, 0.0};
  bool haveFolder = false;
  if (report.cacheable) {
    if (!chooseStateFolder(configuredFolder, folder, folderCapacity)) {
      report.folderError = -1;
    } else if (!makeFolders(folder)) {
      report.folderError = errno;
    } else {
      haveFolder = true;
    }
  }
  // On a hit the job is never run, so its progress callback is not called.
  if (haveFolder && loadCachedManifest(folder, source, manifest)) {
    report.fromCache = true;
    report.seconds = secondsSince(start);
    return report;
  }
  report.failure = computeManifest(job, manifest);
  // Only a complete manifest is stored. errno is taken straight after the failed store, before
  // another call can overwrite it.
  if (report.failure.outcome == ManifestOutcome::Done && haveFolder &&
      !storeCachedManifest(folder, source, *manifest, &report.entriesRemoved)) {
    report.storeError = errno;
  }
  // This time includes the look-up that missed and the writing of the entry, not the hashing
  // alone.
  report.seconds = secondsSince(start);
  return report;
}

ManifestTask::~ManifestTask() {
  // The thread uses the folder string and the manifests released below, so it has to end first.
  stop();
  release(configuredFolder_);
  delete manifest_;
  delete kept_;
}

bool ManifestTask::setStateFolder(const char* folder) {
  release(configuredFolder_);
  configuredFolder_ = nullptr;
  if (folder == nullptr) {
    return true;
  }
  const size_t length = strlen(folder);
  // The task keeps its own copy, terminator included. If the allocation fails, the field stays
  // null, which means the default folder, and the caller learns of it from the false result.
  configuredFolder_ = static_cast<char*>(allocate(length + 1));
  if (configuredFolder_ == nullptr) {
    return false;
  }
  memcpy(configuredFolder_, folder, length + 1);
  return true;
}

// Fills source_ and resets the figures that capabilities() reports. The line is written only on
// failure; on success it is left as it was.
bool ManifestTask::gather(ImageFileSet& files, char* line, size_t capacity) {
  bool gathered = false;
  {
    // The set's lock: its names are read while the front-end or a multicast may use it.
    const ImageFileSet::Access image(files);
    gathered = source_.gather(*image);
  }
  // A set whose first file is missing has no files: that is no image, not an empty one.
  const bool none = gathered && source_.count() == 0;
  // From here on an image without files counts as a failure too, so its size is stored as 0 and it
  // needs its own message, tested first below; otherwise it would end up in the out-of-memory
  // case.
  gathered = gathered && !none;
  imageSize_.store(gathered ? source_.totalSize() : 0, std::memory_order_relaxed);
  blocksDone_.store(0, std::memory_order_relaxed);
  if (none) {
    snprintf(line, capacity, "Image manifest not computed: the image's first file is not there");
  } else if (!gathered && source_.unreadableFile()[0] != 0) {
    snprintf(line, capacity, "Image manifest not computed: %s cannot be read (error %d)",
             source_.unreadableFile(), source_.unreadableError());
  } else if (!gathered && source_.tooManyFiles()) {
    snprintf(line, capacity, "Image manifest not computed: the image has more than %u files",
             ManifestMaxFiles);
  } else if (!gathered) {
    snprintf(line, capacity, "Image manifest not computed: out of memory");
  }
  return gathered;
}

bool ManifestTask::start(ImageFileSet& files) {
  // The order matters: a thread still running could publish its manifest after the withdrawal
  // below, and it reads source_, which gather rewrites.
  stop();
  publish(nullptr, false);
  if (!enabled) {
    if (!saidOff_) {
      saidOff_ = true;
      logMessage(LogLevel::Warning,
                 u"Image manifest off: no image digest, and clients are sent every byte unverified\n");
    }
    // Being switched off is not a failure to start, so the caller gets true, although no thread
    // runs and no manifest is published.
    return true;
  }
  char line[LineCapacity];
  const bool gathered = gather(files, line, sizeof line);
  // A kept manifest serves only the image it was had of, had just before this start.
  if (kept_ != nullptr && (!gathered || kept_->imageSize() != source_.totalSize())) {
    delete kept_;
    kept_ = nullptr;
  }
  if (!gathered) {
    logUtf8(line);
    return false;
  }
  // stop() may have left the word set; it is cleared before the thread exists, or the new
  // computation would take the old request for its own.
  stopWord_.store(false, std::memory_order_release);
  if (!thread_.start(entry, this)) {
    // No thread will take the kept manifest over now, so it is deleted here.
    delete kept_;
    kept_ = nullptr;
    logMessage(LogLevel::Warning, u"Image manifest not computed: no thread could be started\n");
    return false;
  }
  return true;
}

bool ManifestTask::digestHere(ImageFileSet& files, ManifestProgress progress, void* context, Sha256* digest,
                              char* line, size_t capacity) {
  {
    // The set's lock, as for gather. Before a session its continuation files are not known
    // yet; the scan opens the first file, which is closed again until the session opens it.
    const ImageFileSet::Access image(files);
    if (!image->isScanned()) {
      image->scan();
      image->closeFile();
    }
  }
  // gather takes the set's lock itself, which is why the hold above ends in its own block.
  if (!gather(files, line, capacity)) {
    return false;
  }
  auto* manifest = new (std::nothrow) ImageManifest;
  auto* folder = static_cast<char*>(allocate(ManifestFolderCapacity));
  bool had = false;
  if (manifest == nullptr || folder == nullptr) {
    snprintf(line, capacity, "Image manifest not computed: out of memory");
  } else {
    folder[0] = 0;
    stopWord_.store(false, std::memory_order_release);
    // The caller's callback may pass its counts to logProgress, so the quarters and the timer
    // start afresh here as well.
    resetProgress();
    const ManifestJob job{&source_, workers, &stopWord_, progress, context};
    const ManifestReport report =
        obtainManifest(source_, configuredFolder_, job, manifest, folder, ManifestFolderCapacity);
    describeOutcome(source_, report, *manifest, line, capacity);
    had = report.failure.outcome == ManifestOutcome::Done;
    if (had) {
      *digest = manifest->imageDigest();
    }
    // The older kept manifest goes whether or not this attempt succeeded, so that the next start
    // cannot serve a result from before it.
    delete kept_;
    kept_ = nullptr;
    // Ownership moves to kept_ and the local pointer is cleared, so the delete below does nothing.
    // A cacheable manifest is deleted there instead, and the next start looks for it in the cache.
    if (had && !report.cacheable) {
      kept_ = manifest;
      keptReport_ = report;
      manifest = nullptr;
    }
  }
  release(folder);
  delete manifest;
  return had;
}

void ManifestTask::stop() {
  // The job carries a pointer to this same word, which is how the request reaches the computation.
  thread_.stop([this] { stopWord_.store(true, std::memory_order_release); });
}

ManifestSummary ManifestTask::summary() const {
  // The copy is made under the lock, so the digest and the counts belong to the same manifest.
  MutexHold hold(publishedLock_);
  return summary_;
}

ManifestCapabilities ManifestTask::capabilities() const {
  ManifestCapabilities capabilities{};
  capabilities.version = ManifestProtocolVersion;
  capabilities.recordSize = ManifestRecordSize;
  capabilities.blockSize = ManifestWireBlockSize;
  MutexHold hold(publishedLock_);
  // The published manifest is tested before the thread, because the thread still runs for a while
  // after publishing, to log and to give notice, and the state must be Ready by then.
  if (manifest_ != nullptr) {
    capabilities.state = ManifestState::Ready;
    capabilities.imageSize = manifest_->imageSize();
    capabilities.blockCount = manifest_->blockCount();
    capabilities.blocksDone = capabilities.blockCount;
    memcpy(capabilities.imageDigest, manifest_->imageDigest().bytes, ManifestDigestSize);
  } else if (thread_.isRunning()) {
    capabilities.state = ManifestState::Computing;
    capabilities.imageSize = imageSize_.load(std::memory_order_relaxed);
    capabilities.blockCount = manifestBlocksOf(capabilities.imageSize);
    const uint64_t done = blocksDone_.load(std::memory_order_relaxed);
    // The progress is capped at the block count worked out from the size: 12 done of 10 would be
    // told as 10.
    capabilities.blocksDone = done < capabilities.blockCount ? done : capabilities.blockCount;
  } else {
    capabilities.state = ManifestState::Unavailable;
  }
  return capabilities;
}

// Serves any byte range of the records without holding them all in wire form: each record touched
// is built in a small buffer and the part wanted is copied out. The lock is held throughout, so
// publish cannot delete the manifest meanwhile.
uint32_t ManifestTask::copyRecords(uint64_t offset, uint8_t* out, uint32_t count) const {
  MutexHold hold(publishedLock_);
  if (manifest_ == nullptr) {
    return 0;
  }
  const uint32_t length = manifestPieceLength(offset, count, manifestWireLength(manifest_->blockCount()));
  uint8_t record[ManifestRecordSize];
  for (uint32_t copied = 0; copied < length;) {
    const uint64_t at = offset + copied;
    // With records of 40 bytes, say, offset 100 and length 50, the first round takes block 2 from
    // byte 20 and copies 20 bytes; the second takes block 3 from byte 0 and copies the remaining
    // 30.
    const uint64_t block = at / ManifestRecordSize;
    const uint32_t within = static_cast<uint32_t>(at % ManifestRecordSize);
    buildManifestRecord(record, manifest_->blockDigests()[block].bytes, manifest_->zeroFlags()[block] != 0);
    const uint32_t left = ManifestRecordSize - within;
    const uint32_t take = left < length - copied ? left : length - copied;
    memcpy(out + copied, record + within, take);
    copied += take;
  }
  return length;
}

void ManifestTask::entry(void* owner) {
  auto* task = static_cast<ManifestTask*>(owner);
  task->thread_.waitUntilStarted(0);
  task->run();
  // Marked last, after run() has finished with the task's members.
  task->thread_.markFinished();
}

void ManifestTask::publish(ImageManifest* manifest, bool fromCache) {
  ManifestSummary summary{};
  if (manifest != nullptr) {
    summary = ManifestSummary{true, fromCache, manifest->imageDigest(), manifest->blockCount(),
                              manifest->zeroBlockCount()};
  }
  ImageManifest* replaced = nullptr;
  {
    // Only the swap happens under the lock; the summary is built before it and the old manifest
    // deleted after it, so readers wait briefly. Readers use manifest_ only while holding the
    // lock, so none can still have the old pointer at the delete.
    MutexHold hold(publishedLock_);
    summary_ = summary;
    replaced = manifest_;
    manifest_ = manifest;
  }
  delete replaced;
}

void ManifestTask::logProgress(uint64_t done, uint64_t count) {
  blocksDone_.store(done, std::memory_order_relaxed);
  // The end gets no progress line, since the outcome has its own, and a count of 0 must not reach
  // the division below.
  if (count == 0 || done >= count) {
    return;
  }
  const uint64_t now = readCounter();
  // Multiplying avoids rounding: of 10 blocks the first quarter is reached at 3, as 12 >= 10, and
  // the second at 5, as 20 >= 20.
  const bool quarter = nextQuarter_ < 4 && done * 4 >= count * nextQuarter_;
  if (!quarter && now - lastLogTicks_ < ProgressIntervalTicks) {
    return;
  }
  // Skips all quarters passed at once, so a jump from 1 to 6 of 10 logs one line and leaves the
  // third quarter next.
  while (nextQuarter_ < 4 && done * 4 >= count * nextQuarter_) {
    ++nextQuarter_;
  }
  // A quarter's line restarts the interval too, so a timed line does not follow right behind it.
  lastLogTicks_ = now;
  logMessage(u"Image manifest: %llu of %llu blocks hashed (%u %%)\n", static_cast<unsigned long long>(done),
             static_cast<unsigned long long>(count), static_cast<unsigned>(done * 100 / count));
}

void ManifestTask::resetProgress() {
  // Counting from now keeps the first timed line from appearing at once.
  lastLogTicks_ = readCounter();
  nextQuarter_ = 1;
}

ManifestJob ManifestTask::loggingJob() {
  resetProgress();
  // The job points into this task, so it is valid only as long as the task; the callback captures
  // nothing and gets the task back through its context.
  return ManifestJob{&source_, workers, &stopWord_,
                     [](void* context, uint64_t done, uint64_t count) {
                       static_cast<ManifestTask*>(context)->logProgress(done, count);
                     },
                     this};
}

void ManifestTask::run() {
  // A manifest had just before the start (an image that is not cached) is not had again.
  const bool kept = kept_ != nullptr;
  ImageManifest* manifest = kept ? kept_ : new (std::nothrow) ImageManifest;
  // From here this function alone owns the manifest, until it is published or deleted.
  kept_ = nullptr;
  auto* folder = static_cast<char*>(allocate(ManifestFolderCapacity));
  if (manifest == nullptr || folder == nullptr) {
    logMessage(LogLevel::Warning, u"Image manifest not computed: out of memory\n");
    delete manifest;
    release(folder);
    return;
  }
  folder[0] = 0;
  // A kept report comes from an image that is not cacheable, for which no folder was tried, so the
  // three cache messages below stay silent for it.
  const ManifestReport report = kept ? keptReport_
                                     : obtainManifest(source_, configuredFolder_, loggingJob(), manifest,
                                                      folder, ManifestFolderCapacity);
  if (report.folderError != 0 && !saidNoCache_) {
    saidNoCache_ = true;
    if (report.folderError < 0) {
      logMessage(
          LogLevel::Warning,
          u"No manifest cache (no state folder is known): the image manifest is computed at every start\n");
    } else {
      logMessage(LogLevel::Warning,
                 u"No manifest cache (%hs: error %d): the image manifest is computed at every start\n",
                 folder, report.folderError);
    }
  }
  if (report.storeError != 0) {
    logMessage(LogLevel::Warning, u"The image manifest could not be cached in %hs (error %d)\n", folder,
               report.storeError);
  }
  if (report.entriesRemoved != 0) {
    logMessage(u"Manifest cache: %u old %s removed from %hs (it keeps the %u most recently used)\n",
               report.entriesRemoved, report.entriesRemoved == 1 ? u"entry" : u"entries", folder,
               ManifestCacheEntries);
  }
  const ManifestFailure& failure = report.failure;
  // Served from here on, before its line says so; the task owns it until the next start
  // publishes none, which waits for this thread to end.
  if (failure.outcome == ManifestOutcome::Done) {
    publish(manifest, report.fromCache);
  }
  // A stop was asked for, so it ends without a line in the log.
  if (failure.outcome != ManifestOutcome::Stopped) {
    char line[LineCapacity];
    // The manifest may already be published here, but it can still be read without the lock: only
    // a later publish deletes it, and start calls that after stopping this thread.
    describeOutcome(source_, report, *manifest, line, sizeof line);
    logUtf8(line);
  }
  if (failure.outcome == ManifestOutcome::Done) {
    // The notice comes after publishing and is given a copy, so a front-end that asks the task in
    // return finds the manifest there.
    if (notice_ != nullptr) {
      notice_(noticeContext_, summary());
    }
  } else {
    // A failed manifest was never published, so it is still owned here; manifest_ stays null as
    // start left it.
    delete manifest;
  }
  release(folder);
}

}  // namespace brantis
