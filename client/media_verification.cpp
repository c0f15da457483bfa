#include "client/media_verification.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/byte_flip.h"
#include "client/manifest_fetch.h"
#include "client/media_check.h"

namespace brantis {

namespace {

// Readers of the read-back. One thread, reading and hashing by turns, reads a disk back at
// about a third of the rate it delivers to one reader; several share the blocks in order, so
// that the device still sees one sequential stream (bench/media_readback: 1.4 GB/s with one,
// 2.4 GB/s with two or more, on a disk that reads 4.1 GB/s alone and 2.6 GB/s to two streams).
// Four leave room for a processor that hashes more slowly than this one.
constexpr uint32_t MediaReaders = 4;
// Between looks at the readers, and between progress lines.
constexpr uint32_t LookMs = 20;
constexpr uint32_t SayMs = 5000;

unsigned long long shown(uint64_t value) { return static_cast<unsigned long long>(value); }

// The test setting: the block's first byte flipped through a descriptor of its own.
ExitStatus corruptAfterCheck(SessionState& session) {
  const uint64_t block = session.settings.corruptAfterCheck;
  if (block >= session.verifier.blockCount()) {
    return ExitSuccess;
  }
  const int descriptor = open(session.settings.target, O_RDWR | O_CLOEXEC);
  int error = errno;
  if (descriptor >= 0) {
    error = flipByte(descriptor, session.verifier.blockStart(block));
    close(descriptor);
  }
  if (error != 0) {
    session.say(MessageKind::Error, "cannot change %s: %s", session.settings.target, strerror(error));
    return ExitTargetError;
  }
  return ExitSuccess;
}

ExitStatus failed(SessionState& session, const char* doing, int error) {
  if (error == ECANCELED) {
    return ExitInterrupted;
  }
  session.say(MessageKind::Error, "cannot %s %s: %s", doing, session.settings.target, strerror(error));
  return ExitTargetError;
}

// Every block read back by the readers, with a progress line now and then.
ExitStatus readAll(SessionState& session, MediaCheck& media) {
  if (!media.start(MediaReaders)) {
    session.say(MessageKind::Error, "cannot start reading %s back: out of memory or threads",
                session.settings.target);
    return ExitFailure;
  }
  const uint64_t started = now();
  uint64_t nextSay = after(SayMs);
  while (media.running()) {
    if (!session.pause(LookMs)) {
      media.cancel();
      break;
    }
    if (now() >= nextSay) {
      session.say(MessageKind::Info, "reading %s back from the media: %llu of %llu blocks",
                  session.settings.target, shown(media.blocksRead()), shown(media.blockCount()));
      nextSay = after(SayMs);
    }
  }
  const int error = media.wait();
  if (error != 0) {
    return failed(session, "read back", error);
  }
  const double seconds = secondsSince(started);
  session.say(MessageKind::Info, "read %s back from the media in %.2f s (%.0f MB/s)", session.settings.target,
              seconds, seconds > 0 ? static_cast<double>(session.imageSize) / seconds / 1e6 : 0.0);
  return ExitSuccess;
}

// A block that differs on the media, fetched again, flushed and read back again.
ExitStatus mend(SessionState& session, MediaCheck& media, uint64_t block) {
  const uint64_t start = session.verifier.blockStart(block);
  const uint64_t end = start + session.verifier.blockLength(block);
  session.say(MessageKind::Warning, "block %llu (bytes %llu to %llu) differs on the media; fetching it again",
              shown(block), shown(start), shown(end));
  const ExitStatus fetched = fetchBlock(session, block);
  if (fetched != ExitSuccess) {
    return fetched;
  }
  int error = media.flush();
  if (error != 0) {
    return failed(session, "flush", error);
  }
  bool matches = false;
  error = media.checkBlock(block, &matches);
  if (error != 0) {
    return failed(session, "read back", error);
  }
  if (!matches) {
    session.say(MessageKind::Error,
                "block %llu of the image (bytes %llu to %llu) failed its check on the media twice: %s "
                "does not hold the image",
                shown(block), shown(start), shown(end), session.settings.target);
    return ExitVerifyFailed;
  }
  return ExitSuccess;
}

}  // namespace

ExitStatus verifyOnMedia(SessionState& session) {
  if (session.report.verification != Verification::Verified) {
    return ExitSuccess;
  }
  if (session.settings.corruptAfterCheck != NoBlock) {
    const ExitStatus changed = corruptAfterCheck(session);
    if (changed != ExitSuccess) {
      return changed;
    }
  }
  if (!session.settings.verifyMedia) {
    return ExitSuccess;
  }
  // Verified only once the media has been read back: a session that ends in the read-back
  // does not claim it.
  session.report.verification = Verification::Off;
  MediaCheck media;
  int error = media.open(session.settings.target, session.imageSize, session.blockDigests);
  if (error != 0) {
    return failed(session, "open for reading back", error);
  }
  if (!media.bypassesCache()) {
    session.say(MessageKind::Warning,
                "%s cannot be read past the page cache (its file system refuses O_DIRECT): it is read "
                "back once its cached pages are dropped",
                session.settings.target);
  }
  error = media.flush();
  if (error != 0) {
    return failed(session, "flush", error);
  }
  session.say(MessageKind::Info, "reading %s back from the media to verify it (%llu blocks)",
              session.settings.target, shown(media.blockCount()));
  const ExitStatus read = readAll(session, media);
  if (read != ExitSuccess) {
    return read;
  }
  for (uint64_t block = 0; block < media.blockCount(); ++block) {
    if (media.differs(block)) {
      const ExitStatus mended = mend(session, media, block);
      if (mended != ExitSuccess) {
        return mended;
      }
    }
  }
  session.report.verification = Verification::Verified;
  session.report.mediaVerified = true;
  return ExitSuccess;
}

}  // namespace brantis
