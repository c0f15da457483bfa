// Fuzz target: any datagram from the group socket, as the receiver takes it apart. The first
// 8 input bytes choose the image size, the rest is the datagram; the verdict must be
// consistent with the datagram parser and data must stay inside the datagram and the image.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "client/received_datagram.h"
#include "protocol/byte_order.h"
#include "protocol/datagrams.h"

using namespace brantis;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8 || size > 70000) {
    return 0;
  }
  const uint64_t imageSize = readLe64(data);
  const uint32_t length = static_cast<uint32_t>(size - 8);
  // An exact-size heap copy, so that any read past the datagram is caught.
  auto* datagram = new uint8_t[length == 0 ? 1 : length];
  if (length != 0) {
    std::memcpy(datagram, data + 8, length);
  }

  ParsedDatagram parsed;
  const bool ok = parseDatagram(datagram, length, &parsed);
  if (ok != (parsed.kind != DatagramInvalid)) {
    __builtin_trap();
  }
  if (ok && parsed.kind == DatagramData) {
    if (parsed.data != datagram + DataHeaderSize || parsed.dataLength != length - DataHeaderSize ||
        parsed.dataLength == 0 || parsed.position + parsed.dataLength < parsed.position ||
        parsed.position + parsed.dataLength > AnnouncementMarker) {
      __builtin_trap();
    }
  }
  if (ok && parsed.kind == DatagramAnnouncement && length != AnnouncementSize) {
    __builtin_trap();
  }
  if (ok && parsed.kind == DatagramPassEnd && length != PassEndSize) {
    __builtin_trap();
  }

  const ReceivedDatagram cut = classifyDatagram(datagram, length, true, imageSize);
  if (cut.verdict != DatagramVerdict::Truncated) {
    __builtin_trap();
  }
  const ReceivedDatagram got = classifyDatagram(datagram, length, false, imageSize);
  switch (got.verdict) {
    case DatagramVerdict::Data:
      if (!ok || parsed.kind != DatagramData || got.position != parsed.position || got.length == 0 ||
          got.length > parsed.dataLength || got.position >= imageSize ||
          got.length > imageSize - got.position) {
        __builtin_trap();
      }
      break;
    case DatagramVerdict::OutsideImage:
      if (!ok || parsed.kind != DatagramData || parsed.position < imageSize) {
        __builtin_trap();
      }
      break;
    case DatagramVerdict::Announcement:
      if (!ok || parsed.kind != DatagramAnnouncement || got.position != parsed.position ||
          got.length != parsed.dataLength || got.readyClients != parsed.readyClients) {
        __builtin_trap();
      }
      break;
    case DatagramVerdict::PassEnd:
      if (!ok || parsed.kind != DatagramPassEnd || got.position != parsed.position) {
        __builtin_trap();
      }
      break;
    case DatagramVerdict::Malformed:
      if (ok) {
        __builtin_trap();
      }
      break;
    case DatagramVerdict::Truncated:
      __builtin_trap();
  }

  // The same bytes as two source addresses for the sender check.
  if (length >= 2 * sizeof(sockaddr_storage)) {
    sockaddr_storage source;
    sockaddr_storage server;
    std::memcpy(&source, datagram, sizeof(source));
    std::memcpy(&server, datagram + sizeof(source), sizeof(server));
    const bool forward = sentByServer(source, server);
    if (forward != sentByServer(server, source)) {
      __builtin_trap();
    }
  }
  delete[] datagram;
  return 0;
}
