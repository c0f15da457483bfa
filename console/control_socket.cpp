#include "console/control_socket.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console/control_peer.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "platform/socket.h"
#include "server/log.h"

namespace brantis {

namespace {

// Connections waiting for their accept; more wait in the system's queue of the socket.
constexpr int Backlog = 8;
// At most this many connections are taken from the queue per wake-up, so that a flood of
// them leaves the loop its other work.
constexpr uint32_t AcceptsPerWake = 16;
// How many reads of unread input a connection's close takes at most (1 KiB each).
constexpr uint32_t DiscardRounds = 4;
// Room for a group's entry in the system's group database.
constexpr size_t GroupRecordBytes = 16384;

enum class Probe : uint8_t { Answers, Gone, Unknown };

// Whether a server answers on the socket at the address: it takes the connection or its queue
// is full (the probe does not wait), or the system refuses it as no one listens. Anything
// else (no permission) leaves it unknown, and the socket is not taken for a stale one.
Probe probeSocket(const sockaddr_un& address, int* error) {
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (probe < 0) {
    *error = errno;
    return Probe::Unknown;
  }
  Probe found = Probe::Answers;
  if (connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EAGAIN) {
    *error = errno;
    found = errno == ECONNREFUSED ? Probe::Gone : Probe::Unknown;
  }
  ::close(probe);
  return found;
}

bool findGroup(const char* name, gid_t* gid) {
  auto* record = static_cast<char*>(allocate(GroupRecordBytes));
  if (record == nullptr) {
    return false;
  }
  group entry{};
  group* found = nullptr;
  const bool known = getgrnam_r(name, &entry, record, GroupRecordBytes, &found) == 0 && found != nullptr;
  if (known) {
    *gid = entry.gr_gid;
  }
  release(record);
  return known;
}

// Milliseconds from now to the moment, rounded up so that a wait does not end just before it;
// 0 once it has passed.
int64_t millisecondsUntil(uint64_t moment, uint64_t now) {
  const uint64_t left = moment > now ? moment - now : 0;
  return static_cast<int64_t>((left * 1000 + CounterFrequency - 1) / CounterFrequency);
}

void sendNow(int descriptor, const char* text) {
  [[maybe_unused]] const ssize_t sent = send(descriptor, text, strlen(text), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Closes a connection once what the peer sent and the server did not read is taken: a Unix
// socket closed with unread input reports a reset to the peer, which may then miss the
// answer's end. What a peer goes on sending is not waited for.
void closeConnection(int descriptor) {
  char discarded[1024];
  for (uint32_t round = 0; round < DiscardRounds; ++round) {
    if (recv(descriptor, discarded, sizeof discarded, MSG_DONTWAIT) <= 0) {
      break;
    }
  }
  ::close(descriptor);
}

}  // namespace

ControlSocket::~ControlSocket() { close(); }

bool ControlSocket::open(const char* path, const char* groupName, char* message, size_t capacity) {
  sockaddr_un address;
  if (!fillUnixAddress(path, &address)) {
    snprintf(message, capacity, "the control socket's path must be 1 to %zu bytes long",
             sizeof address.sun_path - 1);
    return false;
  }
  groupGiven_ = groupName != nullptr;
  if (groupGiven_ && !findGroup(groupName, &group_)) {
    snprintf(message, capacity, "the control group \"%s\" does not exist (getent group %s)", groupName,
             groupName);
    return false;
  }
  struct stat existing {};
  if (lstat(path, &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      snprintf(message, capacity,
               "%s exists and is not a socket; only a socket no server answers on is replaced: remove "
               "it or name another control socket",
               path);
      return false;
    }
    int error = 0;
    const Probe probe = probeSocket(address, &error);
    if (probe == Probe::Answers) {
      snprintf(message, capacity,
               "a server already answers on the control socket %s: stop it or name another control socket",
               path);
      return false;
    }
    if (probe == Probe::Unknown) {
      snprintf(message, capacity, "the socket %s cannot be tried (%s), so it is not replaced", path,
               strerror(error));
      return false;
    }
    if (unlink(path) != 0 && errno != ENOENT) {
      snprintf(message, capacity, "the stale control socket %s cannot be removed: %s", path, strerror(errno));
      return false;
    }
    logMessage(u"Replaced the stale control socket %hs\n", path);
  } else if (errno != ENOENT) {
    snprintf(message, capacity, "the control socket %s cannot be looked at: %s", path, strerror(errno));
    return false;
  }
  const size_t pathLength = strlen(path);
  path_ = static_cast<char*>(allocate(pathLength + 1));
  const int descriptor =
      path_ == nullptr ? -1 : socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (descriptor < 0) {
    snprintf(message, capacity, "the control socket cannot be made: %s",
             path_ == nullptr ? "out of memory" : strerror(errno));
    release(path_);
    path_ = nullptr;
    return false;
  }
  std::memcpy(path_, path, pathLength + 1);
  // Nobody can connect before listen(), so the socket is given its group and mode first. Both
  // act on the name without following a link, so a name swapped for a link in between (a
  // folder others may write to) changes nothing it leads to, and the start is refused.
  const bool bound = bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  const char* failure = nullptr;
  int error = 0;
  if (!bound) {
    failure = "cannot be made";
    error = errno;
  } else if (groupGiven_ && lchown(path, static_cast<uid_t>(-1), group_) != 0) {
    failure = "cannot be given to the control group (the server's user must be a member)";
    error = errno;
  } else if (fchmodat(AT_FDCWD, path, SocketMode, AT_SYMLINK_NOFOLLOW) != 0 || lstat(path, &existing) != 0) {
    failure = "cannot be opened to its group";
    error = errno;
  } else if (!S_ISSOCK(existing.st_mode)) {
    failure = "was replaced while it was made";
    error = EEXIST;
  } else if (listen(descriptor, Backlog) != 0) {
    failure = "cannot listen";
    error = errno;
  }
  if (failure != nullptr) {
    snprintf(message, capacity, "the control socket %s %s: %s", path, failure, strerror(error));
    ::close(descriptor);
    if (bound) {
      unlink(path);
    }
    release(path_);
    path_ = nullptr;
    return false;
  }
  device_ = existing.st_dev;
  inode_ = existing.st_ino;
  serverUid_ = geteuid();
  listener_ = descriptor;
  return true;
}

void ControlSocket::close() {
  for (Connection& connection : connections_) {
    end(connection);
  }
  if (listener_ >= 0) {
    ::close(listener_);
    listener_ = -1;
  }
  if (path_ != nullptr) {
    struct stat current {};
    if (lstat(path_, &current) == 0 && current.st_dev == device_ && current.st_ino == inode_) {
      unlink(path_);
    }
    release(path_);
    path_ = nullptr;
  }
}

uint32_t ControlSocket::connectionCount() const {
  uint32_t count = 0;
  for (const Connection& connection : connections_) {
    count += connection.descriptor >= 0 ? 1 : 0;
  }
  return count;
}

uint32_t ControlSocket::addWaits(SocketWaitEntry* entries) {
  waitedConnections_ = 0;
  listenerWaited_ = listener_ >= 0;
  if (!listenerWaited_) {
    return 0;
  }
  uint32_t count = 0;
  const bool paused = readCounter() < acceptPausedUntil_;
  entries[count++] = {listener_, static_cast<short>(paused ? 0 : POLLIN), 0};
  for (uint32_t slot = 0; slot < MaxConnections; ++slot) {
    const Connection& connection = connections_[slot];
    if (connection.descriptor >= 0) {
      waitSlots_[waitedConnections_++] = slot;
      entries[count++] = {connection.descriptor, static_cast<short>(connection.answering ? POLLOUT : POLLIN),
                          0};
    }
  }
  return count;
}

int32_t ControlSocket::waitLimitMs() const {
  const uint64_t now = readCounter();
  int64_t soonest = acceptPausedUntil_ > now ? millisecondsUntil(acceptPausedUntil_, now) : -1;
  for (const Connection& connection : connections_) {
    if (connection.descriptor < 0) {
      continue;
    }
    const int64_t milliseconds = millisecondsUntil(connection.deadline, now);
    if (soonest < 0 || milliseconds < soonest) {
      soonest = milliseconds;
    }
  }
  return static_cast<int32_t>(soonest);
}

void ControlSocket::serve(const SocketWaitEntry* entries, ControlCommands& commands) {
  if (!listenerWaited_) {
    return;
  }
  for (uint32_t index = 0; index < waitedConnections_; ++index) {
    Connection& connection = connections_[waitSlots_[index]];
    if (entries[index + 1].revents == 0 || connection.descriptor < 0) {
      continue;
    }
    if (connection.answering) {
      writeAnswer(connection);
    } else {
      readLine(connection, commands);
    }
  }
  const uint64_t now = readCounter();
  for (Connection& connection : connections_) {
    if (connection.descriptor >= 0 && now >= connection.deadline) {
      if (!connection.answering) {
        sendNow(connection.descriptor, "error: no command line came in time\n");
      }
      end(connection);
    }
  }
  if (entries[0].revents != 0) {
    accept();
  }
  waitedConnections_ = 0;
  listenerWaited_ = false;
}

uint32_t ControlSocket::controlGroup() const {
  if (groupGiven_) {
    return group_;
  }
  // The file's group as it is now, so that a group given to the file after the start (by
  // the service's start-up, as root) is the one admitted.
  struct stat current {};
  if (path_ != nullptr && lstat(path_, &current) == 0 && current.st_dev == device_ &&
      current.st_ino == inode_) {
    return current.st_gid;
  }
  return UINT32_MAX;
}

void ControlSocket::accept() {
  for (uint32_t taken = 0; taken < AcceptsPerWake; ++taken) {
    const int descriptor = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (descriptor < 0) {
      const int error = errno;
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        acceptPausedUntil_ = readCounter() + uint64_t{AcceptPauseMs} * CounterFrequency / 1000;
        uint32_t unlogged = 0;
        if (lineDue(pauseLines_, &unlogged)) {
          logMessage(
              u"Control socket: no descriptor for a new connection (error %d): connections wait %u ms (%u "
              u"more "
              u"times since the last such line)\n",
              error, AcceptPauseMs, unlogged);
        }
      }
      return;
    }
    PeerIdentity peer;
    if (!peer.read(descriptor)) {
      turnAway(descriptor, "refused\n", refusedLines_, u"its user cannot be told", UINT32_MAX, UINT32_MAX);
      continue;
    }
    if (!peerAdmitted(peer, serverUid_, controlGroup())) {
      turnAway(descriptor, "refused\n", refusedLines_,
               u"not root, the server's user or a member of the socket's group", peer.uid(), peer.gid());
      continue;
    }
    Connection* free = nullptr;
    for (Connection& connection : connections_) {
      if (connection.descriptor < 0) {
        free = &connection;
        break;
      }
    }
    if (free == nullptr) {
      turnAway(descriptor, "busy\n", busyLines_, u"too many control connections at once", peer.uid(),
               peer.gid());
      continue;
    }
    free->descriptor = descriptor;
    free->deadline = readCounter() + uint64_t{ConnectionLimitMs} * CounterFrequency / 1000;
    free->answering = false;
    free->lineLength = 0;
    free->sent = 0;
    free->status = nullptr;
    free->reply.clear();
  }
}

bool ControlSocket::lineDue(TurnAwayLines& lines, uint32_t* unlogged) {
  const uint64_t now = readCounter();
  if (lines.last != 0 && now - lines.last < uint64_t{LogSpacingMs} * CounterFrequency / 1000) {
    ++lines.unlogged;
    return false;
  }
  lines.last = now;
  *unlogged = lines.unlogged;
  lines.unlogged = 0;
  return true;
}

void ControlSocket::turnAway(int descriptor, const char* answer, TurnAwayLines& lines, const char16_t* why,
                             uint32_t uid, uint32_t gid) {
  sendNow(descriptor, answer);
  closeConnection(descriptor);
  uint32_t unlogged = 0;
  if (!lineDue(lines, &unlogged)) {
    return;
  }
  if (unlogged > 0) {
    logMessage(
        u"Control socket: turned away a connection of user %d, group %d: %s (and %u more since the last such "
        u"line)\n",
        static_cast<int>(uid), static_cast<int>(gid), why, unlogged);
  } else {
    logMessage(u"Control socket: turned away a connection of user %d, group %d: %s\n", static_cast<int>(uid),
               static_cast<int>(gid), why);
  }
}

void ControlSocket::readLine(Connection& connection, ControlCommands& commands) {
  const ssize_t received = recv(connection.descriptor, connection.line + connection.lineLength,
                                LineLimit - connection.lineLength, MSG_DONTWAIT);
  if (received < 0) {
    if (errno != EAGAIN && errno != EINTR) {
      end(connection);
    }
    return;
  }
  const size_t before = connection.lineLength;
  connection.lineLength += static_cast<size_t>(received);
  const void* lineEnd = std::memchr(connection.line + before, '\n', connection.lineLength - before);
  size_t length = connection.lineLength;
  if (lineEnd != nullptr) {
    length = static_cast<size_t>(static_cast<const char*>(lineEnd) - connection.line);
  } else if (received > 0 && connection.lineLength == LineLimit) {
    answer(connection, "error: the command line is longer than the control socket takes (1024 bytes)\n");
    return;
  } else if (received > 0) {
    return;
  }
  // A line, or the end of what the peer sends: the bytes so far are the command.
  commands.runControlLine(connection.line, length, connection.reply);
  if (connection.reply.incomplete()) {
    connection.reply.clear();
    answer(connection, "error: out of memory; try again\n");
  } else {
    answer(connection, connection.reply.failed() ? "failed\n" : "ok\n");
  }
}

void ControlSocket::answer(Connection& connection, const char* status) {
  connection.answering = true;
  connection.status = status;
  connection.sent = 0;
  writeAnswer(connection);
}

void ControlSocket::writeAnswer(Connection& connection) {
  const size_t statusLength = strlen(connection.status);
  const size_t total = statusLength + connection.reply.length();
  while (connection.sent < total) {
    const bool inStatus = connection.sent < statusLength;
    const char* from = inStatus ? connection.status + connection.sent
                                : connection.reply.data() + (connection.sent - statusLength);
    const size_t left = inStatus ? statusLength - connection.sent : total - connection.sent;
    const ssize_t written = send(connection.descriptor, from, left, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (written < 0) {
      if (errno != EAGAIN && errno != EINTR) {
        end(connection);
      }
      return;
    }
    connection.sent += static_cast<size_t>(written);
  }
  end(connection);
}

void ControlSocket::end(Connection& connection) {
  if (connection.descriptor >= 0) {
    closeConnection(connection.descriptor);
    connection.descriptor = -1;
  }
  connection.answering = false;
  connection.reply.clear();
}

}  // namespace brantis
