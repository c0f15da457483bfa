// Datagram sockets in the abstract unix namespace of the network namespace: every process of
// it reaches one by its name, whatever its user, without a file or its permissions, and the
// name goes away with the last descriptor of the socket bound to it.
#pragma once

#include <cstdint>

#include "platform/socket.h"

namespace brantis {

// An abstract name holds at most this many bytes after its leading NUL.
constexpr uint32_t LocalNameCapacity = 107;

// A non-blocking local datagram socket bound to `name` (`length` bytes, no leading NUL), or an
// unbound one when `name` is null; InvalidSocket with the error in *error (EADDRINUSE: another
// socket holds the name).
Socket openLocalDatagram(const char* name, uint32_t length, int* error);

// Sends one datagram to the socket bound to `name` without waiting for room; 0, or the error
// (ECONNREFUSED or ENOENT: nobody holds the name, EAGAIN: its queue is full).
int sendLocalDatagram(Socket socket, const char* name, uint32_t length, const uint8_t* data, uint32_t size);

// Takes one queued datagram into `buffer`; its whole length (above `capacity` when it was cut),
// or -1 when none was queued or the receive failed.
int64_t receiveLocalDatagram(Socket socket, uint8_t* buffer, uint32_t capacity);

// How many bound abstract names begin with `prefix` (no leading NUL), as the system lists them;
// false when the list could not be read.
bool countLocalNames(const char* prefix, uint32_t* count);

}  // namespace brantis
