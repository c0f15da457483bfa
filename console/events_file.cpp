#include "console/events_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console/pending_signal.h"
#include "console/server_options.h"
#include "session/multicast_server.h"

namespace brantis {

namespace {

// The pause between attempts to open a FIFO that has no reader yet.
constexpr uint32_t ReaderLookMilliseconds = 100;

bool refusedAsImageFile(const char* shown, const EventsFileOptions& options, const struct stat& target) {
  const int64_t index = options.server == nullptr ? -1 : options.server->imageFileIndex(target);
  if (index < 0) {
    return false;
  }
  fprintf(stderr,
          "brantis-server: the events file %s is file %lld of the image; the events would be written into "
          "the image: name another events file\n",
          shown, static_cast<long long>(index + 1));
  return true;
}

int openForAppending(const char* path) {
  // Non-blocking: a FIFO without a reader fails at once (ENXIO) instead of waiting, and a
  // write to a reader that does not read leaves the writer thread free to give up.
  return open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
}

// Opens the FIFO once a reader has opened it, looking every ReaderLookMilliseconds for the
// bound; -1 with errno ENXIO when none came.
int waitForReader(const char* path, const EventsFileOptions& options) {
  fprintf(stderr, "brantis-server: the events FIFO %s has no reader; waiting up to %u s for one\n", path,
          options.readerWaitMilliseconds / 1000);
  int descriptor = -1;
  int error = ENXIO;
  bool stopAsked = false;
  for (uint32_t waited = 0; error == ENXIO && !stopAsked && waited < options.readerWaitMilliseconds;
       waited += ReaderLookMilliseconds) {
    pollfd entry{options.stopDescriptor, POLLIN, 0};
    stopAsked = ::poll(&entry, 1, static_cast<int>(ReaderLookMilliseconds)) > 0;
    if (!stopAsked) {
      descriptor = openForAppending(path);
      error = descriptor < 0 ? errno : 0;
    }
  }
  if (stopAsked) {
    fprintf(stderr,
            "brantis-server: asked to stop while the events FIFO %s has no reader; serving without events\n",
            path);
  } else if (error == ENXIO) {
    fprintf(stderr,
            "brantis-server: no reader opened the events FIFO %s within %u s; serving without events\n", path,
            options.readerWaitMilliseconds / 1000);
  }
  errno = error;
  return descriptor;
}

// Events go on a line of their own: a file whose last line was cut (a crash, a full disk)
// gets its line end first, so that the first new event is not glued onto it.
bool endCutLine(const char* path, int descriptor) {
  struct stat status {};
  if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0) {
    return true;
  }
  // The events' descriptor is write-only; the last byte is read through one of its own.
  const int reader = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (reader < 0) {
    return true;
  }
  char last = '\n';
  const ssize_t got = pread(reader, &last, 1, status.st_size - 1);
  close(reader);
  return got != 1 || last == '\n' || ::write(descriptor, "\n", 1) == 1;
}

// Standard output as the events' descriptor. A pipe is opened anew through /proc, without
// blocking, so that a reader that stops reading cannot hold the exit; the shared descriptor's
// own flags stay as they are for whoever else writes to it.
int standardOutputDescriptor(bool* owned) {
  struct stat status {};
  *owned = false;
  if (fstat(STDOUT_FILENO, &status) == 0 && S_ISFIFO(status.st_mode)) {
    const int reopened = open("/proc/self/fd/1", O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (reopened >= 0) {
      *owned = true;
      return reopened;
    }
  }
  return STDOUT_FILENO;
}

// The stream's reopen function: a SIGHUP came, so the file is opened anew by its name, on a
// line of its own; when it cannot be, the events go on to the file the stream has.
int reopenAfterHangUp(void* context) {
  const EventsFileReopen* reopen = static_cast<const EventsFileReopen*>(context);
  if (!takeSignal(reopen->hangUpDescriptor)) {
    return -1;
  }
  int descriptor = openForAppending(reopen->path);
  int error = errno;
  struct stat opened {};
  // The name may lead elsewhere now (a link put in the rotated file's place): never into
  // the image, which is checked before anything is written.
  if (descriptor >= 0 && reopen->server != nullptr && fstat(descriptor, &opened) == 0 &&
      reopen->server->imageFileIndex(opened) >= 0) {
    close(descriptor);
    fprintf(stderr,
            "brantis-server: SIGHUP: the events file %s is now a file of the image; the events go on to the "
            "file opened before\n",
            reopen->path);
    return -1;
  }
  if (descriptor >= 0 && !endCutLine(reopen->path, descriptor)) {
    error = errno;
    close(descriptor);
    descriptor = -1;
  }
  if (descriptor < 0) {
    fprintf(stderr,
            "brantis-server: SIGHUP: the events file %s cannot be opened anew (%s); the events go on to the "
            "file opened before\n",
            reopen->path, strerror(error));
    return -1;
  }
  fprintf(stderr, "brantis-server: SIGHUP: the events file %s is opened anew\n", reopen->path);
  return descriptor;
}

}  // namespace

int openEventsFile(EventStream& stream, const char* path, const EventsFileOptions& options) {
  const bool standardOutput = std::strcmp(path, "-") == 0;
  const char* shown = standardOutput ? "standard output" : path;
  struct stat target {};
  const bool exists = standardOutput ? fstat(STDOUT_FILENO, &target) == 0 : stat(path, &target) == 0;
  if (exists && refusedAsImageFile(shown, options, target)) {
    return ExitUsageError;
  }
  bool owned = !standardOutput;
  int descriptor = standardOutput ? standardOutputDescriptor(&owned) : openForAppending(path);
  if (descriptor < 0 && errno == ENXIO && exists && S_ISFIFO(target.st_mode)) {
    descriptor = waitForReader(path, options);
    if (descriptor < 0 && errno == ENXIO) {
      return 0;
    }
  }
  if (descriptor < 0) {
    fprintf(stderr, "brantis-server: the events file %s cannot be opened: %s\n", path, strerror(errno));
    return ExitEventsFileUnusable;
  }
  if (!standardOutput && !endCutLine(path, descriptor)) {
    fprintf(stderr, "brantis-server: the events file %s cannot be written: %s\n", path, strerror(errno));
    close(descriptor);
    return ExitEventsFileUnusable;
  }
  EventsFileReopen* reopen = standardOutput ? nullptr : options.reopen;
  if (reopen != nullptr) {
    reopen->path = path;
    reopen->server = options.server;
  }
  if (!stream.addFile(descriptor, owned, shown, reopen == nullptr ? nullptr : reopenAfterHangUp, reopen)) {
    if (owned) {
      close(descriptor);
    }
    fputs(
        "brantis-server: the events' writer thread could not be started; check the process limits (ulimit "
        "-u)\n",
        stderr);
    return ExitEventsNoThread;
  }
  return 0;
}

}  // namespace brantis
