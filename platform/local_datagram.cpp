#include "platform/local_datagram.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace brantis {

namespace {

// The system's list of the unix sockets of this process's network namespace: one line each,
// the bound name last, an abstract one shown with '@' for its leading NUL. Read through the
// process's own folder, which a service whose /proc shows only processes still has.
constexpr const char* UnixSocketListPath = "/proc/self/net/unix";

socklen_t abstractAddress(const char* name, uint32_t length, sockaddr_un* address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path + 1, name, length);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

}  // namespace

Socket openLocalDatagram(const char* name, uint32_t length, int* error) {
  if (name != nullptr && length > LocalNameCapacity) {
    *error = ENAMETOOLONG;
    return InvalidSocket;
  }
  const Socket socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socket == InvalidSocket) {
    *error = errno;
    return InvalidSocket;
  }
  if (name != nullptr) {
    sockaddr_un address;
    const socklen_t size = abstractAddress(name, length, &address);
    if (bind(socket, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
      *error = errno;
      closeSocket(socket);
      return InvalidSocket;
    }
  }
  *error = 0;
  return socket;
}

int sendLocalDatagram(Socket socket, const char* name, uint32_t length, const uint8_t* data, uint32_t size) {
  if (length > LocalNameCapacity) {
    return ENAMETOOLONG;
  }
  sockaddr_un address;
  const socklen_t addressSize = abstractAddress(name, length, &address);
  const ssize_t sent = sendto(socket, data, size, MSG_DONTWAIT | MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&address), addressSize);
  return sent < 0 ? errno : 0;
}

int64_t receiveLocalDatagram(Socket socket, uint8_t* buffer, uint32_t capacity) {
  for (;;) {
    const ssize_t received = recv(socket, buffer, capacity, MSG_DONTWAIT | MSG_TRUNC);
    if (received >= 0 || errno != EINTR) {
      return received;
    }
  }
}

bool countLocalNames(const char* prefix, uint32_t* count) {
  std::FILE* list = std::fopen(UnixSocketListPath, "re");
  if (list == nullptr) {
    return false;
  }
  const size_t prefixLength = std::strlen(prefix);
  // A line is the fixed fields and a name of at most 108 bytes (longer lines are cut and their
  // rest read as lines of their own, which hold no '@' where a name begins).
  char line[256];
  uint32_t found = 0;
  while (std::fgets(line, sizeof line, list) != nullptr) {
    const char* name = std::strchr(line, '@');
    if (name != nullptr && name > line && name[-1] == ' ' &&
        std::strncmp(name + 1, prefix, prefixLength) == 0) {
      ++found;
    }
  }
  std::fclose(list);
  *count = found;
  return true;
}

}  // namespace brantis
