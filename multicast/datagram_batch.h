// Data datagrams gathered by the multicast thread while the packet delay is 0 and sent with one
// system call: one buffer cut into datagrams by the system's UDP segmentation where it takes
// that, else one sendmmsg. Every datagram of a batch but the last has the full packet size.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "platform/socket.h"

namespace brantis {

class DatagramBatch {
 public:
  // The most datagrams one segmented send may carry (the system's own limit), and the most
  // bytes (the largest IPv4 UDP payload).
  static constexpr uint32_t MaxDatagrams = 64;
  static constexpr uint32_t MaxBytes = 65507;

  DatagramBatch() = default;
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;
  ~DatagramBatch();

  // Room for as many datagrams of datagramSize bytes as one send may carry. False when that is
  // fewer than two or the memory could not be had: then the batch stays unusable.
  bool reserve(uint32_t datagramSize);
  void release();
  bool usable() const { return bytes_ != nullptr; }
  // At most this many datagrams (1 or more) in a batch from now on, within the room reserved:
  // paced batches are kept short, so that each burst on the wire is.
  void limitTo(uint32_t datagrams);

  // Where the next datagram is built (datagramSize bytes of room), and its length once built.
  uint8_t* nextSlot() { return bytes_ + static_cast<uint64_t>(count_) * datagramSize_; }
  void add(uint32_t length);
  uint32_t count() const { return count_; }
  // Full, or ended by a short datagram: no datagram may follow it in this batch.
  bool closed() const { return count_ >= capacity_ || (count_ != 0 && lastLength_ < datagramSize_); }
  void clear() { count_ = 0; }

  // Sends every datagram of the batch to the group, in order, on the socket's current outgoing
  // interface; the batch stays as it is. Returns the bytes the system took (0: none), or -1
  // with the socket error set. Segmentation refused once (an interface without checksum
  // offload, a packet size above the path's MTU) is not tried again until reserve.
  int64_t send(Socket socket, const sockaddr_storage& group);

 private:
  int64_t sendSegmented(Socket socket, const sockaddr_storage& group);
  int64_t sendEach(Socket socket, const sockaddr_storage& group);

  uint8_t* bytes_ = nullptr;
  uint32_t datagramSize_ = 0;
  uint32_t room_ = 0;
  uint32_t capacity_ = 0;
  uint32_t count_ = 0;
  uint32_t lastLength_ = 0;
  bool segmentation_ = true;
};

}  // namespace brantis
