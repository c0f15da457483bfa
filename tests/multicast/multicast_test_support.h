// Shared pieces of the multicast component tests: a temporary folder and image, the group's
// receiving end on loopback, loopback clients added to the client table, the control messages
// the clients send and read, a recorder of the log, a read that fails at a chosen offset, and
// a bounded wait.
#ifndef BRANTIS_TESTS_MULTICAST_MULTICAST_TEST_SUPPORT_H
#define BRANTIS_TESTS_MULTICAST_MULTICAST_TEST_SUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "multicast/multicaster_peer.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "protocol/control_messages.h"
#include "server/log.h"
#include "session/session_core.h"

namespace brantis {
namespace test_support {

using Bytes = std::vector<uint8_t>;

// A server whose notifications are of no interest; it stops its threads when it goes.
class QuietServer : public SessionCore {
 public:
  ~QuietServer() override {
    stopMulticast();
    stopSession();
  }
  void onStateChange(int32_t) override {}
  void onMulticastDone() override {}
};

// Records a server's state changes in order, for tests that follow its life.
class StateRecorder : public ServerObserver {
 public:
  void onStateChange(int32_t code) override {
    std::lock_guard<std::mutex> hold(mutex_);
    codes_.push_back(code);
  }

  std::vector<int32_t> codes() {
    std::lock_guard<std::mutex> hold(mutex_);
    return codes_;
  }
  bool saw(int32_t code) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (int32_t seen : codes_) {
      if (seen == code) {
        return true;
      }
    }
    return false;
  }

 private:
  std::mutex mutex_;  // guards codes_: the server's threads append, the test reads
  std::vector<int32_t> codes_;
};

// A server core that records its state changes; it stops its threads when it goes.
class StateRecordingServer : public SessionCore {
 public:
  StateRecordingServer() { observers.add(recorder_); }
  ~StateRecordingServer() override {
    stopMulticast();
    stopSession();
  }
  std::vector<int32_t> codes() { return recorder_.codes(); }
  bool saw(int32_t code) { return recorder_.saw(code); }

 private:
  StateRecorder recorder_;
};

// The byte at `position` of every test image, so that whatever is sent can be checked.
inline uint8_t imageByte(uint64_t position) {
  return static_cast<uint8_t>((position * 131) ^ (position >> 8));
}

// A copy of the text in memory the server releases.
inline char* newText(const char* text) {
  const size_t length = std::strlen(text);
  auto* copy = static_cast<char*>(allocate(length + 1));
  std::memcpy(copy, text, length + 1);
  return copy;
}

// A new folder under /tmp whose name begins with `prefix`; empty when none could be made.
inline std::string makeTempFolder(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) {
    return {};
  }
  return pattern;
}

// An image of `size` bytes of imageByte at `path`.
inline bool writeImageFile(const std::string& path, uint64_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    return false;
  }
  for (uint64_t i = 0; i < size; ++i) {
    std::fputc(imageByte(i), file);
  }
  std::fclose(file);
  return true;
}

// Gives the server's file set the image's name.
inline Result nameImage(SessionCore& server, const std::string& path) {
  const std::u16string name(path.begin(), path.end());
  const ImageFileSet::Access hold(server.files);
  return server.files.setFileName(name.c_str());
}

// A UDP socket bound to a free port of 127.0.0.1, and the port; -1 when it could not be bound.
inline int openLoopbackReceiver(uint16_t* port) {
  const int receiver = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(receiver);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return receiver;
}

// A listener on a loopback address, as the server's own: every client connected to it
// shares its local address and port.
inline int listenOn(const char* local) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, local, &address.sin_addr);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener, 8) != 0) {
    close(listener);
    return -1;
  }
  return listener;
}

// One connection to the listener: the accepted end with its peer, and the connecting end.
struct LoopbackPair {
  int accepted = -1;
  int connecting = -1;
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof(sockaddr_storage);
};

inline LoopbackPair connectTo(int listener) {
  LoopbackPair pair;
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return pair;
  }
  pair.connecting = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(pair.connecting, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    pair.accepted = accept(listener, reinterpret_cast<sockaddr*>(&pair.peer), &pair.peerLength);
  }
  return pair;
}

// The table's first slot and poll entry, which stand for the listener.
inline bool addListenerSlot(SessionCore& server) {
  ExclusiveHold hold(server.clients);
  if (server.clients.clientSlots.appendZeroed() == nullptr) {
    return false;
  }
  PollEntry* entry = server.clients.sockets.appendZeroed();
  if (entry == nullptr) {
    return false;
  }
  entry->socket = InvalidPollHandle;
  return true;
}

// Puts the accepted end into the table; `index` is given the new slot's index, the result is
// the table's.
inline uint32_t addToTable(SessionCore& server, const LoopbackPair& pair, uint32_t* index) {
  ExclusiveHold hold(server.clients);
  *index = server.clients.clientSlots.count();
  return server.clients.addClient(pair.accepted, pair.peer, pair.peerLength);
}

// What the multicast thread has when its passes begin: the group socket and a buffer of the
// packet size.
inline bool openGroupSending(SessionCore& server, uint32_t packetSize) {
  MulticasterPeer multicast(server.multicast);
  if (!multicast.openGroupSocket()) {
    return false;
  }
  multicast.activePacketSize = packetSize;
  multicast.packetBuffer = static_cast<uint8_t*>(allocate(packetSize));
  return multicast.packetBuffer != nullptr;
}

// Closes the group socket, releases the packet buffer and the batch, and empties the client
// table.
inline void closeGroupSending(SessionCore& server) {
  MulticasterPeer multicast(server.multicast);
  if (multicast.multicastSocket != InvalidSocket) {
    closeSocket(multicast.multicastSocket);
    multicast.multicastSocket = InvalidSocket;
  }
  release(multicast.packetBuffer);
  multicast.packetBuffer = nullptr;
  multicast.dataBatch.release();
  ExclusiveHold hold(server.clients);
  server.clients.freeArrays();
}

// Hands the client's message to the session logic, as the session thread does; the result
// is the inbox's, and nothing is handled when the message could not be placed.
inline int deliver(SessionCore& server, ClientSlot& slot, const Bytes& message) {
  const int appended = slot.inbox->append(message.data(), static_cast<uint32_t>(message.size()));
  if (appended == 1) {
    server.dispatchMessages();
  }
  return appended;
}

// Everything in the client's outbox, which is left empty.
inline Bytes takeOutbox(ClientSlot& slot) {
  LockedBuffer& outbox = *slot.outbox;
  CriticalSectionHold hold(outbox.criticalSection);
  Bytes bytes(outbox.storage(), outbox.storage() + outbox.length());
  outbox.consumeFront(outbox.length());
  return bytes;
}

inline Bytes recastRequest(uint64_t position) {
  uint8_t message[10];
  return {message, message + buildRecastRequest(message, position)};
}

// Offsets at and past this fail like a bad sector (EIO), after the bytes before it arrived.
inline uint64_t failingOffset = UINT64_MAX;

// An image file set's positioned read that fails from failingOffset on.
inline bool readFailingAt(FileHandle handle, uint64_t offset, void* buffer, uint32_t count,
                          uint32_t* bytesRead) {
  if (offset + count <= failingOffset) {
    return readFileAt(handle, offset, buffer, count, bytesRead);
  }
  const uint32_t before = offset < failingOffset ? static_cast<uint32_t>(failingOffset - offset) : 0;
  readFileAt(handle, offset, buffer, before, bytesRead);
  errno = EIO;
  return false;
}

// Receives the log while installed; the lines are kept.
class LogRecorder {
 public:
  void install() { installLogSink(&LogRecorder::sink, this); }
  static void uninstall() { installLogSink(nullptr, nullptr); }

  // Some line ends with `line`.
  bool logged(const std::u16string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::u16string& each : lines_) {
      if (each.size() >= line.size() && each.compare(each.size() - line.size(), line.size(), line) == 0) {
        return true;
      }
    }
    return false;
  }

 private:
  static void sink(void* context, char16_t* line) {
    auto* recorder = static_cast<LogRecorder*>(context);
    {
      std::lock_guard<std::mutex> lock(recorder->mutex_);
      recorder->lines_.emplace_back(line);
    }
    release(line);
  }

  std::mutex mutex_;
  std::vector<std::u16string> lines_;
};

// Whether the condition holds, checked every 2 ms for at most `boundMs`.
inline bool waitFor(const std::function<bool()>& condition, uint32_t boundMs) {
  for (uint32_t waited = 0; waited < boundMs && !condition(); waited += 2) {
    sleepMilliseconds(2);
  }
  return condition();
}

}  // namespace test_support
}  // namespace brantis

#endif  // BRANTIS_TESTS_MULTICAST_MULTICAST_TEST_SUPPORT_H
