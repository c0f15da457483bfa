// Builds the image manifest in the background while a session serves: one thread, started
// after the session has started, reads the cached manifest or has it computed by the workers,
// logs its progress and the image digest, and publishes the result for the front-ends. A stop
// (Stop Server, exit) ends it within one block per worker.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "multicast/image_manifest.h"
#include "multicast/manifest_summary.h"
#include "platform/mutex.h"
#include "protocol/manifest_messages.h"
#include "server/thread_control.h"

namespace brantis {

class ImageFileSet;

// How one manifest was had: computed or read from the cache, and what the cache said.
struct ManifestReport {
  ManifestFailure failure;
  bool fromCache;
  bool cacheable;   // false for a block device, which is hashed at every start
  int folderError;  // errno when no state folder could be had, -1 when none is known
  int storeError;   // errno when the entry could not be written
  uint32_t entriesRemoved;
  double seconds;
};

// Reads the manifest from the cache in the state folder (configured, or the default) or
// computes it and caches it; on the caller's thread.
ManifestReport obtainManifest(const ManifestSource& source, const char* configuredFolder,
                              const ManifestJob& job, ImageManifest* manifest, char* folder,
                              size_t folderCapacity);

// Told on the manifest's thread, holding no lock, once a session's digest is known.
using ManifestNotice = void (*)(void* context, const ManifestSummary& summary);

class ManifestTask {
 public:
  ManifestTask() = default;
  ~ManifestTask();
  ManifestTask(const ManifestTask&) = delete;
  ManifestTask& operator=(const ManifestTask&) = delete;

  // The state folder to use instead of the default; null for the default. While stopped.
  bool setStateFolder(const char* folder);
  const char* stateFolder() const { return configuredFolder_; }

  // Who is told of each digest; while stopped.
  void setNotice(ManifestNotice notice, void* context) {
    notice_ = notice;
    noticeContext_ = context;
  }

  // Takes the set's files (under the set's lock) and starts the thread; a manifest of an
  // earlier session is forgotten. False when it could not start (logged). When the manifest
  // is off, it only says so in the log, once.
  bool start(ImageFileSet& files);
  void stop();
  bool isRunning() const { return thread_.isRunning(); }

  ManifestSummary summary() const EXCLUDES(publishedLock_);
  // What the control connection tells a client (manifest_messages.h): ready with the image
  // digest, being computed with the progress, or unavailable. From the session thread.
  ManifestCapabilities capabilities() const EXCLUDES(publishedLock_);
  // The published manifest's records in their wire form from byte `offset`: the bytes copied
  // (at most count), 0 when none is published or the offset is at or past their end.
  uint32_t copyRecords(uint64_t offset, uint8_t* out, uint32_t count) const EXCLUDES(publishedLock_);

  // Before a session serves or for a check that serves nothing: the manifest had on the
  // calling thread, from the cache or computed with its progress told to `progress` (null:
  // none), its image digest into `digest` and the line that tells
  // the outcome ("Image digest: ..." or "Image manifest not computed: ...", UTF-8, without a
  // line end) into `line`. True when the digest was had. Not while the thread runs. A
  // manifest that is never cached (a block device's) is kept for the start that follows,
  // which then does not read the device again.
  bool digestHere(ImageFileSet& files, ManifestProgress progress, void* context, Sha256* digest, char* line,
                  size_t capacity);

  // Logs the blocks hashed every 10 s and at each quarter, from the first quarter of each
  // computation: the thread's workers report through it, and a progress callback of
  // digestHere may. stopHere ends the computation under way within one block per worker.
  void logProgress(uint64_t done, uint64_t count);
  void stopHere() { stopWord_.store(true, std::memory_order_release); }

  uint32_t workers = defaultManifestWorkers();
  // Off (the operator's switch), start() computes nothing and the session answers the
  // manifest's discovery as a server without it does. Written while stopped.
  bool enabled = true;

 private:
  static void entry(void* owner);
  void run();
  bool gather(ImageFileSet& files, char* line, size_t capacity);
  // Makes `manifest` (owned from now on; null: none) the one the session serves, with its
  // summary, in one hold, and deletes the one it replaces.
  void publish(ImageManifest* manifest, bool fromCache);
  // The progress log starts again from its first quarter.
  void resetProgress();
  // The job over the gathered files whose progress goes to the log, from its first quarter.
  ManifestJob loggingJob();

  ThreadControl thread_;
  std::atomic<bool> stopWord_{false};
  ManifestSource source_;
  char* configuredFolder_ = nullptr;
  ManifestNotice notice_ = nullptr;
  void* noticeContext_ = nullptr;
  // Said once per process: the cache folder cannot be had; the manifest is off.
  bool saidNoCache_ = false;
  bool saidOff_ = false;
  uint64_t lastLogTicks_ = 0;
  uint32_t nextQuarter_ = 1;
  // The image size and the blocks hashed so far, for capabilities() while the thread runs.
  std::atomic<uint64_t> imageSize_{0};
  std::atomic<uint64_t> blocksDone_{0};

  // What digestHere had of an image that is not cached, and how, for the next start; written
  // by digestHere and start while the thread is not running, read by the thread it starts.
  ImageManifest* kept_ = nullptr;
  ManifestReport keptReport_{};

  // Guards summary_ and manifest_: taken by the task's thread to publish, by the front-ends
  // through summary() and by the session thread (inside the client table's shared gate)
  // through capabilities() and copyRecords(); nothing else is taken under it.
  mutable Mutex publishedLock_;
  ManifestSummary summary_ GUARDED_BY(publishedLock_){};
  ImageManifest* manifest_ GUARDED_BY(publishedLock_) = nullptr;
};

}  // namespace brantis
