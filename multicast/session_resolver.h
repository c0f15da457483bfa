// The session-name resolver: a thread that answers look-ups for this session on the resolver
// port with the TCP port of the control connections, while the session takes connections.
// Servers of one host share the port: each registers its room (multicast/room_registry), and
// a look-up sent to this host for another room is handed to that room, which answers it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "multicast/multicast_settings.h"
#include "platform/socket.h"
#include "server/thread_control.h"

namespace brantis {

class SessionResolver {
 public:
  // The session's name (8-bit text, automatic code page) and its TCP port belong to the owner,
  // which may set them while the resolver is stopped; both are read at each look-up.
  SessionResolver(char* const& name, const std::atomic<uint32_t>& port);
  ~SessionResolver();
  SessionResolver(const SessionResolver&) = delete;
  SessionResolver& operator=(const SessionResolver&) = delete;

  // Starts the thread on the given UDP port (0: one the system chooses); false when it could not
  // be created. stop shuts the socket down and waits until the thread finished.
  bool start(uint32_t port);
  void stop();
  void runResolver();

  ThreadControl resolverThread;
  std::atomic<Socket> resolverSocket{InvalidSocket};
  // True while the session's listener takes connections (set by the session thread): the
  // resolver answers look-ups only then, so that a client started with the server is never
  // sent to a port that nobody listens on yet, or to port 0 before the system chose one.
  std::atomic<bool> sessionAccepting{false};
  uint32_t resolverPort = DefaultResolverPort;

 private:
  Socket openRoom();
  void serveForward(Socket socket, Socket room, uint8_t* message);
  // Sends the answer to the peer from the resolver socket, from the local address the look-up
  // was sent to (all zero: the one the system picks), so that a client that takes answers only
  // from the address it asked finds it on a host of several addresses.
  void answer(Socket socket, const sockaddr* peer, socklen_t peerLength, const in6_addr& local);

  // The resolver socket's address family, the thread's own.
  int family_ = 0;
  // This room's registration, opened by start() and handed to the thread as it starts.
  Socket room_ = InvalidSocket;
  char* const& sessionName;
  const std::atomic<uint32_t>& tcpPort;
};

}  // namespace brantis
