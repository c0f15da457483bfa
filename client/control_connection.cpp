/*
 * Keeps one TCP connection to the server and cuts its byte stream into whole messages. A connected
 * socket, whether made here or taken over, passes through setUp, which clears the read state and
 * sets the socket options. Reading collects bytes in one buffer, where begin_ and end_ bound the
 * unread part and delivered_ covers the message handed out last. Sending and closing share
 * sendLock_; the buffer positions have no lock and belong to the one receiving thread.
 */
#include "client/control_connection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "platform/memory.h"
#include "protocol/control_messages.h"

namespace brantis {

namespace {

// A dead server is noticed within about a minute even while nothing is sent.
constexpr int KeepAliveIdleSec = 30;
constexpr int KeepAliveIntervalSec = 5;
// With the two values above, a silent peer is given up after 30 + 6 * 5 = 60 seconds.
constexpr int KeepAliveProbes = 6;
// A send that cannot go on for this long means the server stopped reading.
constexpr int SendTimeoutSec = 30;

// Rounds up so that a wait does not end before the deadline: at 1000 ticks per millisecond, 1500
// ticks left give (1500 + 999) / 1000 = 2 ms.
int32_t remainingMs(uint64_t deadline) {
  const uint64_t now = readCounter();
  if (now >= deadline) {
    return 0;
  }
  const uint64_t ticksPerMs = CounterFrequency / 1000;
  return static_cast<int32_t>((deadline - now + ticksPerMs - 1) / ticksPerMs);
}

}  // namespace

ControlConnection::~ControlConnection() {
  close();
  release(buffer_);
}

bool ControlConnection::setUp(Socket socket) {
  if (buffer_ == nullptr) {
    buffer_ = static_cast<uint8_t*>(allocate(BufferSize));
    if (buffer_ == nullptr) {
      closeSocket(socket);
      return false;
    }
  }
  socket_ = socket;
  begin_ = end_ = delivered_ = 0;
  garbled_ = closed_ = false;
  socklen_t length = sizeof(local_);
  std::memset(&local_, 0, sizeof(local_));
  getsockname(socket, reinterpret_cast<sockaddr*>(&local_), &length);
  length = sizeof(peer_);
  std::memset(&peer_, 0, sizeof(peer_));
  getpeername(socket, reinterpret_cast<sockaddr*>(&peer_), &length);
  // Best effort: without them the connection still works, a dead peer is only found later.
  const int on = 1;
  setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &KeepAliveIdleSec, sizeof(KeepAliveIdleSec));
  setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &KeepAliveIntervalSec, sizeof(KeepAliveIntervalSec));
  setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &KeepAliveProbes, sizeof(KeepAliveProbes));
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  timeval sendTimeout{SendTimeoutSec, 0};
  // Makes a blocked send fail with EAGAIN, which send() reports as a failed connection because it
  // repeats only after EINTR.
  setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof(sendTimeout));
  return true;
}

int ControlConnection::connectTo(const sockaddr_storage& server, uint32_t timeoutMs) {
  close();
  const socklen_t length = server.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  const Socket socket = ::socket(server.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socket < 0) {
    return errno;
  }
  int error = 0;
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&server), length) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      // Writable means the attempt is over, not that it succeeded; SO_ERROR below holds the
      // outcome and replaces EINPROGRESS, with 0 for success.
      SocketWaitEntry entry{socket, POLLOUT, 0};
      const int ready = waitForSockets(&entry, 1, static_cast<int32_t>(timeoutMs));
      if (ready == 0) {
        error = ETIMEDOUT;
      } else if (ready < 0) {
        error = errno;
      } else {
        socklen_t errorLength = sizeof(error);
        if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0) {
          error = errno;
        }
      }
    }
  }
  if (error == 0) {
    // send() needs a blocking socket: otherwise a full send buffer would give EAGAIN at once and
    // count as a failure. receive() passes MSG_DONTWAIT itself.
    const int flags = fcntl(socket, F_GETFL);
    if (flags < 0 || fcntl(socket, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      error = errno;
    }
  }
  if (error != 0) {
    closeSocket(socket);
    return error;
  }
  return setUp(socket) ? 0 : ENOMEM;
}

bool ControlConnection::adopt(Socket socket) {
  close();
  return setUp(socket);
}

void ControlConnection::close() {
  // Waits for a send under way, so no send can write to a descriptor number that was closed and
  // given out again.
  std::lock_guard<std::mutex> hold(sendLock_);
  if (socket_ != InvalidSocket) {
    ::shutdown(socket_, SHUT_RDWR);
    closeSocket(socket_);
    socket_ = InvalidSocket;
  }
  closed_ = true;
}

bool ControlConnection::send(const uint8_t* bytes, uint32_t length) {
  std::lock_guard<std::mutex> hold(sendLock_);
  if (socket_ == InvalidSocket) {
    return false;
  }
  uint32_t sent = 0;
  while (sent < length) {
    // The kernel may take only a part, so the loop sends the rest under the same lock.
    // MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE that could end the
    // process.
    const ssize_t result = ::send(socket_, bytes + sent, length - sent, MSG_NOSIGNAL);
    if (result < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    sent += static_cast<uint32_t>(result);
  }
  return true;
}

uint32_t ControlConnection::messageAtFront(bool* broken) const {
  *broken = false;
  const uint32_t available = end_ - begin_;
  if (available == 0) {
    return 0;
  }
  const uint32_t header = serverHeaderSize(buffer_[begin_]);
  if (available < header) {
    return 0;
  }
  uint32_t length = 0;
  uint8_t type = 0;
  readServerHeader(buffer_ + begin_, &length, &type);
  // The length counts the header too. A length of 0 let through would look like an incomplete
  // message that no further bytes complete.
  if (length < header) {
    *broken = true;
    return 0;
  }
  return available >= length ? length : 0;
}

ReadStatus ControlConnection::receive(int32_t timeoutMs, ServerMessage* message) {
  if (buffer_ == nullptr) {
    return ReadStatus::Closed;
  }
  // The last message is dropped only now, as its bytes had to stay in place while the caller used
  // them.
  begin_ += delivered_;
  delivered_ = 0;
  const uint64_t deadline =
      readCounter() + static_cast<uint64_t>(timeoutMs < 0 ? 0 : timeoutMs) * (CounterFrequency / 1000);
  for (;;) {
    if (garbled_) {
      return ReadStatus::Garbled;
    }
    bool broken = false;
    const uint32_t length = messageAtFront(&broken);
    if (broken) {
      garbled_ = true;
      return ReadStatus::Garbled;
    }
    // Checked before closed_, so whole messages that arrived ahead of the connection's end are
    // still handed out.
    if (length != 0) {
      message->bytes = buffer_ + begin_;
      message->length = length;
      message->type = buffer_[begin_ + 1];
      delivered_ = length;
      return ReadStatus::Message;
    }
    if (closed_ || socket_ == InvalidSocket) {
      return ReadStatus::Closed;
    }
    // Make room at the end: a message is at most 32767 bytes, half the buffer.
    if (begin_ != 0) {
      std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    SocketWaitEntry entry{socket_, SocketWaitReadable, 0};
    // The deadline is fixed on entry, so a server that sends a few bytes at a time cannot stretch
    // the wait.
    const int ready = waitForSockets(&entry, 1, timeoutMs < 0 ? -1 : remainingMs(deadline));
    if (ready == 0) {
      return ReadStatus::TimedOut;
    }
    if (ready < 0) {
      closed_ = true;
      return ReadStatus::Closed;
    }
    const ssize_t got = ::recv(socket_, buffer_ + end_, BufferSize - end_, MSG_DONTWAIT);
    if (got > 0) {
      end_ += static_cast<uint32_t>(got);
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      closed_ = true;
    }
  }
}

}  // namespace brantis
