// Socket basics for the transport code: a socket is a POSIX descriptor, -1 is the invalid
// socket, errors are errno values. Also the readiness wait that pollSockets builds on.
#pragma once

#include <poll.h>
#include <sys/un.h>

#include <cstdint>

namespace brantis {

using Socket = int;
constexpr Socket InvalidSocket = -1;

// Closes the socket; 0 on success, -1 on failure (then see lastSocketError).
int closeSocket(Socket socket);

// The error of the last failed socket call on this thread.
int lastSocketError();

// A Unix socket's address for `path`; false (the address cleared) when the path is empty or
// too long for one.
bool fillUnixAddress(const char* path, sockaddr_un* address);

// One descriptor of a readiness wait, as the operating system takes it.
using SocketWaitEntry = pollfd;
constexpr short SocketWaitReadable = POLLIN;
constexpr short SocketWaitHangUp = POLLHUP;
constexpr short SocketWaitError = POLLERR;
constexpr short SocketWaitInvalid = POLLNVAL;

// Waits until some entry reports an event or the time-out passes; a negative time-out waits
// without limit. Returns the number of entries with events, 0 on time-out, -1 on failure.
// An interrupted wait resumes with the time that is left.
int waitForSockets(SocketWaitEntry* entries, uint32_t count, int32_t timeoutMs);

}  // namespace brantis
