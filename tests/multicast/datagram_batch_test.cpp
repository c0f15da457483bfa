// The batch of unpaced datagrams over loopback: how many one batch takes, and that every
// datagram arrives alone, whole and in order, whether the system cuts the batch up or the
// batch falls back to one message per datagram.
#include "multicast/datagram_batch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "multicast/multicast_test_support.h"

namespace brantis {
namespace {

using namespace test_support;

// Upper bound on the arrival of one datagram. poll returns as soon as data is there, so the ten
// seconds pass only when a datagram is lost.
constexpr int WaitBoundMs = 10000;

// How many datagrams of the size one batch holds (adding until it says it is closed).
uint32_t capacityFor(uint32_t size) {
  DatagramBatch batch;
  if (!batch.reserve(size)) {
    return 0;
  }
  uint32_t count = 0;
  // The batch closes by itself at its limit; the bound of 1000 ends the loop should closed() stay
  // false.
  while (!batch.closed() && count < 1000) {
    batch.add(size);
    ++count;
  }
  return count;
}

TEST(DatagramBatch, HoldsWhatOneSegmentedSendMayCarry) {
  struct Case {
    uint32_t size;
    uint32_t capacity;
  };
  // The results fit two limits, 65507 bytes (the largest UDP payload over IPv4) and 64 datagrams,
  // whichever is met first. 65507 / 1472 gives 44, while 1000-byte datagrams stop at 64 although
  // 65 would fit by bytes. A size of 32753 fits twice (65506), 32754 does not (65508), and reserve
  // refuses it.
  const Case cases[] = {
      {1472, 44}, {8972, 7}, {1024, 63}, {1000, 64}, {9, 64}, {32753, 2}, {32754, 0}, {65507, 0}, {0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(capacityFor(c.size), c.capacity) << "datagram size " << c.size;
  }
}

TEST(DatagramBatch, AShortDatagramClosesTheBatch) {
  DatagramBatch batch;
  ASSERT_TRUE(batch.reserve(100));
  batch.add(100);
  EXPECT_FALSE(batch.closed());
  // Segmentation cuts a buffer at one fixed size, so just the last piece may be shorter: nothing
  // can follow the 99 bytes.
  batch.add(99);
  EXPECT_TRUE(batch.closed());
  batch.clear();
  EXPECT_EQ(batch.count(), 0u);
  EXPECT_FALSE(batch.closed());
}

struct SendCase {
  const char* name;
  uint32_t size;
  uint32_t full;        // full-size datagrams
  uint32_t lastLength;  // then one of this length, 0 for none
  bool refuseSegmentation;
};

class BatchSends : public ::testing::TestWithParam<SendCase> {
 protected:
  void SetUp() override {
    uint16_t port = 0;
    receiver = openLoopbackReceiver(&port);
    ASSERT_GE(receiver, 0);
    // The whole batch, up to 64 datagrams, is sent before the first receive, and UDP drops what
    // the receive queue has no room for.
    const int bufferBytes = 4 << 20;
    setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof(bufferBytes));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(&group, &address, sizeof(address));
    sender = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sender, 0);
  }
  void TearDown() override {
    close(sender);
    close(receiver);
  }

  // Depends on the datagram and the offset, so swapped datagrams and shifted bytes both show:
  // datagram 1 starts with 32, datagram 2 with 63.
  static uint8_t byteAt(uint32_t datagram, uint32_t offset) {
    return static_cast<uint8_t>(datagram * 31 + offset * 7 + 1);
  }

  int receiver = -1;
  int sender = -1;
  sockaddr_storage group{};
};

TEST_P(BatchSends, EveryDatagramArrivesAloneWholeAndInOrder) {
  const SendCase& c = GetParam();
  if (c.refuseSegmentation) {
    // A socket without UDP checksums is refused segmentation by the system.
    const int on = 1;
    ASSERT_EQ(setsockopt(sender, SOL_SOCKET, SO_NO_CHECK, &on, sizeof(on)), 0);
  }
  DatagramBatch batch;
  ASSERT_TRUE(batch.reserve(c.size));
  // An empty batch returns 0, for no bytes sent, and not a failure.
  EXPECT_EQ(batch.send(sender, group), 0);
  std::vector<uint32_t> lengths(c.full, c.size);
  if (c.lastLength != 0) {
    lengths.push_back(c.lastLength);
  }
  uint64_t total = 0;
  for (uint32_t i = 0; i < lengths.size(); ++i) {
    ASSERT_FALSE(batch.closed());
    uint8_t* slot = batch.nextSlot();
    for (uint32_t k = 0; k < lengths[i]; ++k) {
      slot[k] = byteAt(i, k);
    }
    batch.add(lengths[i]);
    total += lengths[i];
  }
  // Sending leaves the batch filled, so a second send without new add() calls must deliver the
  // same datagrams again.
  for (uint32_t round = 0; round < 2; ++round) {
    ASSERT_EQ(batch.send(sender, group), static_cast<int64_t>(total)) << "round " << round;
    // Larger than a whole batch: if the batch arrived uncut, the length check would see its full
    // total instead of a truncated read.
    std::vector<uint8_t> buffer(70000);
    for (uint32_t i = 0; i < lengths.size(); ++i) {
      pollfd entry{receiver, POLLIN, 0};
      ASSERT_EQ(poll(&entry, 1, WaitBoundMs), 1) << "datagram " << i << " did not arrive";
      const ssize_t got = recv(receiver, buffer.data(), buffer.size(), 0);
      ASSERT_EQ(got, static_cast<ssize_t>(lengths[i])) << "datagram " << i;
      for (uint32_t k = 0; k < lengths[i]; ++k) {
        ASSERT_EQ(buffer[k], byteAt(i, k)) << "datagram " << i << " byte " << k;
      }
    }
    pollfd entry{receiver, POLLIN, 0};
    EXPECT_EQ(poll(&entry, 1, 20), 0) << "more datagrams than were sent";
  }
}

// TinyDatagrams reaches the limit of 64 datagrams with 63 of 9 bytes and one of 1, just 568 bytes
// in all.
INSTANTIATE_TEST_SUITE_P(
    DatagramBatch, BatchSends,
    ::testing::Values(SendCase{"FullBatch", 1472, 44, 0, false}, SendCase{"ShortLast", 1472, 5, 300, false},
                      SendCase{"OneDatagram", 1472, 1, 0, false},
                      SendCase{"OneShortDatagram", 1472, 0, 9, false},
                      SendCase{"TinyDatagrams", 9, 63, 1, false}, SendCase{"Refused", 1472, 20, 77, true},
                      SendCase{"RefusedFull", 1472, 44, 0, true}),
    [](const ::testing::TestParamInfo<SendCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace brantis
