// The multicast thread's hot path: one data datagram read from the image, checked, stamped
// and sent to a unicast group on 127.0.0.1 (no receiver drains it; the kernel drops what
// does not fit), and the receiver's classification of a datagram. No pacing delay, so the
// figure is the cost of the path itself. The send is measured with the multicast thread's
// read-ahead window and without it (one read per datagram).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/memory.h"
#include "protocol/datagrams.h"
#include "protocol/result.h"
#include "server/client_events.h"
#include "session/session_core.h"
#include "tests/multicast/multicaster_peer.h"

namespace brantis {
namespace {

constexpr uint64_t ImageBytes = 16u << 20;

class BenchServer : public SessionCore {
 public:
  ~BenchServer() override { stopMulticast(); }
  void onStateChange(int32_t) override {}
  void onMulticastDone() override {}
};

// A server as the multicast thread has it during a pass over a whole image, with one client
// connected over loopback so that the datagrams have a local address to go out through.
class SendingBench {
 public:
  SendingBench(uint32_t packetSize, bool readAhead) {
    char pattern[] = "/tmp/brantis-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      return;
    }
    folder_ = pattern;
    path_ = folder_ + "/image.img";
    FILE* file = std::fopen(path_.c_str(), "wb");
    if (file == nullptr) {
      return;
    }
    std::vector<uint8_t> chunk(1 << 16);
    for (size_t i = 0; i < chunk.size(); ++i) {
      chunk[i] = static_cast<uint8_t>(i * 131);
    }
    for (uint64_t written = 0; written < ImageBytes; written += chunk.size()) {
      std::fwrite(chunk.data(), 1, chunk.size(), file);
    }
    std::fclose(file);

    receiver_ = socket(AF_INET, SOCK_DGRAM, 0);
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bind(receiver_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    getsockname(receiver_, reinterpret_cast<sockaddr*>(&address), &length);
    server_.multicastPort = ntohs(address.sin_port);
    auto* group = static_cast<char*>(allocate(10));
    if (group == nullptr) {
      return;
    }
    std::memcpy(group, "127.0.0.1", 10);
    server_.multicastAddressText = group;

    address.sin_port = 0;
    length = sizeof(address);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(listener_, 1);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    connecting_ = socket(AF_INET, SOCK_STREAM, 0);
    connect(connecting_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof(peer);
    const int accepted = accept(listener_, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    {
      ExclusiveHold hold(server_.clients);
      PollEntry* entry = server_.clients.sockets.appendZeroed();
      if (server_.clients.clientSlots.appendZeroed() == nullptr || entry == nullptr) {
        return;
      }
      entry->socket = InvalidPollHandle;
      if (server_.clients.addClient(accepted, peer, peerLength) != 0) {
        return;
      }
    }
    const std::u16string name(path_.begin(), path_.end());
    {
      const ImageFileSet::Access image(server_.files);
      // Watched, as the multicast thread holds the set: each read looks at what the watch saw.
      if (image->setFileName(name.c_str()) != Result::Success || !image->watchForChanges() ||
          image->seekTo(0) != Result::Success) {
        return;
      }
      if (readAhead && !image->reserveReadAhead(ImageFileSet::ReadAheadBytes)) {
        return;
      }
    }
    multicast_.activePacketSize = packetSize;
    multicast_.packetBuffer = static_cast<uint8_t*>(allocate(packetSize));
    ready_ = multicast_.packetBuffer != nullptr && multicast_.openGroupSocket();
    restart();
  }

  ~SendingBench() {
    closeSocket(multicast_.multicastSocket);
    release(multicast_.packetBuffer);
    multicast_.packetBuffer = nullptr;
    {
      ExclusiveHold hold(server_.clients);
      server_.clients.freeArrays();
    }
    close(connecting_);
    close(listener_);
    close(receiver_);
    std::remove(path_.c_str());
    std::remove(folder_.c_str());
  }

  bool ready() const { return ready_; }

  // One datagram of the pass; at the end of the image the pass starts again.
  uint32_t sendOne() {
    uint32_t sent = 0;
    const Result result = multicast_.sendDataDatagram(&sent);
    multicast_.sendPosition.fetch_add(sent, std::memory_order_relaxed);
    const uint64_t left = multicast_.rangeRemaining.load(std::memory_order_relaxed) - sent;
    multicast_.rangeRemaining.store(left, std::memory_order_relaxed);
    if (result != Result::Complete || left == 0) {
      restart();
    }
    return sent;
  }

 private:
  void restart() {
    multicast_.rangeStart = 0;
    multicast_.sendPosition = 0;
    multicast_.rangeRemaining = ImageBytes;
    multicast_.rangeEnd = ImageBytes;
    const ImageFileSet::Access image(server_.files);
    image->moveTo(0);
  }

  BenchServer server_;
  // The multicast thread's own state and its send, which the bench drives one datagram at a time.
  MulticasterPeer multicast_{server_.multicast};
  std::string folder_;
  std::string path_;
  int receiver_ = -1;
  int listener_ = -1;
  int connecting_ = -1;
  bool ready_ = false;
};

void SendDataDatagram(benchmark::State& state) {
  SendingBench bench(static_cast<uint32_t>(state.range(0)), state.range(1) != 0);
  if (!bench.ready()) {
    state.SkipWithError("could not set up the image and the group socket");
    return;
  }
  uint64_t bytes = 0;
  for (auto _ : state) {
    bytes += bench.sendOne();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(SendDataDatagram)
    ->ArgsProduct({{DefaultPacketSize, 8972}, {0, 1}})
    ->ArgNames({"packet", "readahead"});

void ParseDataDatagram(benchmark::State& state) {
  std::vector<uint8_t> datagram(DefaultPacketSize, 0x5A);
  writeDataHeader(datagram.data(), 123456789);
  for (auto _ : state) {
    ParsedDatagram parsed;
    benchmark::DoNotOptimize(parseDatagram(datagram.data(), datagram.size(), &parsed));
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(ParseDataDatagram);

}  // namespace
}  // namespace brantis

BENCHMARK_MAIN();
