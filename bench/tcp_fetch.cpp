// The control connection's data path, timed end to end: a real server core on loopback and one
// client that fetches the image over TCP as the receiver fetches its holes (32755-byte data
// requests, eight in flight), then asks for single replies one at a time. Prints the fetch
// rate in MB/s and the reply latencies (median and p99) for a 32 KiB and a small reply.
//
//   build/bench/bench/tcp_fetch [--image-mib N] [--rounds N] [--requests N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/memory.h"
#include "protocol/byte_order.h"
#include "protocol/control_messages.h"
#include "protocol/md5.h"
#include "server/log.h"
#include "session/session_core.h"

namespace {

using namespace brantis;
using Clock = std::chrono::steady_clock;

// Bounds each wait for more bytes, not the whole reply: the time starts again after every piece
// received.
constexpr int ReceiveBoundMs = 20000;
// With 5 ms of sleep between looks, the server gets about 10 seconds to publish its port.
constexpr uint32_t StartLooks = 2000;
constexpr uint32_t RequestsInFlight = 8;
constexpr uint32_t SmallReply = 8000;
constexpr const char* Password = "bench";

// A server core with nobody to notify, so both hooks are empty. The stops belong in this
// destructor: once it ends, the overrides are gone, and a hook called during the stop must still
// find them.
class BenchServer : public SessionCore {
 public:
  ~BenchServer() override {
    stopMulticast();
    stopSession();
  }
  void onStateChange(int32_t) override {}
  void onMulticastDone() override {}
};

// Copies the terminator too. Null when memory runs out.
char* copyText(const char* text) {
  const size_t length = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(allocate(length));
  if (copy != nullptr) {
    std::memcpy(copy, text, length);
  }
  return copy;
}

// The client's end of one control connection, blocking, with bounded waits.
class Connection {
 public:
  // A failure shows only through connected(), so ask that before any other call.
  explicit Connection(uint32_t port) {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ =
        socket_ >= 0 && connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~Connection() {
    if (socket_ >= 0) {
      close(socket_);
    }
  }
  // A copy would close the same descriptor a second time.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return connected_; }

  // The digest covers the password, then this end's port and address as the socket gives them, in
  // network byte order. It is therefore tied to this connection: another local port gives another
  // digest. The order of the three updates is part of the result. The second of the two reply
  // bytes carries the verdict.
  bool authenticate() {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length);
    Md5 md5;
    md5.update(Password, std::strlen(Password));
    md5.update(&local.sin_port, 2);
    md5.update(&local.sin_addr, 4);
    uint8_t digest[Md5DigestSize];
    md5.finish(digest);
    uint8_t message[MaxClientMessage];
    uint8_t reply[2] = {};
    return sendAll(message, buildAuthenticate(message, digest, OperationRestore, "tcp fetch bench")) &&
           receiveExact(reply, 2) && reply[1] == StatusAccepted;
  }

  // The count travels in 16 bits, so it must stay below 65536. This only sends; the reply is
  // collected by takeReply, which allows several requests to be under way.
  bool request(uint64_t position, uint32_t count) {
    uint8_t message[12];
    return sendAll(message, buildDataRequest(message, position, static_cast<uint16_t>(count)));
  }

  // One data reply of `count` bytes at `position`; false on anything else.
  bool takeReply(uint64_t position, uint32_t count, std::vector<uint8_t>& buffer) {
    // The expected size is read before the header is looked at, so a shorter reply runs into the
    // receive bound instead of being noticed at once. The length in the header counts the header
    // itself.
    buffer.resize(DataReplyHeader + count);
    if (!receiveExact(buffer.data(), DataReplyHeader + count)) {
      return false;
    }
    uint32_t length = 0;
    uint8_t type = 0;
    readServerHeader(buffer.data(), &length, &type);
    return type == MsgData && length == DataReplyHeader + count && readLe64(buffer.data() + 4) == position;
  }

 private:
  bool sendAll(const uint8_t* bytes, uint32_t length) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a SIGPIPE
    // that would end the program. A partial send counts as a failure.
    return send(socket_, bytes, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
  }

  bool receiveExact(uint8_t* bytes, uint32_t length) {
    // TCP may deliver a reply in pieces of any size, so this goes on until all of it is there. A
    // recv of 0 means the peer has closed.
    for (uint32_t have = 0; have < length;) {
      pollfd entry{socket_, POLLIN, 0};
      if (poll(&entry, 1, ReceiveBoundMs) <= 0) {
        return false;
      }
      const ssize_t got = recv(socket_, bytes + have, length - have, 0);
      if (got <= 0) {
        return false;
      }
      have += static_cast<uint32_t>(got);
    }
    return true;
  }

  int socket_ = -1;
  bool connected_ = false;
};

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The whole image in MaxDataRequest pieces, RequestsInFlight requests ahead of their replies;
// MB/s (10^6 bytes), or a negative value when a reply went wrong.
double fetchRate(Connection& connection, uint64_t imageBytes) {
  std::vector<uint8_t> buffer;
  uint64_t asked = 0;
  uint64_t taken = 0;
  const Clock::time_point start = Clock::now();
  while (taken < imageBytes) {
    // Fills the window, then one reply is taken and one more request fits. With requests of 32755
    // bytes, 262040 bytes can be outstanding. A 64 MiB image takes 2049 requests, the last one for
    // 26624 bytes.
    while (asked < imageBytes && asked - taken < RequestsInFlight * static_cast<uint64_t>(MaxDataRequest)) {
      const uint64_t left = imageBytes - asked;
      const auto count = static_cast<uint32_t>(left < MaxDataRequest ? left : MaxDataRequest);
      if (!connection.request(asked, count)) {
        return -1;
      }
      asked += count;
    }
    // Cut in the same steps as the requests, so each reply is checked against the request it
    // answers. Replies must come in the order asked.
    const uint64_t left = imageBytes - taken;
    const auto count = static_cast<uint32_t>(left < MaxDataRequest ? left : MaxDataRequest);
    if (!connection.takeReply(taken, count, buffer)) {
      return -1;
    }
    taken += count;
  }
  return static_cast<double>(imageBytes) / secondsSince(start) / 1e6;
}

// Microseconds from each request to its whole reply, one request at a time, sorted.
std::vector<double> replyLatencies(Connection& connection, uint32_t count, uint32_t requests,
                                   uint64_t imageBytes) {
  std::vector<uint8_t> buffer;
  std::vector<double> latencies;
  for (uint32_t i = 0; i < requests; ++i) {
    // Spreads the requests over the image. The modulus keeps the whole reply inside it and needs
    // an image larger than count. For 64 MiB and 32755 bytes, the positions start 0, 32436224,
    // 64872448, and the next wraps to 30232563.
    const uint64_t position = (static_cast<uint64_t>(i) * 7919 * 4096) % (imageBytes - count);
    const Clock::time_point start = Clock::now();
    if (!connection.request(position, count) || !connection.takeReply(position, count, buffer)) {
      // An empty result stands for failure; main turns away a request count of 0, so it cannot
      // mean anything else.
      return {};
    }
    latencies.push_back(secondsSince(start) * 1e6);
  }
  std::sort(latencies.begin(), latencies.end());
  return latencies;
}

double quantile(const std::vector<double>& sorted, double q) {
  // Rounds the rank down: of 200 values, the median is at index 99 and p99 at index 197. The list
  // must be sorted and not empty, since size() - 1 would wrap around.
  return sorted[static_cast<size_t>(q * static_cast<double>(sorted.size() - 1))];
}

bool writeImage(const std::string& path, uint64_t bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    return false;
  }
  std::vector<uint8_t> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) {
    // 131 is odd, so the pattern runs through all 256 byte values before it repeats.
    block[i] = static_cast<uint8_t>(i * 131);
  }
  bool written = true;
  // Writes whole MiB blocks, so bytes must be a multiple of that for an exact size.
  for (uint64_t done = 0; done < bytes && written; done += block.size()) {
    written = std::fwrite(block.data(), 1, block.size(), file) == block.size();
  }
  // fclose comes first so that the file is closed after a failed write too. It also flushes, so
  // its result counts.
  return std::fclose(file) == 0 && written;
}

uint32_t argumentAfter(int argc, char** argv, const char* name, uint32_t fallback) {
  // Stops one short of the end, because a name needs a value behind it. Text that is no number
  // reads as 0, which main refuses.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) {
      return static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    }
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t imageMib = argumentAfter(argc, argv, "--image-mib", 64);
  const uint32_t rounds = argumentAfter(argc, argv, "--rounds", 5);
  const uint32_t requests = argumentAfter(argc, argv, "--requests", 200);
  if (imageMib == 0 || rounds == 0 || requests == 0) {
    std::fprintf(stderr, "usage: %s [--image-mib N] [--rounds N] [--requests N] (each above 0)\n", argv[0]);
    return 2;
  }
  // A writable array, because mkdtemp puts the chosen name in place of the X characters.
  char folder[] = "/tmp/brantis-tcp-fetch-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string image = std::string(folder) + "/disk.zev";
  const uint64_t imageBytes = static_cast<uint64_t>(imageMib) << 20;
  // Stays a failure until the results have been printed.
  int status = 1;
  if (writeImage(image, imageBytes)) {
    BenchServer server;
    server.sessionName = copyText("bench");
    server.password = copyText(Password);
    server.multicastAddressText = copyText("127.0.0.1");
    server.resolverPort = 0;
    // Widens byte by byte, which is correct only because this path is plain ASCII.
    const std::u16string name(image.begin(), image.end());
    {
      // The braces end this access before the server is started.
      const ImageFileSet::Access files(server.files);
      files->setFileName(name.c_str());
    }
    server.executeCommand(StartServer);
    // The port reads 0 until the server has one. If it never does, the connection fails and is
    // reported below.
    for (uint32_t look = 0; look < StartLooks && server.tcpPort.load() == 0; ++look) {
      sleepMilliseconds(5);
    }
    // Declared after the server, so it is closed before the server is destroyed.
    Connection connection(server.tcpPort.load());
    if (!connection.connected() || !connection.authenticate()) {
      std::fprintf(stderr, "no authenticated connection to the server\n");
    } else {
      std::vector<double> rates;
      for (uint32_t round = 0; round < rounds; ++round) {
        rates.push_back(fetchRate(connection, imageBytes));
      }
      // Sorting brings a failed round's negative rate to the front, so one look at the first
      // element covers all rounds.
      std::sort(rates.begin(), rates.end());
      const std::vector<double> large = replyLatencies(connection, MaxDataRequest, requests, imageBytes);
      const std::vector<double> small = replyLatencies(connection, SmallReply, requests, imageBytes);
      if (rates.front() < 0 || large.empty() || small.empty()) {
        std::fprintf(stderr, "a reply was missing or wrong\n");
      } else {
        std::printf(
            "hole fetch, %u-byte requests, %u in flight, %u MiB: %.1f MB/s (median of %u; %.1f to %.1f)\n",
            MaxDataRequest, RequestsInFlight, imageMib, rates[rates.size() / 2], rounds, rates.front(),
            rates.back());
        std::printf("%u-byte reply, one at a time: median %.0f us, p99 %.0f us (%u requests)\n",
                    MaxDataRequest, quantile(large, 0.5), quantile(large, 0.99), requests);
        std::printf("%u-byte reply, one at a time: median %.0f us, p99 %.0f us (%u requests)\n", SmallReply,
                    quantile(small, 0.5), quantile(small, 0.99), requests);
        status = 0;
      }
    }
    server.executeCommand(StopServer);
  }
  std::remove(image.c_str());
  // rmdir removes only an empty folder, so the image has to go first.
  rmdir(folder);
  return status;
}
