// Fuzz target: any message at a room's local socket. The reader must never read past the
// message, and what it accepts must build again into the very same bytes (the format has one
// spelling of each forward).
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "multicast/room_forward.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) {
    return 0;
  }
  // An exact-size heap copy, so that any read past the message is caught.
  auto* message = new uint8_t[size == 0 ? 1 : size];
  if (size != 0) {
    std::memcpy(message, data, size);
  }
  brantis::RoomForward forward;
  if (brantis::readRoomForward(message, static_cast<uint32_t>(size), &forward)) {
    sockaddr_storage client{};
    std::memcpy(&client, &forward.client, sizeof forward.client);
    uint8_t rebuilt[brantis::MaxRoomForwardLength];
    const uint32_t length =
        brantis::buildRoomForward(rebuilt, client, forward.local, forward.lookup, forward.lookupLength);
    if (length != size || std::memcmp(rebuilt, message, size) != 0) {
      __builtin_trap();
    }
  }
  delete[] message;
  return 0;
}
