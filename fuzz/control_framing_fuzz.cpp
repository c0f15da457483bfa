// Fuzz target: any byte stream from a client on the server's control connection. The stream
// is cut into messages by their length byte as the transport does, placed in the inbox of a
// client slot, and handled by the session logic; every reply must be a well-framed message.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "platform/memory.h"
#include "protocol/control_messages.h"
#include "server/client_events.h"
#include "session/session_core.h"

using namespace brantis;

namespace {

class QuietServer : public SessionCore {
 public:
  void onStateChange(int32_t) override {}
  void onMulticastDone() override {}
};

char* newText(const char* text) {
  const size_t length = std::strlen(text);
  auto* copy = static_cast<char*>(allocate(length + 1));
  if (copy != nullptr) {
    std::memcpy(copy, text, length + 1);
  }
  return copy;
}

// A small two-file image in a temporary folder, made once and removed at exit.
constexpr uint64_t ImageFileSize = 3000;
std::string imageFolder;

void removeImage() {
  if (!imageFolder.empty()) {
    std::remove((imageFolder + "/disk.zev").c_str());
    std::remove((imageFolder + "/disk.1").c_str());
    rmdir(imageFolder.c_str());
  }
}

bool writeImageFile(const std::string& path, uint64_t first) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    return false;
  }
  for (uint64_t p = first; p < first + ImageFileSize; ++p) {
    std::fputc(static_cast<int>((p * 131 + p / 251) & 0xFF), file);
  }
  return std::fclose(file) == 0;
}

const std::u16string& imagePath() {
  static std::u16string path;
  if (path.empty()) {
    char pattern[] = "/tmp/fuzz-image-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      std::abort();
    }
    imageFolder = pattern;
    std::atexit(removeImage);
    if (!writeImageFile(imageFolder + "/disk.zev", 0) ||
        !writeImageFile(imageFolder + "/disk.1", ImageFileSize)) {
      std::abort();
    }
    const std::string name = imageFolder + "/disk.zev";
    path.assign(name.begin(), name.end());
  }
  return path;
}

sockaddr_storage peerAddress() {
  sockaddr_storage storage{};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(50000);
  inet_pton(AF_INET, "192.168.0.20", &address.sin_addr);
  std::memcpy(&storage, &address, sizeof(address));
  return storage;
}

// Takes everything the slot's outbox holds and checks that it is a sequence of whole server
// messages.
void checkReplies(ClientSlot& slot) {
  LockedBuffer& outbox = *slot.outbox;
  CriticalSectionHold hold(outbox.criticalSection);
  const uint8_t* bytes = outbox.storage();
  const uint32_t total = outbox.length();
  uint32_t at = 0;
  for (uint32_t round = 0; round < total && at < total; ++round) {
    const uint32_t header = serverHeaderSize(bytes[at]);
    check(total - at >= header);
    uint32_t length = 0;
    uint8_t type = 0;
    readServerHeader(bytes + at, &length, &type);
    check(length >= header && length <= total - at);
    at += length;
  }
  check(at == total);
  outbox.consumeFront(total);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) {
    return 0;
  }
  const std::u16string& image = imagePath();
  // Byte 0: bit 0 lets the client start authenticated, bit 1 opens the image, bit 2 sets
  // the recast state as if a multicast had asked for recasts.
  const uint8_t setup = data[0];

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
    return 0;
  }
  {
    QuietServer server;
    server.sessionName = newText("Lab-Images");
    server.multicastAddressText = newText("239.198.10.10");
    server.password = newText("abc");
    server.multicastPort = 5000;
    if ((setup & 2) != 0) {
      const ImageFileSet::Access files(server.files);
      files->setFileName(image.c_str());
    }
    {
      ExclusiveHold hold(server.clients);
      check(server.clients.clientSlots.appendZeroed() != nullptr);
      PollEntry* listener = server.clients.sockets.appendZeroed();
      check(listener != nullptr);
      listener->socket = InvalidPollHandle;
      const sockaddr_storage peer = peerAddress();
      check(server.clients.addClient(pair[0], peer, sizeof(sockaddr_storage)) == 0);
    }
    ClientSlot& slot = server.clients.clientSlots[1];
    if ((setup & 1) != 0) {
      slot.authenticated = true;
    }
    if ((setup & 4) != 0) {
      setFlags(slot, RecastRequested);
    }

    // The transport's framing: a length byte of 1 to 64 and that many bytes; anything else
    // loses the framing and the rest of the stream.
    const uint8_t* stream = data + 1;
    const size_t held = size - 1;
    size_t taken = 0;
    while (taken < held) {
      const uint8_t length = stream[taken];
      if (length == 0 || length > AssemblyCapacity || held - taken < length) {
        break;
      }
      slot.inbox->append(stream + taken, length);
      taken += length;
      // Handle as the messages come, now and then, as the session thread would.
      if ((stream[taken - 1] & 7) == 0) {
        server.dispatchMessages();
        checkReplies(slot);
      }
    }
    for (size_t round = 0; round <= held / 32 + 2; ++round) {
      server.dispatchMessages();
      checkReplies(slot);
      if (server.wait(0) == 0) {
        break;
      }
    }
    {
      CriticalSectionHold hold(slot.inbox->criticalSection);
      check(slot.inbox->length() == 0);
    }

    server.stopMulticast();
    {
      const ImageFileSet::Access files(server.files);
      files->closeFile();
    }
    {
      ExclusiveHold hold(server.clients);
      server.clients.freeArrays();
    }
  }
  close(pair[0]);
  close(pair[1]);
  return 0;
}
