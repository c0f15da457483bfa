/*
 * Gathers equal-sized datagrams in one heap buffer and hands them to the kernel together. After
 * reserve, the caller fills a slot, records it with add, and calls send once the batch is closed.
 * Slots lie datagramSize_ apart, so the same bytes serve as one segmented send or as separate
 * messages. Sending leaves the batch untouched, which lets it be repeated per interface until the
 * caller clears it.
 */
#include "multicast/datagram_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/memory.h"

namespace brantis {

namespace {

#ifndef UDP_SEGMENT
constexpr int UDP_SEGMENT = 103;
#endif

// What a system without usable segmentation answers a segmented send with: the option
// unknown, no checksum offload on the way out, a segment above the path's MTU.
bool segmentationRefused(int error) {
  return error == EINVAL || error == EIO || error == ENOPROTOOPT || error == EOPNOTSUPP || error == EMSGSIZE;
}

}  // namespace

DatagramBatch::~DatagramBatch() { release(); }

bool DatagramBatch::reserve(uint32_t datagramSize) {
  // Goes first so that each early return below leaves an empty, unusable batch.
  release();
  if (datagramSize == 0) {
    return false;
  }
  // Size 1472 gives 44 datagrams, size 1000 gives 65, cut to 64, and size 40000 gives 1, which is
  // refused.
  uint32_t capacity = MaxBytes / datagramSize;
  if (capacity > MaxDatagrams) {
    capacity = MaxDatagrams;
  }
  if (capacity < 2) {
    return false;
  }
  bytes_ = static_cast<uint8_t*>(allocate(static_cast<size_t>(capacity) * datagramSize));
  if (bytes_ == nullptr) {
    return false;
  }
  datagramSize_ = datagramSize;
  room_ = capacity;
  capacity_ = capacity;
  segmentation_ = true;
  return true;
}

void DatagramBatch::release() {
  brantis::release(bytes_);
  bytes_ = nullptr;
  datagramSize_ = 0;
  room_ = 0;
  capacity_ = 0;
  count_ = 0;
  lastLength_ = 0;
}

void DatagramBatch::limitTo(uint32_t datagrams) {
  const uint32_t wanted = datagrams == 0 ? 1 : datagrams;
  // room_ keeps the allocated count, so a later call can raise the limit again without a new
  // buffer.
  capacity_ = wanted < room_ ? wanted : room_;
}

void DatagramBatch::add(uint32_t length) {
  lastLength_ = length;
  ++count_;
}

int64_t DatagramBatch::send(Socket socket, const sockaddr_storage& group) {
  if (count_ == 0) {
    return 0;
  }
  if (segmentation_ && count_ > 1) {
    const int64_t sent = sendSegmented(socket, group);
    // errno must be read before any other call can change it. Other errors go to the caller
    // without a second attempt.
    if (sent >= 0 || !segmentationRefused(errno)) {
      return sent;
    }
    segmentation_ = false;
  }
  return sendEach(socket, group);
}

int64_t DatagramBatch::sendSegmented(Socket socket, const sockaddr_storage& group) {
  // Three datagrams of size 1000 ending in one of 200 make 2200 bytes, which the kernel cuts into
  // 1000, 1000 and 200.
  const uint64_t total = static_cast<uint64_t>(count_ - 1) * datagramSize_ + lastLength_;
  iovec piece{bytes_, total};
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr message{};
  message.msg_name = const_cast<sockaddr_storage*>(&group);
  message.msg_namelen = sizeof(group);
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_UDP;
  header->cmsg_type = UDP_SEGMENT;
  header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  // Fits 16 bits, because reserve demands room for two datagrams within MaxBytes.
  const auto segment = static_cast<uint16_t>(datagramSize_);
  std::memcpy(CMSG_DATA(header), &segment, sizeof(segment));
  ssize_t sent = 0;
  do {
    sent = sendmsg(socket, &message, 0);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

int64_t DatagramBatch::sendEach(Socket socket, const sockaddr_storage& group) {
  iovec pieces[MaxDatagrams];
  mmsghdr messages[MaxDatagrams];
  std::memset(messages, 0, sizeof(messages));
  for (uint32_t i = 0; i < count_; ++i) {
    pieces[i].iov_base = bytes_ + static_cast<uint64_t>(i) * datagramSize_;
    pieces[i].iov_len = i + 1 == count_ ? lastLength_ : datagramSize_;
    messages[i].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&group);
    messages[i].msg_hdr.msg_namelen = sizeof(group);
    messages[i].msg_hdr.msg_iov = &pieces[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  int64_t total = 0;
  uint32_t done = 0;
  while (done < count_) {
    // The kernel may take only some of the messages, so the next round resumes after those already
    // sent.
    const int taken = sendmmsg(socket, messages + done, count_ - done, 0);
    if (taken < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Bytes counted in earlier rounds are dropped: a failure midway reports -1 although some
      // datagrams went out.
      return -1;
    }
    if (taken == 0) {
      break;
    }
    for (int i = 0; i < taken; ++i) {
      total += messages[done + static_cast<uint32_t>(i)].msg_len;
    }
    done += static_cast<uint32_t>(taken);
  }
  return total;
}

}  // namespace brantis
