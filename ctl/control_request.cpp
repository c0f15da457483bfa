#include "ctl/control_request.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "platform/socket.h"

namespace brantis {

namespace {

// The answer's first line is a word or "error: why".
constexpr size_t StatusCapacity = 256;

struct Exchange {
  int descriptor;
  uint64_t deadline;
};

// Milliseconds left before the deadline, at least 1 while time is left; 0 after.
int32_t timeLeftMs(const Exchange& exchange) {
  const uint64_t now = readCounter();
  if (now >= exchange.deadline) {
    return 0;
  }
  return static_cast<int32_t>((exchange.deadline - now) * 1000 / CounterFrequency) + 1;
}

// Waits for the socket to be ready for events; false when the time ran out.
bool waitFor(const Exchange& exchange, short events) {
  const int32_t left = timeLeftMs(exchange);
  if (left == 0) {
    return false;
  }
  SocketWaitEntry entry{exchange.descriptor, events, 0};
  return waitForSockets(&entry, 1, left) > 0;
}

void sendAll(const Exchange& exchange, const char* line, size_t length) {
  size_t sent = 0;
  while (sent < length) {
    if (!waitFor(exchange, POLLOUT)) {
      return;
    }
    const ssize_t written =
        send(exchange.descriptor, line + sent, length - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (written < 0 && errno != EAGAIN && errno != EINTR) {
      return;
    }
    sent += written > 0 ? static_cast<size_t>(written) : 0;
  }
}

// Reads the next bytes: their count, 0 at the end, -1 on an error or when the time ran out.
ssize_t receiveSome(const Exchange& exchange, char* buffer, size_t capacity) {
  for (;;) {
    if (!waitFor(exchange, POLLIN)) {
      return -1;
    }
    const ssize_t received = recv(exchange.descriptor, buffer, capacity, MSG_DONTWAIT);
    if (received >= 0 || (errno != EAGAIN && errno != EINTR)) {
      return received;
    }
  }
}

ControlOutcome connectError(const char* path, int error, FILE* err) {
  if (error == EACCES || error == EPERM) {
    fprintf(err,
            "brantisctl: %s: permission denied; root, the server's user and the socket's group may use it\n",
            path);
    return ControlRefused;
  }
  if (error == ENOENT || error == ENOTDIR) {
    fprintf(err, "brantisctl: %s: no such socket; is the server running with --control-socket?\n", path);
    return ControlNoSocket;
  }
  if (error == ECONNREFUSED || error == ENOTSOCK) {
    fprintf(err, "brantisctl: %s: no server answers on it\n", path);
    return ControlNoSocket;
  }
  if (error == EAGAIN) {
    fprintf(err, "brantisctl: %s: the server takes no more connections now; try again\n", path);
    return ControlNoReply;
  }
  fprintf(err, "brantisctl: %s: cannot connect: %s\n", path, strerror(error));
  return ControlNoSocket;
}

ControlOutcome statusOutcome(const char* path, const char* status, FILE* err) {
  if (strcmp(status, "ok") == 0) {
    return ControlAnswered;
  }
  if (strcmp(status, "failed") == 0) {
    return ControlFailed;
  }
  if (strcmp(status, "refused") == 0) {
    fprintf(
        err,
        "brantisctl: %s: the server refused this user; root, its user and the socket's group may use it\n",
        path);
    return ControlRefused;
  }
  if (strcmp(status, "busy") == 0) {
    fprintf(err, "brantisctl: %s: the server is busy with other control connections; try again\n", path);
    return ControlNoReply;
  }
  if (strncmp(status, "error: ", 7) == 0) {
    fprintf(err, "brantisctl: %s: %s\n", path, status + 7);
    return ControlFailed;
  }
  fprintf(err, "brantisctl: %s: not a control socket's answer\n", path);
  return ControlNoReply;
}

// Reads the answer: its status line, then the reply, passed on to out (or err) as it comes.
ControlOutcome readAnswer(const Exchange& exchange, const char* path, FILE* out, FILE* err) {
  char status[StatusCapacity];
  size_t statusLength = 0;
  char buffer[4096];
  FILE* to = nullptr;
  ControlOutcome outcome = ControlNoReply;
  for (;;) {
    const ssize_t received = receiveSome(exchange, buffer, sizeof buffer);
    if (received < 0 || (received == 0 && to == nullptr)) {
      fprintf(err, "brantisctl: %s: no %s from the server\n", path,
              to == nullptr ? "reply" : "complete reply");
      return ControlNoReply;
    }
    if (received == 0) {
      return outcome;
    }
    size_t from = 0;
    while (to == nullptr && from < static_cast<size_t>(received)) {
      const char character = buffer[from++];
      if (character == '\n') {
        status[statusLength] = 0;
        outcome = statusOutcome(path, status, err);
        if (outcome != ControlAnswered && outcome != ControlFailed) {
          return outcome;
        }
        to = outcome == ControlAnswered ? out : err;
      } else if (statusLength + 1 < StatusCapacity) {
        status[statusLength++] = character;
      } else {
        fprintf(err, "brantisctl: %s: not a control socket's answer\n", path);
        return ControlNoReply;
      }
    }
    if (to != nullptr && from < static_cast<size_t>(received)) {
      fwrite(buffer + from, 1, static_cast<size_t>(received) - from, to);
    }
  }
}

}  // namespace

ControlOutcome requestControl(const char* path, const char* line, size_t length, uint32_t limitMs, FILE* out,
                              FILE* err) {
  sockaddr_un address{};
  if (!fillUnixAddress(path, &address)) {
    fprintf(err, "brantisctl: %s: not a socket's path\n", path);
    return ControlNoSocket;
  }
  const int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) {
    fprintf(err, "brantisctl: no socket could be made: %s\n", strerror(errno));
    return ControlOsError;
  }
  // A Unix socket's connect waits while the server's queue is full, as long as the send
  // time-out lets it, then fails with EAGAIN.
  const timeval bound{static_cast<time_t>(limitMs / 1000), static_cast<suseconds_t>(limitMs % 1000 * 1000)};
  if (setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) != 0 ||
      connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    close(descriptor);
    return connectError(path, error, err);
  }
  const Exchange exchange{descriptor, readCounter() + uint64_t{limitMs} * CounterFrequency / 1000};
  // A server that turns the connection away answers and closes before it reads: its answer
  // is read even when the line could not be sent.
  sendAll(exchange, line, length);
  const ControlOutcome outcome = readAnswer(exchange, path, out, err);
  close(descriptor);
  fflush(out);
  return outcome;
}

}  // namespace brantis
