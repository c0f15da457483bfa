// The receive and writer threads over a real loopback socket: only the server's datagrams
// reach TARGET, each byte once and never past the image, markers reach the control thread in
// order, a slow writer makes the receiver report Busy and then Not busy, the test loss is
// repeatable, and a drain covers everything sent before it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "client/datagram_receiver.h"
#include "client/image_target.h"
#include "client/image_writer.h"
#include "multicast/datagrams.h"
#include "platform/clock.h"

namespace brantis {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t PacketSize = 1472;
constexpr uint32_t Payload = PacketSize - DataHeaderSize;
// Safety net for every wait: never reached unless the code under test is broken.
constexpr uint32_t WaitBoundMs = 20000;

bool waitUntil(const std::function<bool()>& condition) {
  for (uint32_t waited = 0; waited < WaitBoundMs; waited += 5) {
    if (condition()) {
      return true;
    }
    sleepMilliseconds(5);
  }
  return condition();
}

int boundSocket(const char* address, uint16_t port, bool nonBlocking) {
  const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(port);
  inet_pton(AF_INET, address, &bound.sin_addr);
  if (socket < 0 || bind(socket, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0) {
    if (socket >= 0) {
      close(socket);
    }
    return -1;
  }
  return socket;
}

Bytes randomImage(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes image(size);
  for (uint8_t& byte : image) {
    byte = static_cast<uint8_t>(random());
  }
  return image;
}

// What one receiver owns; the threads are declared last, so they end before what they use.
struct Pipeline {
  SharedHeldRanges held;
  WriteRing ring;
  ImageTarget target;
  ImageWriter writer;
  DatagramReceiver receiver;
};

class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    group = boundSocket("127.0.0.1", 0, true);
    ASSERT_GE(group, 0);
    const int buffer = 4 * 1024 * 1024;
    setsockopt(group, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    socklen_t length = sizeof(groupAddress);
    ASSERT_EQ(getsockname(group, reinterpret_cast<sockaddr*>(&groupAddress), &length), 0);
    server = boundSocket("127.0.0.1", 0, false);
    ASSERT_GE(server, 0);
    std::strcpy(path, "/tmp/brantis-receiver-XXXXXX");
    const int descriptor = mkstemp(path);
    ASSERT_GE(descriptor, 0);
    close(descriptor);
  }

  void TearDown() override {
    pipeline.reset();
    for (int socket : {group, server, foreign}) {
      if (socket >= 0) {
        close(socket);
      }
    }
    unlink(path);
  }

  void start(uint64_t imageSize, uint32_t ringEntries = 1024, uint32_t writeDelayUs = 0,
             double dropFraction = 0, uint64_t seed = 1) {
    pipeline = std::make_unique<Pipeline>();
    TargetProblem problem;
    ASSERT_EQ(target().open(path, TargetMode::Restore, imageSize, &problem), 0);
    ASSERT_EQ(problem, TargetProblem::None);
    held().ranges.reset(imageSize);
    ASSERT_TRUE(ring().create(ringEntries, PacketSize));
    ASSERT_TRUE(writer().start(ring(), target(), writeDelayUs));
    ReceiverSettings settings;
    settings.socket = group;
    sockaddr_in serverAddress{};
    socklen_t length = sizeof(serverAddress);
    getsockname(server, reinterpret_cast<sockaddr*>(&serverAddress), &length);
    std::memcpy(&settings.server, &serverAddress, sizeof(serverAddress));
    settings.imageSize = imageSize;
    settings.packetSize = PacketSize;
    settings.held = &held();
    settings.ring = &ring();
    settings.highWater = ring().capacity() * 3 / 4;
    settings.lowWater = ring().capacity() / 4;
    settings.reportBusy = &ReceiverTest::recordBusy;
    settings.busyContext = this;
    settings.dropFraction = dropFraction;
    settings.dropSeed = seed;
    ASSERT_TRUE(receiver().start(settings));
  }

  void sendFrom(int socket, const Bytes& datagram) {
    ASSERT_EQ(sendto(socket, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&groupAddress),
                     sizeof(groupAddress)),
              static_cast<ssize_t>(datagram.size()));
  }

  static Bytes data(uint64_t position, const uint8_t* bytes, size_t count) {
    Bytes datagram(DataHeaderSize + count);
    writeDataHeader(datagram.data(), position);
    std::memcpy(datagram.data() + DataHeaderSize, bytes, count);
    return datagram;
  }

  // Every data datagram of the image, in order.
  void sendImage(const Bytes& image) {
    for (size_t position = 0; position < image.size(); position += Payload) {
      const size_t count = image.size() - position < Payload ? image.size() - position : Payload;
      sendFrom(server, data(position, image.data() + position, count));
    }
  }

  bool complete() {
    std::lock_guard<std::mutex> hold(held().lock);
    return held().ranges.complete();
  }

  // Stops both threads once everything sent has been taken and stored; TARGET's bytes.
  Bytes finishAndRead() {
    EXPECT_TRUE(receiver().waitDrained(receiver().requestDrain(), WaitBoundMs));
    receiver().stop();
    writer().stop();
    EXPECT_EQ(writer().error(), 0);
    EXPECT_EQ(target().finish(), 0);
    FILE* file = fopen(path, "rb");
    Bytes contents;
    if (file != nullptr) {
      uint8_t buffer[65536];
      size_t got = 0;
      while ((got = fread(buffer, 1, sizeof(buffer), file)) > 0) {
        contents.insert(contents.end(), buffer, buffer + got);
      }
      fclose(file);
    }
    return contents;
  }

  static void recordBusy(void* context, bool busy) {
    auto* test = static_cast<ReceiverTest*>(context);
    std::lock_guard<std::mutex> hold(test->busyLock);
    test->busyReports.push_back(busy);
  }

  std::vector<bool> busyReported() {
    std::lock_guard<std::mutex> hold(busyLock);
    return busyReports;
  }

  std::vector<GroupEvent> takeEvents() {
    GroupEvent events[DatagramReceiver::EventCapacity];
    const uint32_t count = receiver().takeEvents(events, DatagramReceiver::EventCapacity);
    return std::vector<GroupEvent>(events, events + count);
  }

  SharedHeldRanges& held() { return pipeline->held; }
  WriteRing& ring() { return pipeline->ring; }
  ImageTarget& target() { return pipeline->target; }
  ImageWriter& writer() { return pipeline->writer; }
  DatagramReceiver& receiver() { return pipeline->receiver; }

  int group = -1;
  int server = -1;
  int foreign = -1;
  sockaddr_in groupAddress{};
  char path[64];
  std::mutex busyLock;
  std::vector<bool> busyReports;
  std::unique_ptr<Pipeline> pipeline;
};

TEST_F(ReceiverTest, StoresTheServersDataOnceAndNothingElse) {
  const Bytes image = randomImage(20000, 1);
  start(image.size());
  foreign = boundSocket("127.0.0.2", 0, false);
  ASSERT_GE(foreign, 0) << "this host has no second loopback address";

  const Bytes garbage(Payload, 0xEE);
  // Another sender on the group's port, with data for the same positions: never stored.
  sendFrom(foreign, data(0, garbage.data(), Payload));
  // Oversized, malformed and outside the image: ignored.
  sendFrom(server, data(Payload, Bytes(PacketSize + 100, 0xEE).data(), PacketSize + 100));
  sendFrom(server, Bytes{1, 2, 3, 4, 5});
  sendFrom(server, data(image.size(), garbage.data(), 100));
  Bytes announcement(AnnouncementSize);
  buildAnnouncement(announcement.data(), 0, image.size(), 1);
  sendFrom(server, announcement);
  sendImage(image);
  // A repeat of position 0 with other bytes: the bytes already held stay as they are.
  sendFrom(server, data(0, garbage.data(), Payload));
  // Data running past the image end: only the bytes inside are taken, and they are held.
  Bytes tail(Payload, 0xEE);
  std::memcpy(tail.data(), image.data() + image.size() - 100, 100);
  sendFrom(server, data(image.size() - 100, tail.data(), Payload));
  Bytes passEnd(PassEndSize);
  buildPassEnd(passEnd.data(), image.size());
  sendFrom(server, passEnd);

  ASSERT_TRUE(waitUntil([&] { return complete() && receiver().counts().datagrams >= 21; }));
  const Bytes stored = finishAndRead();
  EXPECT_EQ(stored, image);

  const ReceiverCounts counts = receiver().counts();
  EXPECT_EQ(counts.foreign, 1u);
  EXPECT_EQ(counts.ignored, 3u);
  EXPECT_EQ(counts.newData, (image.size() + Payload - 1) / Payload);
  EXPECT_EQ(counts.newBytes, image.size());
  const std::vector<GroupEvent> events = takeEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, GroupEventKind::Announcement);
  EXPECT_EQ(events[0].position, 0u);
  EXPECT_EQ(events[0].length, image.size());
  EXPECT_EQ(events[1].kind, GroupEventKind::PassEnd);
  EXPECT_EQ(events[1].position, image.size());
}

TEST_F(ReceiverTest, OverlappingDatagramsFillOnlyTheirHoles) {
  const Bytes image = randomImage(4000, 2);
  start(image.size());
  // Out of order and overlapping: [1000, 2464), then [0, 1464) and [2000, 3464), then the end.
  sendFrom(server, data(1000, image.data() + 1000, Payload));
  sendFrom(server, data(0, image.data(), Payload));
  sendFrom(server, data(2000, image.data() + 2000, Payload));
  sendFrom(server, data(3464, image.data() + 3464, image.size() - 3464));
  ASSERT_TRUE(waitUntil([&] { return complete(); }));
  EXPECT_EQ(finishAndRead(), image);
  EXPECT_EQ(receiver().counts().newBytes, image.size());
}

TEST_F(ReceiverTest, ASlowWriterMakesTheReceiverReportBusyThenNotBusy) {
  const Bytes image = randomImage(100 * Payload, 3);
  start(image.size(), 16, 2000);
  sendImage(image);
  ASSERT_TRUE(waitUntil([&] {
    const std::vector<bool> reported = busyReported();
    return complete() && ring().depth() == 0 && !reported.empty() && !reported.back();
  }));
  const std::vector<bool> reported = busyReported();
  // Busy and Not busy alternate, starting with Busy.
  for (size_t index = 0; index < reported.size(); ++index) {
    EXPECT_EQ(reported[index], index % 2 == 0) << "report " << index;
  }
  EXPECT_EQ(finishAndRead(), image);
}

TEST_F(ReceiverTest, TheTestLossDropsTheSameDatagramsForTheSameSeed) {
  const Bytes image = randomImage(200 * Payload, 4);
  std::vector<std::pair<uint64_t, uint64_t>> holes[2];
  for (auto& runHoles : holes) {
    pipeline.reset();
    unlink(path);
    start(image.size(), 1024, 0, 0.3, 99);
    sendImage(image);
    ASSERT_TRUE(waitUntil([&] { return receiver().counts().dataDatagrams == 200; }));
    const ReceiverCounts counts = receiver().counts();
    EXPECT_GT(counts.dropped, 0u);
    EXPECT_LT(counts.dropped, 200u);
    EXPECT_EQ(counts.newData + counts.dropped, 200u);
    std::lock_guard<std::mutex> hold(held().lock);
    EXPECT_EQ(held().ranges.heldBytes(), counts.newData * Payload);
    ByteRange hole;
    for (uint64_t cursor = 0; held().ranges.nextMissing(cursor, &hole); cursor = hole.end) {
      runHoles.emplace_back(hole.start, hole.end);
    }
  }
  EXPECT_EQ(holes[0], holes[1]);
}

TEST_F(ReceiverTest, ADrainCoversEverythingSentBeforeIt) {
  const Bytes image = randomImage(300 * Payload, 5);
  start(image.size());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (size_t index = static_cast<size_t>(round) * 100; index < static_cast<size_t>(round + 1) * 100;
         ++index) {
      sendFrom(server, data(index * Payload, image.data() + index * Payload, Payload));
    }
    ASSERT_TRUE(receiver().waitDrained(receiver().requestDrain(), WaitBoundMs));
    EXPECT_EQ(receiver().counts().datagrams, static_cast<uint64_t>(round + 1) * 100);
  }
  EXPECT_TRUE(complete());
  EXPECT_EQ(finishAndRead(), image);
}

}  // namespace
}  // namespace brantis
