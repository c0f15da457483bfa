// Fuzz target: any byte stream from the server on the receiver's control connection. The
// bytes arrive through one end of a socket pair and the connection cuts them into messages;
// every message must lie inside the stream and match its own header.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "client/control_connection.h"
#include "fuzz/fuzz_check.h"
#include "protocol/control_messages.h"

using namespace brantis;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 60000) {
    return 0;
  }
  // The header reader alone, on an exact-size copy of the first bytes.
  if (size >= 1) {
    const uint32_t header = serverHeaderSize(data[0]);
    check(header == 2 || header == 4);
    if (size >= header) {
      auto* copy = new uint8_t[header];
      std::memcpy(copy, data, header);
      uint32_t length = 0;
      uint8_t type = 0;
      readServerHeader(copy, &length, &type);
      check(length <= MaxDataReply);
      check(type == data[1]);
      delete[] copy;
    }
  }

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
    return 0;
  }
  int bufferSize = 262144;
  setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof(bufferSize));
  setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof(bufferSize));
  size_t sent = 0;
  for (int round = 0; round < 64 && sent < size; ++round) {
    const ssize_t n = send(pair[1], data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) {
      break;
    }
    sent += static_cast<size_t>(n);
  }
  shutdown(pair[1], SHUT_WR);

  ControlConnection connection;
  if (!connection.adopt(pair[0])) {
    close(pair[1]);
    return 0;
  }
  size_t consumed = 0;
  ReadStatus status = ReadStatus::Message;
  for (size_t round = 0; round <= sent + 1; ++round) {
    ServerMessage message{};
    status = connection.receive(0, &message);
    if (status != ReadStatus::Message) {
      break;
    }
    check(message.length >= 2 && message.length <= MaxDataReply);
    check(consumed + message.length <= sent);
    check(std::memcmp(message.bytes, data + consumed, message.length) == 0);
    uint32_t length = 0;
    uint8_t type = 0;
    readServerHeader(message.bytes, &length, &type);
    check(length == message.length && type == message.type);
    check(message.length >= serverHeaderSize(message.bytes[0]));
    consumed += message.length;
  }
  check(status != ReadStatus::Message);
  if (status == ReadStatus::Closed) {
    // Everything left over is a message cut short.
    check(consumed <= sent);
  }
  if (status == ReadStatus::Garbled) {
    ServerMessage message{};
    check(connection.receive(0, &message) == ReadStatus::Garbled);
  }
  connection.close();
  close(pair[1]);
  return 0;
}
