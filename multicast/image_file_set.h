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
class ImageFileSet {
 public:
  // A hold of the set's lock for the lifetime of the object, and the way to the set while it is
  // held. Re-entrant: a thread that holds one may take another.
  class Access {
   public:
    explicit Access(ImageFileSet& set) : set_(set), handedOver_(true) { set_.criticalSection.enter(); }
    // Entered once every thread already waiting for the lock has had its turn, for at most
    // boundTicks of the counter (CriticalSection::enterAfterWaiters): for a thread that comes
    // back for the lock at once, again and again. Not for a thread that holds it.
    Access(ImageFileSet& set, uint64_t boundTicks)
        : set_(set), handedOver_(set.criticalSection.enterAfterWaiters(boundTicks)) {}
    ~Access() { set_.criticalSection.leave(); }
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;

    ImageFileSet* operator->() const { return &set_; }
    ImageFileSet& operator*() const { return set_; }
    // False when a waiting taker had not got the lock within the bound.
    bool handedOver() const { return handedOver_; }

   private:
    ImageFileSet& set_;
    const bool handedOver_;
  };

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
  Result setFileName(const char16_t* name);

  // Opens file `index` at its start. Only files up to the first undiscovered one can be
  // opened, so that every file before the current one has a recorded size.
  Result openFile(uint32_t index);

  // Opens the file holding `position`; at or past the end of the set every remaining file is
  // discovered and FileMissing returned with no file open.
  Result seekTo(uint64_t position);

  // Like seekTo, but stays in the open file when the position lies in it, and accepts the
  // exact end of a scanned set. NoFileOpen when no file is open.
  Result moveTo(uint64_t position);

  uint64_t tell() const;

  // Under the set's lock: reads count bytes from position into buffer and puts the stream back
  // where it was (a set that had no file open is closed again), so that a sequential reader
  // that takes the lock next reads on as if nothing had happened. True when all count bytes
  // were read.
  bool readDetached(uint64_t position, void* buffer, uint32_t count);

  // Reads count bytes from the current position on, crossing into the following files.
  // Past the end of the last file the bytes that were there are delivered with FileMissing.
  ImageReadResult read(void* buffer, uint32_t count);

  // Same bytes, positions, statuses and file changes as read, served from the read-ahead
  // window when the whole request lies in the open file's bytes it holds or can hold once
  // refilled from the current position. Anything else (a request that crosses the end of
  // the file or reaches the point where the window's fill stopped short, a set without a
  // window) is a plain read, so ends of files and read failures are met by read itself at
  // the request that reaches them, as without the window.
  ImageReadResult readAhead(void* buffer, uint32_t count);

  // Allocates the window, or empties the one the set has when it is of that size already.
  // False when the memory cannot be had: the set then has no window and readAhead reads like
  // read.
  bool reserveReadAhead(size_t bytes);
  void releaseReadAhead();
  bool hasReadAhead() const { return window_ != nullptr; }

  // Discovers every file once and leaves the first file open at position 0.
  void scan();
  // Forgets what was discovered and found changed, and scans anew; the first status that is
  // neither Success nor FileMissing (the end of the set) is returned, with problemFileName().
  Result rescan();

  // Watches each file of the set from its next open on (the one open now too). False when the
  // system gives no watch, or a file could not be armed: the set then compares each file's
  // recorded stamp at every look instead (watchError() says why).
  bool watchForChanges();
  bool isWatching() const { return watching_; }
  int watchError() const { return watchError_; }

  // Success when no file of the set has changed since it was recorded: takes what the watch
  // saw and compares every recorded file's stamp with what its name leads to now. Otherwise
  // ImageChanged, with the file in problemFileName().
  Result checkUnchanged();

  uint32_t fileCount() const { return records_.count(); }
  // Saturates at the largest position rather than wrapping.
  uint64_t totalSize() const;

  void closeFile();

  // The name of file `index` into `into` (cut to capacity); empty without a name.
  void nameOfFile(uint32_t index, char16_t* into, uint32_t capacity) const;

  const char16_t* baseName() const { return baseName_; }
  const char16_t* fileName() const { return fileName_; }
  uint32_t fileIndex() const { return fileIndex_; }
  uint64_t filePosition() const { return filePosition_; }
  bool isOpen() const { return handle_ != InvalidFileHandle; }
  bool isScanned() const { return scanned_; }
  // How the scan ended: FileMissing when at an absent file, so that the set holds every file
  // of the image; Success before a scan.
  Result scanEndStatus() const { return scanEnd_; }
  // errno of the most recent failed operating-system read; 0 until one fails.
  int lastReadError() const { return lastReadError_; }
  // errno of the most recent failed open; 0 until one fails.
  int lastOpenError() const { return lastOpenError_; }

  // The file that was found unreadable or changed (empty before any problem), and what was
  // wrong with it.
  const char16_t* problemFileName() const { return problemName_ != nullptr ? problemName_ : u""; }
  ImageProblem problem() const { return problem_; }
  bool hasChanged() const { return changed_; }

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

  void releaseNames();
  Result storeName(const char16_t* name);
  bool closeHandle();
  void composeFileName(uint32_t index, char16_t* into) const;
  Result openHandle();
  void noteUnreadable(int error);
  ImageReadResult readFiles(void* buffer, uint32_t count);
  Result recordOrCompare(uint32_t index);
  void armWatch(uint32_t index);
  Result noteChange(uint32_t index, ImageProblem problem);
  ImageProblem compareWithRecord(uint32_t index, const FileStamp* now);
  ImageProblem compareByName(uint32_t index);
  Result lookForChanges();
  void forgetProblems();
  // Closes the file and forgets every file found and every problem met, as a new name or a
  // new scan needs.
  void forgetFiles();
  Result openNextFile();
  uint64_t sumOfSizesBefore(uint32_t index) const;
  void walkSizes(uint64_t position, uint32_t* index, uint64_t* rest) const;
  bool windowHolds(uint32_t count) const;
  bool windowFillStoppedBefore() const;
  Result fillWindow();

  FileHandle handle_ = InvalidFileHandle;
  char16_t* baseName_ = nullptr;
  uint32_t baseCapacity_ = 0;
  char16_t* fileName_ = nullptr;
  uint32_t fileNameCapacity_ = 0;
  // fileName_ in UTF-8 for the operating system.
  char* platformName_ = nullptr;
  int32_t platformNameCapacity_ = 0;
  // The file problem_ concerns, and room to compose the name of any file in UTF-8 (both of
  // the capacities above).
  char16_t* problemName_ = nullptr;
  char* scratchName_ = nullptr;
  uint32_t fileIndex_ = 0;
  char16_t* extension_ = nullptr;
  uint64_t filePosition_ = 0;
  bool scanned_ = false;
  // The status the scan ended with (FileMissing: at an absent file, the end of the set).
  Result scanEnd_ = Result::Success;
  int lastReadError_ = 0;
  int lastOpenError_ = 0;
  GrowArray<FileRecord> records_;
  ImageWatch watch_;
  bool watching_ = false;
  int watchError_ = 0;
  // Sticky until renamed or rescanned: every operation reports ImageChanged.
  bool changed_ = false;
  ImageProblem problem_ = ImageProblem::None;
  // The read-ahead window: windowFilled_ bytes of the open file from offset windowStart_,
  // from a fill that asked for windowAsked_ bytes (0: the window holds nothing).
  uint8_t* window_ = nullptr;
  size_t windowCapacity_ = 0;
  uint64_t windowStart_ = 0;
  uint32_t windowAsked_ = 0;
  uint32_t windowFilled_ = 0;
  // Guards the whole set for the threads that share it: the session thread (data requests,
  // start checks), the multicast thread (positioning and each datagram's read), the progress
  // readers and the front-end's commands. Taken only through an Access and the operations above
  // that say so.
  CriticalSection criticalSection;
};

}  // namespace brantis
