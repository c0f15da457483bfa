// The rooms of one host: each resolver with a session name registers its room as a local
// datagram socket named from its resolver port and its session name, so that a resolver of the
// same host that takes a look-up for a name not its own hands it to the room that owns it, and
// the start checks can tell a resolver port shared with other rooms from one held by a stranger.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "platform/local_datagram.h"
#include "platform/socket.h"

namespace brantis {

// The registration of `sessionName` on resolver port `port`: a bound local datagram socket,
// which the owner reads forwards from and closes to leave the registry. InvalidSocket with the
// error (EADDRINUSE: another process registered the name first).
Socket registerRoom(uint32_t port, const char* sessionName, int* error);

// Hands the look-up from `client`, sent to `local`, to the room it names, from `socket` (a
// local datagram socket); 0, or the error (ECONNREFUSED or ENOENT: no such room, EINVAL: not a
// look-up that could be handed on).
int forwardLookup(Socket socket, uint32_t port, const uint8_t* lookup, uint32_t lookupLength,
                  const sockaddr_storage& client, const in6_addr& local);

// How many rooms are registered on resolver port `port`; false when that could not be read.
bool countRooms(uint32_t port, uint32_t* count);

// The room's local name for the name bytes (compared as the resolver compares names: ASCII
// letters without regard to case): "brantis-room/PORT/" and the bytes in hexadecimal, or '~'
// and their MD5 digest when that would not fit. Its length; at most LocalNameCapacity.
uint32_t roomName(char out[LocalNameCapacity], uint32_t port, const uint8_t* name, uint32_t nameLength);

}  // namespace brantis
