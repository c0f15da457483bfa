/*
 * Turns inotify's events on single files into FileWatchKind bits. addFileWatch ties a file to the
 * descriptor under an id; takeFileWatchEvents later reads what is queued, at most 64 events a
 * call, and pairs the id of each with the bits kindsOf finds in its mask. The descriptor is the
 * only state, opened non-blocking so that a take with nothing queued returns 0 at once.
 */
#include "platform/file_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace brantis {

namespace {

constexpr uint32_t WatchedEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

uint32_t kindsOf(uint32_t mask) {
  uint32_t kinds = 0;
  if ((mask & IN_MODIFY) != 0) {
    kinds |= FileWritten;
  }
  if ((mask & (IN_ATTRIB | IN_CLOSE_WRITE)) != 0) {
    kinds |= FileAttributes;
  }
  if ((mask & IN_DELETE_SELF) != 0) {
    kinds |= FileDeleted;
  }
  if ((mask & IN_MOVE_SELF) != 0) {
    kinds |= FileMoved;
  }
  // The kernel sends IN_Q_OVERFLOW and IN_IGNORED unasked, so neither stands in WatchedEvents.
  if ((mask & IN_Q_OVERFLOW) != 0) {
    kinds |= FileWatchOverflow;
  }
  if ((mask & IN_IGNORED) != 0) {
    kinds |= FileWatchRemoved;
  }
  return kinds;
}

}  // namespace

FileWatch openFileWatch() { return inotify_init1(IN_NONBLOCK | IN_CLOEXEC); }

void closeFileWatch(FileWatch watch) {
  if (watch >= 0) {
    close(watch);
  }
}

int32_t addFileWatch(FileWatch watch, const char* path) {
  if (watch < 0 || path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return inotify_add_watch(watch, path, WatchedEvents);
}

int32_t takeFileWatchEvents(FileWatch watch, FileWatchEvent* events, uint32_t capacity) {
  // Room for whole events only: a file watch carries no name, so each takes the header alone,
  // and a read never splits an event.
  constexpr size_t HeaderBytes = sizeof(inotify_event);
  alignas(inotify_event) unsigned char buffer[64 * sizeof(inotify_event)];
  // Never asks for more than the caller can take, since events read here are gone from the queue:
  // capacity 10 reads at most 160 bytes.
  const size_t room = capacity < 64 ? capacity * HeaderBytes : sizeof(buffer);
  if (watch < 0 || capacity == 0) {
    errno = EINVAL;
    return -1;
  }
  ssize_t got = 0;
  do {
    got = read(watch, buffer, room);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    return errno == EAGAIN ? 0 : -1;
  }
  int32_t count = 0;
  size_t at = 0;
  while (at + HeaderBytes <= static_cast<size_t>(got) && static_cast<uint32_t>(count) < capacity) {
    inotify_event event;
    std::memcpy(&event, buffer + at, HeaderBytes);
    at += HeaderBytes + event.len;
    events[count].id = event.wd;
    events[count].kinds = kindsOf(event.mask);
    ++count;
  }
  return count;
}

}  // namespace brantis
