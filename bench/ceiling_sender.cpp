// The bare sender of the ceiling measurement: BYTES of payload to a multicast group as fast as
// the kernel takes them (blocking socket, no pacing), each datagram numbered, then the end
// datagram a few times. It prints what it sent and how long the data sends took, so that the
// receivers' counts and rates can be set against it.
#include <netinet/udp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/ceiling_wire.h"

namespace brantis::ceiling {
namespace {

constexpr int SendBufferBytes = 4 << 20;
constexpr uint32_t MaxBatch = 1024;   // the kernel's cap on one sendmmsg call
constexpr uint32_t MaxSegments = 64;  // the kernel's cap on datagrams in one segmented send

enum class Mode { SendTo, SendMmsg, Segment };

struct Options {
  Endpoint endpoint;
  uint64_t bytes = 0;
  uint32_t datagram = 1472;
  Mode mode = Mode::SendTo;
  uint32_t batch = 32;
  uint32_t endRepeats = 10;
};

int usage() {
  std::fprintf(stderr,
               "usage: ceiling_sender --group ADDR --port P --interface LOCALADDR --bytes N\n"
               "                      [--datagram 1472] [--mode sendto|sendmmsg|segment] [--batch 32]\n"
               "                      [--end-repeats 10]\n");
  return 2;
}

bool readOptions(int argc, char** argv, Options* options) {
  bool haveBytes = false;
  for (int i = 1; i < argc; i += 2) {
    const char* name = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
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
    if (std::strcmp(name, "--bytes") == 0) {
      haveBytes = readNumber(value, 0, UINT64_MAX, &options->bytes);
      if (!haveBytes) {
        return false;
      }
    } else if (std::strcmp(name, "--datagram") == 0) {
      if (!readNumber(value, SequenceBytes + 1, MaxDatagramBytes, &number)) {
        return false;
      }
      options->datagram = static_cast<uint32_t>(number);
    } else if (std::strcmp(name, "--mode") == 0) {
      if (std::strcmp(value, "sendto") == 0) {
        options->mode = Mode::SendTo;
      } else if (std::strcmp(value, "sendmmsg") == 0) {
        options->mode = Mode::SendMmsg;
      } else if (std::strcmp(value, "segment") == 0) {
        options->mode = Mode::Segment;
      } else {
        return false;
      }
    } else if (std::strcmp(name, "--batch") == 0) {
      if (!readNumber(value, 1, MaxBatch, &number)) {
        return false;
      }
      options->batch = static_cast<uint32_t>(number);
    } else if (std::strcmp(name, "--end-repeats") == 0) {
      if (!readNumber(value, 0, 100000, &number)) {
        return false;
      }
      options->endRepeats = static_cast<uint32_t>(number);
    } else {
      return false;
    }
  }
  return options->endpoint.complete() && haveBytes;
}

void failed(const char* step) {
  std::fprintf(stderr, "ceiling_sender: %s: %s\n", step, std::strerror(errno));
}

int openSocket(const Options& options) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    failed("socket");
    return -1;
  }
  const unsigned char ttl = 1;
  const int buffer = SendBufferBytes;
  // Without CAP_NET_ADMIN the buffer is capped at net.core.wmem_max; that is all there is then.
  const bool forced =
      geteuid() == 0 && setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof(buffer)) == 0;
  if (!forced && setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer)) != 0) {
    failed("SO_SNDBUF");
  } else if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &options.endpoint.interface,
                        sizeof(options.endpoint.interface)) != 0) {
    failed("IP_MULTICAST_IF");
  } else if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0) {
    failed("IP_MULTICAST_TTL");
  } else {
    return fd;
  }
  close(fd);
  return -1;
}

// The payload every datagram carries: a fixed block of pseudo-random bytes (xorshift), so that
// nothing along the way sees runs of zeros.
void fillPayload(uint8_t* bytes, size_t length) {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < length; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    bytes[i] = static_cast<uint8_t>(state >> 32);
  }
}

class Sender {
 public:
  Sender(const Options& options, int fd) : options_(options), fd_(fd) {
    group_.sin_family = AF_INET;
    group_.sin_addr = options.endpoint.group;
    group_.sin_port = htons(options.endpoint.port);
    payloadPerDatagram_ = options.datagram - SequenceBytes;
    datagrams_ = options.bytes / payloadPerDatagram_ + (options.bytes % payloadPerDatagram_ != 0 ? 1 : 0);
  }

  uint64_t datagrams() const { return datagrams_; }

  // Sends every data datagram; false after a send error (reported).
  bool sendData() {
    switch (options_.mode) {
      case Mode::SendTo:
        return sendOneByOne();
      case Mode::SendMmsg:
        return sendInBatches();
      case Mode::Segment:
        return sendSegmented();
    }
    return false;
  }

  bool sendEnd() {
    uint8_t end[EndDatagramBytes];
    putLe64(end, EndMarker);
    putLe64(end + SequenceBytes, datagrams_);
    for (uint32_t i = 0; i < options_.endRepeats; ++i) {
      if (i > 0) {
        timespec pause{0, 1000000};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
      }
      if (!sendOne(end, sizeof(end))) {
        return false;
      }
    }
    return true;
  }

 private:
  uint32_t lengthOf(uint64_t sequence) const {
    const uint64_t left = options_.bytes - sequence * payloadPerDatagram_;
    return SequenceBytes + static_cast<uint32_t>(left < payloadPerDatagram_ ? left : payloadPerDatagram_);
  }

  bool sendOne(const uint8_t* bytes, size_t length) {
    const auto* to = reinterpret_cast<const sockaddr*>(&group_);
    while (sendto(fd_, bytes, length, 0, to, sizeof(group_)) < 0) {
      if (errno != EINTR) {
        failed("sendto");
        return false;
      }
    }
    return true;
  }

  bool sendOneByOne() {
    std::vector<uint8_t> datagram(options_.datagram);
    fillPayload(datagram.data() + SequenceBytes, payloadPerDatagram_);
    for (uint64_t sequence = 0; sequence < datagrams_; ++sequence) {
      putLe64(datagram.data(), sequence);
      if (!sendOne(datagram.data(), lengthOf(sequence))) {
        return false;
      }
    }
    return true;
  }

  // A batch's pieces: each datagram is its own sequence header and the one shared payload.
  struct Pieces {
    Pieces(uint32_t batch, uint64_t payloadBytes)
        : payload(payloadBytes),
          headers(static_cast<size_t>(batch) * SequenceBytes),
          parts(2 * size_t{batch}) {
      fillPayload(payload.data(), payload.size());
      for (uint32_t i = 0; i < batch; ++i) {
        parts[2 * i] = iovec{headers.data() + static_cast<size_t>(i) * SequenceBytes, SequenceBytes};
        parts[2 * i + 1] = iovec{payload.data(), payloadBytes};
      }
    }
    std::vector<uint8_t> payload;
    std::vector<uint8_t> headers;
    std::vector<iovec> parts;
  };

  // Numbers the batch that begins at datagram `first` and gives each its length; the count.
  uint32_t number(Pieces& pieces, uint32_t batch, uint64_t first) const {
    const uint64_t left = datagrams_ - first;
    const uint32_t count = left < batch ? static_cast<uint32_t>(left) : batch;
    for (uint32_t i = 0; i < count; ++i) {
      putLe64(&pieces.headers[static_cast<size_t>(i) * SequenceBytes], first + i);
      pieces.parts[2 * i + 1].iov_len = lengthOf(first + i) - SequenceBytes;
    }
    return count;
  }

  bool sendInBatches() {
    const uint32_t batch = options_.batch;
    Pieces pieces(batch, payloadPerDatagram_);
    std::vector<mmsghdr> messages(batch);
    for (uint32_t i = 0; i < batch; ++i) {
      msghdr& message = messages[i].msg_hdr;
      message = msghdr{};
      message.msg_name = &group_;
      message.msg_namelen = sizeof(group_);
      message.msg_iov = &pieces.parts[2 * i];
      message.msg_iovlen = 2;
    }
    for (uint64_t first = 0; first < datagrams_; first += batch) {
      const uint32_t count = number(pieces, batch, first);
      // sendmmsg may take only part of the batch; the rest goes in the next call.
      uint32_t done = 0;
      while (done < count) {
        const int sent = sendmmsg(fd_, &messages[done], count - done, 0);
        if (sent < 0) {
          if (errno == EINTR) {
            continue;
          }
          failed("sendmmsg");
          return false;
        }
        done += static_cast<uint32_t>(sent);
      }
    }
    return true;
  }

  // One send per batch that the system cuts into datagrams of the full size (UDP
  // segmentation): every datagram of a batch but the stream's last is full, as it must be.
  bool sendSegmented() {
    uint32_t batch = options_.batch < MaxSegments ? options_.batch : MaxSegments;
    if (batch > MaxDatagramBytes / options_.datagram) {
      batch = MaxDatagramBytes / options_.datagram;
    }
    if (batch == 0) {
      batch = 1;
    }
    Pieces pieces(batch, payloadPerDatagram_);
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr message{};
    message.msg_name = &group_;
    message.msg_namelen = sizeof(group_);
    message.msg_iov = pieces.parts.data();
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_UDP;
    header->cmsg_type = UDP_SEGMENT;
    header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const auto segment = static_cast<uint16_t>(options_.datagram);
    std::memcpy(CMSG_DATA(header), &segment, sizeof(segment));
    for (uint64_t first = 0; first < datagrams_; first += batch) {
      message.msg_iovlen = 2 * number(pieces, batch, first);
      while (sendmsg(fd_, &message, 0) < 0) {
        if (errno != EINTR) {
          failed("sendmsg (UDP segmentation)");
          return false;
        }
      }
    }
    return true;
  }

  const Options& options_;
  const int fd_;
  sockaddr_in group_{};
  uint64_t payloadPerDatagram_ = 0;
  uint64_t datagrams_ = 0;
};

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int run(int argc, char** argv) {
  Options options;
  if (!readOptions(argc, argv, &options)) {
    return usage();
  }
  const int fd = openSocket(options);
  if (fd < 0) {
    return 1;
  }
  Sender sender(options, fd);
  const int64_t start = monotonicNanoseconds();
  const bool sent = sender.sendData();
  const int64_t end = monotonicNanoseconds();
  const double cpu = cpuSeconds();
  if (!sent || !sender.sendEnd()) {
    close(fd);
    return 1;
  }
  close(fd);
  std::printf("sent %llu %llu %.6f %.6f\n", static_cast<unsigned long long>(sender.datagrams()),
              static_cast<unsigned long long>(options.bytes), static_cast<double>(end - start) / 1e9, cpu);
  return 0;
}

}  // namespace
}  // namespace brantis::ceiling

int main(int argc, char** argv) { return brantis::ceiling::run(argc, argv); }
