#include "multicast/group_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "multicast/multicaster.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "protocol/datagrams.h"
#include "server/log.h"
#include "support/text_conversion.h"

namespace brantis {

namespace {

// Longer than any numeric address with a scope and a port.
constexpr uint32_t MaxAddressTextLength = 96;
constexpr uint32_t MaxPortDigits = 5;
constexpr uint32_t MaxPort = 65535;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The address part may be followed by a port, which is checked and then dropped.
bool isPortText(const char* text) {
  uint32_t value = 0;
  uint32_t digits = 0;
  for (; *text != 0; ++text, ++digits) {
    if (!isDigit(*text) || digits == MaxPortDigits) {
      return false;
    }
    value = value * 10 + static_cast<uint32_t>(*text - '0');
  }
  return digits != 0 && value <= MaxPort;
}

bool isScopeText(const char* text) {
  if (*text == 0) {
    return false;
  }
  for (; *text != 0; ++text) {
    const char c = *text;
    const bool plain =
        isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-' || c == '.';
    if (!plain) {
      return false;
    }
  }
  return true;
}

// Cuts an IPv6 scope ("%2", "%lo") off in place; false when what follows '%' is no scope.
bool dropScope(char* text) {
  char* percent = std::strchr(text, '%');
  if (percent == nullptr) {
    return true;
  }
  if (!isScopeText(percent + 1)) {
    return false;
  }
  *percent = 0;
  return true;
}

// Numeric addresses are plain ASCII; anything else cannot be one.
bool toAscii(const char16_t* wide, char (&out)[MaxAddressTextLength + 1]) {
  uint32_t length = 0;
  for (; wide[length] != 0; ++length) {
    if (length == MaxAddressTextLength || wide[length] > 0x7F) {
      return false;
    }
    out[length] = static_cast<char>(wide[length]);
  }
  out[length] = 0;
  return true;
}

bool parseIpv4(char* text, uint16_t port, sockaddr_storage& record) {
  char* colon = std::strchr(text, ':');
  if (colon != nullptr) {
    if (!isPortText(colon + 1)) {
      return false;
    }
    *colon = 0;
  }
  sockaddr_in address{};
  if (inet_pton(AF_INET, text, &address.sin_addr) != 1) {
    return false;
  }
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  std::memcpy(&record, &address, sizeof(address));
  return true;
}

bool parseIpv6(char* text, uint16_t port, sockaddr_storage& record) {
  char* host = text;
  if (*text == '[') {
    char* close = std::strchr(text, ']');
    if (close == nullptr || (close[1] != 0 && (close[1] != ':' || !isPortText(close + 2)))) {
      return false;
    }
    *close = 0;
    host = text + 1;
  }
  if (!dropScope(host)) {
    return false;
  }
  sockaddr_in6 address{};
  if (inet_pton(AF_INET6, host, &address.sin6_addr) != 1) {
    return false;
  }
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  std::memcpy(&record, &address, sizeof(address));
  return true;
}

// The IPv4 address of a collected local address record as the outgoing multicast interface.
bool selectInterface(Socket socket, const sockaddr_storage& local) {
  sockaddr_in address;
  std::memcpy(&address, &local, sizeof(address));
  return setsockopt(socket, IPPROTO_IP, IP_MULTICAST_IF, &address.sin_addr, sizeof(address.sin_addr)) == 0;
}

ssize_t sendOnce(Socket socket, const uint8_t* bytes, uint32_t length, const sockaddr_storage& group) {
  ssize_t sent = 0;
  do {
    sent = sendto(socket, bytes, length, 0, reinterpret_cast<const sockaddr*>(&group), sizeof(group));
  } while (sent < 0 && errno == EINTR);
  return sent;
}

// Runs `send` once through each collected local address as the outgoing interface of the
// socket (once in all for an IPv6 group, which keeps the system's choice; no choice either
// when the interface is pinned); the most bytes one send took, 0 when none went out, -1 at the
// first failure.
template <typename Send>
int64_t sendThroughEachInterface(Socket socket, const sockaddr_storage& group,
                                 const GrowArray<sockaddr_storage>& localAddresses, bool interfacePinned,
                                 Send send) {
  if (group.ss_family == AF_INET6) {
    const int64_t sent = send();
    return sent < 0 ? -1 : sent;
  }
  int64_t best = 0;
  const uint32_t count =
      localAddresses.count() < MaxSendAddresses ? localAddresses.count() : MaxSendAddresses;
  for (uint32_t i = 0; i < count; ++i) {
    if (!interfacePinned && !selectInterface(socket, localAddresses[i])) {
      continue;
    }
    const int64_t sent = send();
    if (sent < 0) {
      return -1;
    }
    if (sent > best) {
      best = sent;
    }
  }
  return best;
}

// The multicast's result after a send of data that took `accepted` bytes (-1: failed).
Result reportSend(int64_t accepted) {
  if (accepted < 0) {
    logMessage(LogLevel::Error, u"Error %d sending multi-cast data\n", lastSocketError());
    return Result::SendFailed;
  }
  if (accepted == 0) {
    logMessage(LogLevel::Error, u"No bytes sent to multcast address - assume socket down\n");
    return Result::SendFailed;
  }
  return Result::Complete;
}

}  // namespace

bool parseGroupAddress(const char* text, uint16_t port, sockaddr_storage& record) {
  std::memset(&record, 0, sizeof(record));
  char16_t* wide = newWide(conversionCodePage, text);
  if (wide == nullptr) {
    return false;
  }
  char ascii[MaxAddressTextLength + 1];
  const bool plain = toAscii(wide, ascii);
  release(wide);
  if (!plain || ascii[0] == 0) {
    return false;
  }
  // One colon at most: IPv4, perhaps with a port. IPv6 has two or more, or brackets.
  const char* firstColon = std::strchr(ascii, ':');
  const bool ipv4 = ascii[0] != '[' && (firstColon == nullptr || std::strchr(firstColon + 1, ':') == nullptr);
  const bool parsed = ipv4 ? parseIpv4(ascii, port, record) : parseIpv6(ascii, port, record);
  if (!parsed) {
    std::memset(&record, 0, sizeof(record));
  }
  return parsed;
}

bool Multicaster::openGroupSocket() {
  const auto port = static_cast<uint16_t>(settings.multicastPort.load(std::memory_order_acquire) & 0xFFFF);
  if (!parseGroupAddress(settings.multicastAddressText, port, multicastGroup)) {
    logMessage(LogLevel::Error, u"Invalid multicast address\n");
    return false;
  }
  const Socket created = ::socket(multicastGroup.ss_family, SOCK_DGRAM, 0);
  if (created == InvalidSocket) {
    logMessage(LogLevel::Error, u"Socket error %u", static_cast<uint32_t>(lastSocketError()));
    return false;
  }
  multicastSocket = created;
  // Not fatal: the system's default buffer still sends, only with less room for bursts.
  for (int size = SendBufferBytes;
       setsockopt(multicastSocket, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0;) {
    logMessage(LogLevel::Warning, u"Unable to configure max UDP buffer to %u. (%u)\n",
               static_cast<uint32_t>(size), static_cast<uint32_t>(lastSocketError()));
    size /= 2;
    if (size <= SendBufferFloor) {
      break;
    }
  }
  clients.collectLocalAddresses(localAddresses);
  interfacePinned = false;
  // The local addresses are IPv4: an IPv6 group keeps the interface the system chooses.
  if (multicastGroup.ss_family == AF_INET && localAddresses.count() != 0) {
    interfacePinned = selectInterface(multicastSocket, localAddresses[0]) && localAddresses.count() == 1;
  }
  return true;
}

int32_t Multicaster::sendToGroup(const uint8_t* bytes, uint32_t length) {
  const int64_t best = sendThroughEachInterface(
      multicastSocket, multicastGroup, localAddresses, interfacePinned,
      [&] { return static_cast<int64_t>(sendOnce(multicastSocket, bytes, length, multicastGroup)); });
  return static_cast<int32_t>(best);
}

Result Multicaster::sendDataDatagram(uint32_t* sent) {
  *sent = 0;
  const bool batching = (activePacketDelayTicks == 0 || pacingAdaptively) && dataBatch.usable();
  uint8_t* datagram = nullptr;
  uint32_t length = 0;
  bool handedOver = true;
  {
    // The set's lock for the read only: the datagram is complete, header and all, in this
    // thread's own buffer when the lock is left, so a data request that moves the position
    // afterwards (and puts it back) changes nothing that is sent. The pacing and the send run
    // outside it, and this thread, which comes back for the lock once per datagram, lets a
    // waiting taker (a data request, a progress reader) in first: none waits longer than about
    // one datagram's time.
    const ImageFileSet::Access image(files, LockHandOffBoundTicks);
    handedOver = image.handedOver();
    const uint64_t position = image->tell();
    const uint64_t end = rangeEnd.load(std::memory_order_acquire);
    if (position < rangeStart.load(std::memory_order_acquire) || position >= end) {
      return Result::OutsideRange;
    }
    if (packetBuffer == nullptr || activePacketSize <= DataHeaderSize) {
      return Result::NothingRead;
    }
    const uint32_t room = activePacketSize - DataHeaderSize;
    const uint64_t left = end - position;
    const uint32_t want = left < room ? static_cast<uint32_t>(left) : room;
    datagram = batching ? dataBatch.nextSlot() : packetBuffer;
    // From the read-ahead window when the multicast has one; the bytes, the position reached
    // and any failure are those of a plain read.
    const ImageReadResult read = image->readAhead(datagram + DataHeaderSize, want);
    if (read.status != Result::Success) {
      logMessage(LogLevel::Error, u"Error %u reading file\n", codeOf(read.status));
      return read.status;
    }
    if (read.bytesRead == 0) {
      return Result::NothingRead;
    }
    writeDataHeader(datagram, position);
    length = DataHeaderSize + read.bytesRead;
    *sent = read.bytesRead;
  }
  if (!handedOver) {
    noteHandOffLapse();
  }
  if (isStopRequest(multicastEvents.wait(0))) {
    return Result::StoppedOrAlone;
  }
  if (batching) {
    dataBatch.add(length);
    return dataBatch.closed() ? flushDataBatch() : Result::Complete;
  }
  // The delay runs from the moment the datagram is ready; spinning keeps the pace finer than
  // any sleep could.
  if (activePacketDelayTicks != 0) {
    const uint64_t due = readCounter() + activePacketDelayTicks;
    while (readCounter() < due) {
      pauseHint();
    }
  }
  return reportSend(sendToGroup(datagram, length));
}

void Multicaster::noteHandOffLapse() {
  ++handOffLapses;
  const uint64_t now = readCounter();
  if (handOffLapseLogTime != 0 && now - handOffLapseLogTime < HandOffLapseLogIntervalTicks) {
    return;
  }
  logMessage(u"A waiting reader did not get the image set's lock within 1 ms (%u times)\n", handOffLapses);
  handOffLapses = 0;
  handOffLapseLogTime = now;
}

Result Multicaster::flushDataBatch() {
  if (dataBatch.count() == 0) {
    return Result::Complete;
  }
  if (pacingAdaptively) {
    waitForPacedBatch();
  }
  const int64_t best =
      sendThroughEachInterface(multicastSocket, multicastGroup, localAddresses, interfacePinned,
                               [&] { return dataBatch.send(multicastSocket, multicastGroup); });
  dataBatch.clear();
  return reportSend(best);
}

bool Multicaster::sendAnnouncement() {
  uint8_t datagram[AnnouncementSize];
  buildAnnouncement(datagram, rangeStart.load(std::memory_order_acquire),
                    rangeRemaining.load(std::memory_order_acquire), clients.countReady());
  if (sendToGroup(datagram, AnnouncementSize) < 0) {
    return false;
  }
  lastAnnounceTime = static_cast<int64_t>(readCounter());
  return true;
}

bool Multicaster::sendPassEnd() {
  uint8_t datagram[PassEndSize];
  buildPassEnd(datagram, sendPosition.load(std::memory_order_acquire));
  if (sendToGroup(datagram, PassEndSize) < 0) {
    return false;
  }
  lastAnnounceTime = static_cast<int64_t>(readCounter());
  return true;
}

}  // namespace brantis
