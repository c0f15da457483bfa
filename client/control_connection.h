// The receiver's end of the TCP control connection: connecting with a time-out, sending whole
// client messages from any thread, and cutting the server's stream into messages by their
// short or long framing. A stream that breaks its framing stays broken: nothing after it can
// be trusted.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <mutex>

#include "platform/socket.h"

namespace brantis {

enum class ReadStatus : uint8_t {
  Message,   // *message holds the next server message
  TimedOut,  // no complete message within the time
  Closed,    // the server ended the connection or it failed
  Garbled,   // the stream broke its framing (a length below its own header)
};

// One server message: `length` bytes at `bytes`, valid until the next receive.
struct ServerMessage {
  uint8_t type;
  uint32_t length;
  const uint8_t* bytes;
};

class ControlConnection {
 public:
  // Room for the longest message (32767 bytes) twice over, so reads stay large.
  static constexpr uint32_t BufferSize = 65536;

  ControlConnection() = default;
  ~ControlConnection();
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;

  // 0 on success, else the error (ETIMEDOUT when the time ran out, ENOMEM for the buffer).
  int connectTo(const sockaddr_storage& server, uint32_t timeoutMs);
  // Takes an already connected socket; false when the buffer cannot be had (the socket is
  // closed then).
  bool adopt(Socket socket);
  // Shuts the connection down in both directions and closes it.
  void close();

  Socket socket() const { return socket_; }
  const sockaddr_storage& localAddress() const { return local_; }
  const sockaddr_storage& peerAddress() const { return peer_; }

  // Sends all bytes of one message; safe from several threads, messages never interleave.
  // False when the connection failed.
  bool send(const uint8_t* bytes, uint32_t length);

  // The next message, waiting up to timeoutMs (0 looks without waiting, negative waits
  // without limit). Only one thread receives.
  ReadStatus receive(int32_t timeoutMs, ServerMessage* message);

 private:
  bool setUp(Socket socket);
  // Length of the complete message at the front of the unread bytes, 0 when incomplete or
  // when the framing is broken (*broken set).
  uint32_t messageAtFront(bool* broken) const;

  Socket socket_ = InvalidSocket;
  sockaddr_storage local_{};
  sockaddr_storage peer_{};
  // Guards sends and the socket's closing: the control and the receive thread both send.
  std::mutex sendLock_;
  uint8_t* buffer_ = nullptr;
  uint32_t begin_ = 0;
  uint32_t end_ = 0;
  uint32_t delivered_ = 0;  // bytes of the message handed out last, dropped on the next receive
  bool garbled_ = false;
  bool closed_ = false;
};

}  // namespace brantis
