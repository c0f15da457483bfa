// The bare receiver of the ceiling measurement, and a passive tap on any group traffic: joins a
// multicast group, drains it with recvmmsg and counts the datagrams of at least --min-size
// bytes with their kernel arrival times, until the sender's end datagram, an idle spell or the
// time limit. It prints the count, the payload bytes, the first-to-last time, the socket's
// drop count and the spread of the inter-arrival times.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/ceiling_wire.h"

namespace brantis::ceiling {
namespace {

constexpr uint32_t MaxBatch = 1024;  // the kernel's cap on one recvmmsg call
// Room for any IPv4 UDP datagram, so that none is cut short.
constexpr size_t SlotBytes = 65536;
// The receive time-out that bounds every wait, so that the idle and time limits are seen.
constexpr int64_t PollNanoseconds = 100 * 1000000ll;
// Arrival times reserved up front: 128 MiB of address space, touched only as it fills.
constexpr size_t ReservedArrivals = size_t{1} << 24;

struct Options {
  Endpoint endpoint;
  uint32_t buffer = 4194304;
  uint32_t batch = 64;
  uint32_t minSize = 0;
  uint64_t idleMs = 2000;
  uint64_t limitS = 600;
  bool endMarker = true;
  const char* readyFile = nullptr;
};

int usage() {
  std::fprintf(stderr,
               "usage: ceiling_receiver --group ADDR --port P --interface LOCALADDR [--buffer 4194304]\n"
               "                        [--batch 64] [--min-size 0] [--idle-ms 2000] [--limit-s 600]\n"
               "                        [--no-end-marker] [--ready-file PATH]\n");
  return 2;
}

bool readOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const char* name = argv[i];
    if (std::strcmp(name, "--no-end-marker") == 0) {
      options->endMarker = false;
      continue;
    }
    const char* value = i + 1 < argc ? argv[++i] : nullptr;
    if (value == nullptr) {
      return false;
    }
    const int endpoint = readEndpointOption(name, value, &options->endpoint);
    if (endpoint != 0) {
      if (endpoint < 0) {
        return false;
      }
      continue;
    }
    uint64_t number = 0;
    if (std::strcmp(name, "--buffer") == 0) {
      if (!readNumber(value, 1, INT32_MAX / 2, &number)) {
        return false;
      }
      options->buffer = static_cast<uint32_t>(number);
    } else if (std::strcmp(name, "--batch") == 0) {
      if (!readNumber(value, 1, MaxBatch, &number)) {
        return false;
      }
      options->batch = static_cast<uint32_t>(number);
    } else if (std::strcmp(name, "--min-size") == 0) {
      if (!readNumber(value, 0, MaxDatagramBytes, &number)) {
        return false;
      }
      options->minSize = static_cast<uint32_t>(number);
    } else if (std::strcmp(name, "--idle-ms") == 0) {
      if (!readNumber(value, 1, 86400000, &options->idleMs)) {
        return false;
      }
    } else if (std::strcmp(name, "--limit-s") == 0) {
      if (!readNumber(value, 1, 86400 * 365, &options->limitS)) {
        return false;
      }
    } else if (std::strcmp(name, "--ready-file") == 0) {
      if (*value == '\0') {
        return false;
      }
      options->readyFile = value;
    } else {
      return false;
    }
  }
  return options->endpoint.complete();
}

void failed(const char* step) {
  std::fprintf(stderr, "ceiling_receiver: %s: %s\n", step, std::strerror(errno));
}

bool setInt(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof(value)) == 0;
}

// The buffer, time stamps and drop counter are set before the join, so that the first
// datagram already finds them.
int openSocket(const Options& options) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    failed("socket");
    return -1;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = options.endpoint.group;
  local.sin_port = htons(options.endpoint.port);
  const auto buffer = static_cast<int>(options.buffer);
  timeval timeout{0, static_cast<suseconds_t>(PollNanoseconds / 1000)};
  ip_mreq join{};
  join.imr_multiaddr = options.endpoint.group;
  join.imr_interface = options.endpoint.interface;
  // Without CAP_NET_ADMIN the buffer is capped at net.core.rmem_max (noted below).
  const bool forced = geteuid() == 0 && setInt(fd, SOL_SOCKET, SO_RCVBUFFORCE, buffer);
  if (!setInt(fd, SOL_SOCKET, SO_REUSEADDR, 1)) {
    failed("SO_REUSEADDR");
  } else if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    failed("bind");
  } else if (!setInt(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0)) {
    failed("IP_MULTICAST_ALL");
  } else if (!forced && !setInt(fd, SOL_SOCKET, SO_RCVBUF, buffer)) {
    failed("SO_RCVBUF");
  } else if (!setInt(fd, SOL_SOCKET, SO_TIMESTAMPNS, 1)) {
    failed("SO_TIMESTAMPNS");
  } else if (!setInt(fd, SOL_SOCKET, SO_RXQ_OVFL, 1)) {
    failed("SO_RXQ_OVFL");
  } else if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0) {
    failed("SO_RCVTIMEO");
  } else if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join)) != 0) {
    failed("IP_ADD_MEMBERSHIP");
  } else {
    int granted = 0;
    socklen_t length = sizeof(granted);
    // The kernel reports twice the size asked for (its bookkeeping share included).
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) == 0 && granted / 2 < buffer) {
      std::fprintf(stderr, "ceiling_receiver: receive buffer %d bytes, not the %d asked for\n", granted / 2,
                   buffer);
    }
    return fd;
  }
  close(fd);
  return -1;
}

bool writeReadyFile(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || close(fd) != 0) {
    failed("ready file");
    return false;
  }
  return true;
}

// What a receive ends on.
enum class Ending { EndDatagram, Idle, Limit };

class Receiver {
 public:
  Receiver(const Options& options, int fd)
      : options_(options),
        fd_(fd),
        slots_(static_cast<size_t>(options.batch) * SlotBytes),
        controls_(options.batch),
        parts_(options.batch),
        messages_(options.batch) {
    arrivals_.reserve(ReservedArrivals);
    for (uint32_t i = 0; i < options.batch; ++i) {
      parts_[i] = iovec{&slots_[i * SlotBytes], SlotBytes};
      msghdr& message = messages_[i].msg_hdr;
      message = msghdr{};
      message.msg_iov = &parts_[i];
      message.msg_iovlen = 1;
      message.msg_control = controls_[i].bytes;
    }
  }

  // Receives until one of the endings; false on a socket failure (reported). The idle spell
  // counts from the last datagram counted, so that traffic below --min-size (another
  // program's small control datagrams on the group) does not hold a tap open.
  bool receive(Ending* ending) {
    const int64_t start = monotonicNanoseconds();
    const auto idle = static_cast<int64_t>(options_.idleMs) * 1000000;
    const auto limit = static_cast<int64_t>(options_.limitS) * 1000000000;
    int64_t lastCounted = 0;
    for (;;) {
      for (mmsghdr& message : messages_) {
        message.msg_hdr.msg_controllen = sizeof(Control::bytes);
      }
      const int received = recvmmsg(fd_, messages_.data(), options_.batch, MSG_WAITFORONE, nullptr);
      const int64_t now = monotonicNanoseconds();
      if (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        failed("recvmmsg");
        return false;
      }
      const uint64_t countedBefore = datagrams_;
      for (int i = 0; i < received; ++i) {
        if (take(messages_[i])) {
          *ending = Ending::EndDatagram;
          return true;
        }
      }
      if (datagrams_ != countedBefore) {
        lastCounted = now;
      }
      if (datagrams_ != 0 && now - lastCounted >= idle) {
        *ending = Ending::Idle;
        return true;
      }
      if (now - start >= limit) {
        *ending = Ending::Limit;
        return true;
      }
    }
  }

  // The datagrams may have reached the socket over different paths: the times are put in
  // order before the first-to-last time and the gaps are taken from them.
  void print() {
    std::sort(arrivals_.begin(), arrivals_.end());
    const int64_t span = arrivals_.size() < 2 ? 0 : arrivals_.back() - arrivals_.front();
    std::printf("received %llu %llu %.6f %llu\n", static_cast<unsigned long long>(datagrams_),
                static_cast<unsigned long long>(payloadBytes_), static_cast<double>(span) / 1e9,
                static_cast<unsigned long long>(drops_));
    printGaps();
  }

 private:
  struct Control {
    alignas(cmsghdr) uint8_t bytes[CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(uint32_t))];
  };

  // Books one datagram; true when it is the end datagram that ends the receive.
  bool take(const mmsghdr& message) {
    const msghdr& header = message.msg_hdr;
    const auto* bytes = static_cast<const uint8_t*>(header.msg_iov->iov_base);
    const uint32_t length = message.msg_len;
    int64_t arrival = -1;
    for (cmsghdr* control = CMSG_FIRSTHDR(&header); control != nullptr;
         control = CMSG_NXTHDR(const_cast<msghdr*>(&header), control)) {
      if (control->cmsg_level != SOL_SOCKET) {
        continue;
      }
      if (control->cmsg_type == SCM_TIMESTAMPNS) {
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(control), sizeof(stamp));
        arrival = nanoseconds(stamp);
      } else if (control->cmsg_type == SO_RXQ_OVFL) {
        uint32_t drops = 0;
        std::memcpy(&drops, CMSG_DATA(control), sizeof(drops));
        drops_ = drops;
      }
    }
    if (isEndDatagram(bytes, length)) {
      return options_.endMarker;
    }
    if (length < options_.minSize) {
      return false;
    }
    if (arrival < 0) {
      // No stamp came with it (its control data was cut short): the time of reading it.
      timespec now{};
      clock_gettime(CLOCK_REALTIME, &now);
      arrival = nanoseconds(now);
    }
    ++datagrams_;
    payloadBytes_ += length > SequenceBytes ? length - SequenceBytes : 0;
    arrivals_.push_back(arrival);
    return false;
  }

  // Replaces the (sorted) arrival times by the gaps between them.
  void printGaps() {
    const size_t count = arrivals_.size() < 2 ? 0 : arrivals_.size() - 1;
    if (count == 0) {
      std::printf("gaps 0 0 0 0\n");
      return;
    }
    const double mean =
        static_cast<double>(arrivals_.back() - arrivals_.front()) / static_cast<double>(count);
    for (size_t i = 0; i < count; ++i) {
      arrivals_[i] = arrivals_[i + 1] - arrivals_[i];
    }
    arrivals_.pop_back();
    std::sort(arrivals_.begin(), arrivals_.end());
    const double median =
        count % 2 == 1
            ? static_cast<double>(arrivals_[count / 2])
            : (static_cast<double>(arrivals_[count / 2 - 1]) + static_cast<double>(arrivals_[count / 2])) / 2;
    // Nearest rank: the smallest gap that at least 99 % of the gaps do not exceed.
    const int64_t p99 = arrivals_[(99 * count + 99) / 100 - 1];
    std::printf("gaps %.3f %.3f %.3f %.3f\n", mean / 1e3, median / 1e3,
                static_cast<double>(arrivals_[0]) / 1e3, static_cast<double>(p99) / 1e3);
  }

  const Options& options_;
  const int fd_;
  std::vector<uint8_t> slots_;
  std::vector<Control> controls_;
  std::vector<iovec> parts_;
  std::vector<mmsghdr> messages_;
  std::vector<int64_t> arrivals_;
  uint64_t datagrams_ = 0;
  uint64_t payloadBytes_ = 0;
  uint64_t drops_ = 0;
};

int run(int argc, char** argv) {
  Options options;
  if (!readOptions(argc, argv, &options)) {
    return usage();
  }
  const int fd = openSocket(options);
  if (fd < 0) {
    return 1;
  }
  Receiver receiver(options, fd);
  if (options.readyFile != nullptr && !writeReadyFile(options.readyFile)) {
    close(fd);
    return 1;
  }
  Ending ending = Ending::Idle;
  const bool received = receiver.receive(&ending);
  close(fd);
  if (!received) {
    return 1;
  }
  receiver.print();
  return ending == Ending::Limit ? 3 : 0;
}

}  // namespace
}  // namespace brantis::ceiling

int main(int argc, char** argv) { return brantis::ceiling::run(argc, argv); }
