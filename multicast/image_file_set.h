// An image stored as a first file and numbered continuation files, read as one stream of
// bytes addressed by 64-bit positions from the first byte of the first file. The first file
// is the configured name (".ZEV" added when it has no extension), file N is the name without
// its extension followed by ".N"; the set ends at the first file that is absent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "multicast/image_watch.h"
#include "platform/critical_section.h"
#include "platform/file.h"
#include "protocol/result.h"
#include "support/grow_array.h"

namespace brantis {

// What went wrong with the file problemFileName() names.
enum class ImageProblem : uint32_t {
  None,
  Unreadable,  // there, but it cannot be opened (lastOpenError() says why)
  Written,     // written to, or its size or modification time differs from the recorded
  CutShort,    // shorter than when it was first opened
  Deleted,
  Moved,       // renamed, or its name now leads to another file
  EventsLost,  // the watch lost events, so any file may have changed
  TimesSet,    // its change time moved with nothing recorded changed: its times were set,
               // perhaps put back after a write that left no other trace
};

struct ImageReadResult {
  Result status;
  uint32_t bytesRead;  // placed in the buffer, also when the status is not Success
};

// The operations are not safe for concurrent use. A set that several threads share is used
// through an Access, which holds the set's lock for its lifetime, around each operation or group
// of operations (positioning, reading and restoring the position belong together), or through
// readDetached, which takes the lock itself. The lock is the set's own: only these enter it,
// and the manifest's task, which gathers the files' names under it.
//
// Sizes are recorded strictly in index order, once per file, when the file is first opened;
// positions map to files through these recorded sizes. A newly opened file whose size cannot
// be recorded is closed again and is not part of the set: the open reports OutOfMemory when
// the size list cannot grow and FileUnreadable when the size query fails, so the recorded
// sizes never fall out of step with the current file index. Once scanned, the set keeps the
// files it found: a continuation file that appears later is not taken in.
//
// Only an absent file (no such name) ends the set. One that is there but cannot be opened is
// FileUnreadable at once when the reason stays (permissions, a folder, not a file); a reason
// that may pass by itself (descriptors or memory short) is retried, OpenAttempts in all.
//
// The bytes sent must be those of one state of the files: with each file's size the set
// records its identity, modification and change times and attributes, and every later open
// compares them. With watchForChanges the set also watches every file it opens, and each
// read looks at what the watch saw and at the open file's stamp: a write through a shared
// mapping raises no event but moves the file's times at its first write to a clean page. A
// change found either way is ImageChanged for every operation from then on (the set names
// the file in problemFileName()), until the set is renamed or rescanned.
//
// A change of permissions, owner or links moves the change time too and leaves the bytes
// as they were: it is not a change of the image, and the record takes the new change time
// and attributes, so that the next look still sees times set behind its back.
//
// Linux releases a descriptor even when close reports an error, so a failed close is not
// retried (that could close a descriptor another thread has opened since); the file counts
// as closed and the open that needed it reports CloseFailed.
//
// A sequential reader (the multicast thread) may reserve a read-ahead window and read with
// readAhead: the window holds bytes of the open file from one offset on, read in one large
// request, and belongs to that open file only: every close (a seek that reopens, a change of
// file, a rename) empties it. Since it is addressed by the file's offsets, a move within
// the file leaves it valid. The bytes are those the file had when the window was filled.
//
// For the lock analysis the set itself is the capability that stands for its lock: the
// operations require the set held, an Access holds it, and a helper that runs inside its
// caller's Access says REQUIRES(files) of the set it is given.
class CAPABILITY("image file set") ImageFileSet {
 public:
  // A hold of the set's lock for the lifetime of the object, and the way to the set while it is
  // held: Access, or ReadAccess for a holder that only reads the set. Re-entrant: a thread that
  // holds one may take another.
  template <typename Set>
  class SCOPED_CAPABILITY Hold {
   public:
    explicit Hold(Set& set) ACQUIRE(set) : set_(set), handedOver_(true) { set_.criticalSection.enter(); }
    // Entered once every thread already waiting for the lock has had its turn, for at most
    // boundTicks of the counter (CriticalSection::enterAfterWaiters): for a thread that comes
    // back for the lock at once, again and again. Not for a thread that holds it.
    Hold(Set& set, uint64_t boundTicks) ACQUIRE(set)
        : set_(set), handedOver_(set.criticalSection.enterAfterWaiters(boundTicks)) {}
    ~Hold() RELEASE() { set_.criticalSection.leave(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    Set* operator->() const { return &set_; }
    Set& operator*() const { return set_; }
    // False when a waiting taker had not got the lock within the bound.
    bool handedOver() const { return handedOver_; }

   private:
    Set& set_;
    const bool handedOver_;
  };
  using Access = Hold<ImageFileSet>;
  using ReadAccess = Hold<const ImageFileSet>;

  static constexpr char16_t DefaultExtension[] = u".ZEV";
  static constexpr uint32_t ReadChunk = 16384;
  // Attempts to open a file that is there, when the failure may pass by itself.
  static constexpr uint32_t OpenAttempts = 3;
  // The read-ahead window a sequential reader reserves.
  static constexpr size_t ReadAheadBytes = size_t{1} << 20;

  ImageFileSet();
  ~ImageFileSet();
  ImageFileSet(const ImageFileSet&) = delete;
  ImageFileSet& operator=(const ImageFileSet&) = delete;

  // Names the set (null leaves it without a name) and forgets every discovered size. A file
  // still open belongs to the old name and is closed. Success or OutOfMemory (no name then).
  Result setFileName(const char16_t* name) REQUIRES(this);

  // Opens file `index` at its start. Only files up to the first undiscovered one can be
  // opened, so that every file before the current one has a recorded size.
  Result openFile(uint32_t index) REQUIRES(this);

  // Opens the file holding `position`; at or past the end of the set every remaining file is
  // discovered and FileMissing returned with no file open.
  Result seekTo(uint64_t position) REQUIRES(this);

  // Like seekTo, but stays in the open file when the position lies in it, and accepts the
  // exact end of a scanned set. NoFileOpen when no file is open.
  Result moveTo(uint64_t position) REQUIRES(this);

  uint64_t tell() const REQUIRES(this);

  // Under the set's lock: reads count bytes from position into buffer and puts the stream back
  // where it was (a set that had no file open is closed again), so that a sequential reader
  // that takes the lock next reads on as if nothing had happened. True when all count bytes
  // were read.
  bool readDetached(uint64_t position, void* buffer, uint32_t count);

  // Reads count bytes from the current position on, crossing into the following files.
  // Past the end of the last file the bytes that were there are delivered with FileMissing.
  ImageReadResult read(void* buffer, uint32_t count) REQUIRES(this);

  // Same bytes, positions, statuses and file changes as read, served from the read-ahead
  // window when the whole request lies in the open file's bytes it holds or can hold once
  // refilled from the current position. Anything else (a request that crosses the end of
  // the file or reaches the point where the window's fill stopped short, a set without a
  // window) is a plain read, so ends of files and read failures are met by read itself at
  // the request that reaches them, as without the window.
  ImageReadResult readAhead(void* buffer, uint32_t count) REQUIRES(this);

  // Allocates the window, or empties the one the set has when it is of that size already.
  // False when the memory cannot be had: the set then has no window and readAhead reads like
  // read.
  bool reserveReadAhead(size_t bytes) REQUIRES(this);
  void releaseReadAhead() REQUIRES(this);
  bool hasReadAhead() const REQUIRES(this) { return window_ != nullptr; }

  // Discovers every file once and leaves the first file open at position 0.
  void scan() REQUIRES(this);
  // Forgets what was discovered and found changed, and scans anew; the first status that is
  // neither Success nor FileMissing (the end of the set) is returned, with problemFileName().
  Result rescan() REQUIRES(this);

  // Watches each file of the set from its next open on (the one open now too). False when the
  // system gives no watch, or a file could not be armed: the set then compares each file's
  // recorded stamp at every look instead (watchError() says why).
  bool watchForChanges() REQUIRES(this);
  bool isWatching() const REQUIRES(this) { return watching_; }
  int watchError() const REQUIRES(this) { return watchError_; }

  // Success when no file of the set has changed since it was recorded: takes what the watch
  // saw and compares every recorded file's stamp with what its name leads to now. Otherwise
  // ImageChanged, with the file in problemFileName().
  Result checkUnchanged() REQUIRES(this);

  uint32_t fileCount() const REQUIRES(this) { return records_.count(); }
  // Saturates at the largest position rather than wrapping.
  uint64_t totalSize() const REQUIRES(this);

  void closeFile() REQUIRES(this);

  // The name of file `index` into `into` (cut to capacity); empty without a name.
  void nameOfFile(uint32_t index, char16_t* into, uint32_t capacity) const REQUIRES(this);

  const char16_t* baseName() const REQUIRES(this) { return baseName_; }
  const char16_t* fileName() const REQUIRES(this) { return fileName_; }
  uint32_t fileIndex() const REQUIRES(this) { return fileIndex_; }
  uint64_t filePosition() const REQUIRES(this) { return filePosition_; }
  bool isOpen() const REQUIRES(this) { return handle_ != InvalidFileHandle; }
  bool isScanned() const REQUIRES(this) { return scanned_; }
  // How the scan ended: FileMissing when at an absent file, so that the set holds every file
  // of the image; Success before a scan.
  Result scanEndStatus() const REQUIRES(this) { return scanEnd_; }
  // errno of the most recent failed operating-system read; 0 until one fails.
  int lastReadError() const REQUIRES(this) { return lastReadError_; }
  // errno of the most recent failed open; 0 until one fails.
  int lastOpenError() const REQUIRES(this) { return lastOpenError_; }

  // The file that was found unreadable or changed (empty before any problem), and what was
  // wrong with it.
  const char16_t* problemFileName() const REQUIRES(this) {
    return problemName_ != nullptr ? problemName_ : u"";
  }
  ImageProblem problem() const REQUIRES(this) { return problem_; }
  bool hasChanged() const REQUIRES(this) { return changed_; }

  // Pause between attempts to open a file that is there and failed for a reason that may pass.
  uint32_t openRetryDelayMilliseconds = 250;
  // The open of the operating system, with openFileForReading's contract; tests put in one
  // that fails with chosen errors.
  FileHandle (*openForReading)(const char* path) = openFileForReading;
  // The positioned read of the operating system, with readFileAt's contract; tests put in
  // one that fails at chosen offsets.
  bool (*readAt)(FileHandle handle, uint64_t offset, void* buffer, uint32_t count,
                 uint32_t* bytesRead) = readFileAt;

 private:
  // What a file was when the set first opened it: its size places it in the stream, the rest
  // tells whether it is still that file in that state.
  using FileRecord = FileStamp;

  void releaseNames() REQUIRES(this);
  Result storeName(const char16_t* name) REQUIRES(this);
  bool closeHandle() REQUIRES(this);
  void composeFileName(uint32_t index, char16_t* into) const REQUIRES(this);
  Result openHandle() REQUIRES(this);
  void noteUnreadable(int error) REQUIRES(this);
  ImageReadResult readFiles(void* buffer, uint32_t count) REQUIRES(this);
  Result recordOrCompare(uint32_t index) REQUIRES(this);
  void armWatch(uint32_t index) REQUIRES(this);
  Result noteChange(uint32_t index, ImageProblem problem) REQUIRES(this);
  ImageProblem compareWithRecord(uint32_t index, const FileStamp* now) REQUIRES(this);
  ImageProblem compareByName(uint32_t index) REQUIRES(this);
  Result lookForChanges() REQUIRES(this);
  void forgetProblems() REQUIRES(this);
  // Closes the file and forgets every file found and every problem met, as a new name or a
  // new scan needs.
  void forgetFiles() REQUIRES(this);
  Result openNextFile() REQUIRES(this);
  uint64_t sumOfSizesBefore(uint32_t index) const REQUIRES(this);
  void walkSizes(uint64_t position, uint32_t* index, uint64_t* rest) const REQUIRES(this);
  bool windowHolds(uint32_t count) const REQUIRES(this);
  bool windowFillStoppedBefore() const REQUIRES(this);
  Result fillWindow() REQUIRES(this);

  FileHandle handle_ GUARDED_BY(this) = InvalidFileHandle;
  char16_t* baseName_ GUARDED_BY(this) = nullptr;
  uint32_t baseCapacity_ GUARDED_BY(this) = 0;
  char16_t* fileName_ GUARDED_BY(this) = nullptr;
  uint32_t fileNameCapacity_ GUARDED_BY(this) = 0;
  // fileName_ in UTF-8 for the operating system.
  char* platformName_ GUARDED_BY(this) = nullptr;
  int32_t platformNameCapacity_ GUARDED_BY(this) = 0;
  // The file problem_ concerns, and room to compose the name of any file in UTF-8 (both of
  // the capacities above).
  char16_t* problemName_ GUARDED_BY(this) = nullptr;
  char* scratchName_ GUARDED_BY(this) = nullptr;
  uint32_t fileIndex_ GUARDED_BY(this) = 0;
  char16_t* extension_ GUARDED_BY(this) = nullptr;
  uint64_t filePosition_ GUARDED_BY(this) = 0;
  bool scanned_ GUARDED_BY(this) = false;
  // The status the scan ended with (FileMissing: at an absent file, the end of the set).
  Result scanEnd_ GUARDED_BY(this) = Result::Success;
  int lastReadError_ GUARDED_BY(this) = 0;
  int lastOpenError_ GUARDED_BY(this) = 0;
  GrowArray<FileRecord> records_ GUARDED_BY(this);
  ImageWatch watch_ GUARDED_BY(this);
  bool watching_ GUARDED_BY(this) = false;
  int watchError_ GUARDED_BY(this) = 0;
  // Sticky until renamed or rescanned: every operation reports ImageChanged.
  bool changed_ GUARDED_BY(this) = false;
  ImageProblem problem_ GUARDED_BY(this) = ImageProblem::None;
  // The read-ahead window: windowFilled_ bytes of the open file from offset windowStart_,
  // from a fill that asked for windowAsked_ bytes (0: the window holds nothing).
  uint8_t* window_ GUARDED_BY(this) = nullptr;
  size_t windowCapacity_ GUARDED_BY(this) = 0;
  uint64_t windowStart_ GUARDED_BY(this) = 0;
  uint32_t windowAsked_ GUARDED_BY(this) = 0;
  uint32_t windowFilled_ GUARDED_BY(this) = 0;
  // Guards the whole set for the threads that share it: the session thread (data requests,
  // start checks), the multicast thread (positioning and each datagram's read), the progress
  // readers and the front-end's commands. Taken only through a Hold (Access, ReadAccess) and the
  // operations above that say so. Mutable: a ReadAccess takes it on a set it only reads.
  mutable CriticalSection criticalSection;
};

}  // namespace brantis
