// The receive and writer threads over a real loopback socket, one without UDP GRO and the
// group socket with it: only the server's datagrams reach TARGET, each byte once and never
// past the image, markers reach the control thread in order, a slow writer makes the receiver
// report Busy and then Not busy, the test loss is repeatable, and a drain covers everything
// sent before it. Segmented sends (UDP_SEGMENT), which reach a GRO socket as one message,
// give every datagram they carry once, as the same datagrams sent one by one would.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "client/datagram_receiver.h"
#include "client/group_socket.h"
#include "client/image_target.h"
#include "client/image_writer.h"
#include "client/received_datagram.h"
#include "platform/clock.h"
#include "protocol/datagrams.h"

namespace brantis {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t PacketSize = 1472;
// The image bytes in a full data datagram: 1472 less the 8-byte header is 1464, the step between
// positions in most tests below.
constexpr uint32_t Payload = PacketSize - DataHeaderSize;
// Safety net for every wait: never reached unless the code under test is broken.
constexpr uint32_t WaitBoundMs = 20000;

// Polls every 5 ms, at most 4000 times, then looks once more so that a change during the last
// sleep still counts. The condition runs on the test's thread while the receiver and writer work,
// so it has to take the locks its data needs.
bool waitUntil(const std::function<bool()>& condition) {
  for (uint32_t waited = 0; waited < WaitBoundMs; waited += 5) {
    if (condition()) {
      return true;
    }
    sleepMilliseconds(5);
  }
  return condition();
}

// Returns a bound UDP socket that the caller must close, or -1 with nothing left open. Port 0 lets
// the system choose a free port, which callers read back with getsockname, so tests running side
// by side do not collide.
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

// One sendmsg of `buffer` cut by the system into datagrams of `segment` bytes (UDP_SEGMENT);
// the number of bytes sent, or -1 with errno.
ssize_t sendSegmented(int socket, const sockaddr_in& to, const Bytes& buffer, uint16_t segment) {
  // iovec and msghdr have no const form; sendmsg only reads through these pointers, so casting
  // const away changes nothing for the caller.
  iovec vector{const_cast<uint8_t*>(buffer.data()), buffer.size()};
  // Control messages are read and written through cmsghdr, so the byte array needs its alignment.
  // CMSG_SPACE includes the padding that CMSG_LEN leaves out.
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr header{};
  header.msg_name = const_cast<sockaddr_in*>(&to);
  header.msg_namelen = sizeof(to);
  header.msg_iov = &vector;
  header.msg_iovlen = 1;
  header.msg_control = control;
  // Set before CMSG_FIRSTHDR, which returns null when the control length is too small for a
  // header.
  header.msg_controllen = sizeof(control);
  cmsghdr* size = CMSG_FIRSTHDR(&header);
  size->cmsg_level = SOL_UDP;
  size->cmsg_type = UDP_SEGMENT;
  size->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  // The option takes a 16-bit value, unlike the int that UDP_GRO reports on receipt. It is copied
  // because the data area promises no alignment for a typed write.
  std::memcpy(CMSG_DATA(size), &segment, sizeof(segment));
  return sendmsg(socket, &header, 0);
}

// Whether the system takes segmented sends and GRO sockets at all; the tests that need them
// are skipped where it refuses them, and only there.
std::string missingOffloads() {
  const int receiver = boundSocket("127.0.0.1", 0, true);
  const int sender = boundSocket("127.0.0.1", 0, false);
  std::string missing;
  const int on = 1;
  sockaddr_in to{};
  socklen_t length = sizeof(to);
  // The checks build on each other: the sockets and the receiver's port come first, then GRO on
  // the receiver, then a trial send of 3000 bytes cut into two datagrams of 1500. The first
  // refusal gives the text, and an empty string means that everything works.
  if (receiver < 0 || sender < 0 || getsockname(receiver, reinterpret_cast<sockaddr*>(&to), &length) != 0) {
    missing = "no loopback sockets";
  } else if (setsockopt(receiver, SOL_UDP, UDP_GRO, &on, sizeof(on)) != 0) {
    missing = std::string("the system refuses UDP_GRO: ") + strerror(errno);
  } else if (!receivesCoalesced(receiver)) {
    missing = "the system sets UDP_GRO but cannot report it, so the group socket goes without";
  } else if (sendSegmented(sender, to, Bytes(3000, 0), 1500) != 3000) {
    missing = std::string("the system refuses UDP_SEGMENT: ") + strerror(errno);
  }
  // Either socket may be -1 here, and both are closed whatever the outcome was.
  for (int socket : {receiver, sender}) {
    if (socket >= 0) {
      close(socket);
    }
  }
  return missing;
}

// The generator's sequence is fixed by the C++ standard, so a seed gives the same image on every
// run. Varied bytes also make data stored at a wrong position show up in the final comparison,
// which a constant fill would hide.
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

// Plain: a socket without UDP GRO, every datagram received alone into the ring. Coalescing:
// the client's own group socket, with UDP GRO on.
enum class SocketKind { Plain, Coalescing };

const char* nameOf(SocketKind kind) { return kind == SocketKind::Plain ? "Plain" : "Coalescing"; }

// GoogleTest finds this by the type's namespace and uses it to print the parameter; without it a
// failure would show only raw bytes or a number.
void PrintTo(SocketKind kind, std::ostream* out) { *out << nameOf(kind); }

// A test runs in a fixed order: SetUp makes the server socket and the file, openGroup the
// receiving socket, start the pipeline, and finishAndRead ends the threads and returns what was
// stored. start needs openGroup first, because it hands the descriptor to the receiver.
class ReceiverFixture : public ::testing::Test {
 protected:
  // Skips the test where a coalescing socket is asked for and the system has no UDP GRO.
  void openGroup(SocketKind kind) {
    if (kind == SocketKind::Plain) {
      group = boundSocket("127.0.0.1", 0, true);
      ASSERT_GE(group, 0);
      // The tests send in bursts with no flow control, so the socket has to hold what the receiver
      // has not read yet. The system may grant less than asked, and the result is not checked.
      const int buffer = 4 * 1024 * 1024;
      setsockopt(group, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
      ASSERT_FALSE(receivesCoalesced(group));
    } else {
      const std::string missing = missingOffloads();
      if (!missing.empty()) {
        // This leaves only openGroup, as do the assertions here; a SetUp that does more afterwards
        // has to ask IsSkipped or HasFatalFailure itself.
        GTEST_SKIP() << missing;
      }
      sockaddr_in loopback{};
      loopback.sin_family = AF_INET;
      loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      in_addr anyInterface{};
      GroupSocket opened;
      const char* step = "";
      ASSERT_EQ(openGroupSocket(loopback, anyInterface, &opened, &step), 0) << step;
      // Stored before the next assertion, so TearDown closes the socket even if that assertion
      // fails.
      group = opened.socket;
      ASSERT_TRUE(opened.coalescing);
    }
    // The port was left to the system in both branches, so the address that the senders use is
    // known only now.
    socklen_t length = sizeof(groupAddress);
    ASSERT_EQ(getsockname(group, reinterpret_cast<sockaddr*>(&groupAddress), &length), 0);
  }

  void SetUp() override {
    server = boundSocket("127.0.0.1", 0, false);
    ASSERT_GE(server, 0);
    // mkstemp replaces the six X characters in place, so the path must be a writable array. Its
    // descriptor is closed at once because the target opens the file by path.
    std::strcpy(path, "/tmp/brantis-receiver-XXXXXX");
    const int descriptor = mkstemp(path);
    ASSERT_GE(descriptor, 0);
    close(descriptor);
  }

  void TearDown() override {
    // The threads must end before the sockets close: the receiver still reads from the group
    // descriptor, and a closed number could be given to another socket.
    pipeline.reset();
    for (int socket : {group, server, foreign}) {
      if (socket >= 0) {
        close(socket);
      }
    }
    unlink(path);
  }

  // Builds a fresh pipeline for each call, so a test can run more than once. The defaults give a
  // roomy ring, a writer without delay and no test loss.
  void start(uint64_t imageSize, uint32_t ringEntries = 1024, uint32_t writeDelayUs = 0,
             double dropFraction = 0, uint64_t seed = 1) {
    pipeline = std::make_unique<Pipeline>();
    TargetProblem problem;
    ASSERT_EQ(target().open(path, TargetMode::Restore, imageSize, &problem), 0);
    ASSERT_EQ(problem, TargetProblem::None);
    held().ranges.reset(imageSize);
    // Entries are sized by largestDatagram rather than by the packet size, since with small
    // packets a marker is longer than a data datagram.
    ASSERT_TRUE(ring().create(ringEntries, largestDatagram(packetSize)));
    // The writer starts before the receiver, so ring entries have someone to take them from the
    // first datagram on.
    ASSERT_TRUE(writer().start(ring(), target(), writeDelayUs));
    ReceiverSettings settings;
    settings.socket = group;
    sockaddr_in serverAddress{};
    socklen_t length = sizeof(serverAddress);
    getsockname(server, reinterpret_cast<sockaddr*>(&serverAddress), &length);
    std::memcpy(&settings.server, &serverAddress, sizeof(serverAddress));
    settings.imageSize = imageSize;
    settings.packetSize = packetSize;
    settings.held = &held();
    settings.ring = &ring();
    // Busy and Not busy have separate thresholds: a capacity of 16 gives 12 and 4. The gap keeps a
    // ring hovering around one level from causing a report with every datagram.
    settings.highWater = ring().capacity() * 3 / 4;
    settings.lowWater = ring().capacity() / 4;
    // The callback is a plain function pointer, so the fixture travels as the context and
    // recordBusy casts it back.
    settings.reportBusy = &ReceiverFixture::recordBusy;
    settings.busyContext = this;
    settings.dropFraction = dropFraction;
    settings.dropSeed = seed;
    ASSERT_TRUE(receiver().start(settings));
  }

  // Asserts that the whole datagram was taken. The assertion leaves only this function, so a
  // failed send marks the test as failed but the caller carries on.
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
      // The last datagram is shorter unless the size is a multiple of Payload: 20000 bytes go out
      // as 13 full datagrams and one with 968 bytes.
      const size_t count = image.size() - position < Payload ? image.size() - position : Payload;
      sendFrom(server, data(position, image.data() + position, count));
    }
  }

  bool complete() {
    // The receiver thread changes these ranges while the test polls them, so they are read only
    // under their lock.
    std::lock_guard<std::mutex> hold(held().lock);
    return held().ranges.complete();
  }

  // Stops both threads once everything sent has been taken and stored; TARGET's bytes.
  Bytes finishAndRead() {
    // The order matters: the drain waits until everything sent has been received, then the
    // receiver stops so that no new entries reach the ring, and then the writer stops. The target
    // is finished and the file read only after that, when nothing writes any more.
    EXPECT_TRUE(receiver().waitDrained(receiver().requestDrain(), WaitBoundMs));
    receiver().stop();
    writer().stop();
    EXPECT_EQ(writer().error(), 0);
    EXPECT_EQ(target().finish(), 0);
    FILE* file = fopen(path, "rb");
    Bytes contents;
    // A file that cannot be opened gives an empty result, which then fails the caller's comparison
    // with the image.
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
    auto* test = static_cast<ReceiverFixture*>(context);
    // Reports can arrive while the test's thread polls the list through busyReported, so both
    // sides take this lock.
    std::lock_guard<std::mutex> hold(test->busyLock);
    test->busyReports.push_back(busy);
  }

  // Returns a copy, so the caller can examine one consistent list after the lock is gone.
  std::vector<bool> busyReported() {
    std::lock_guard<std::mutex> hold(busyLock);
    return busyReports;
  }

  std::vector<GroupEvent> takeEvents() {
    GroupEvent events[DatagramReceiver::EventCapacity];
    const uint32_t count = receiver().takeEvents(events, DatagramReceiver::EventCapacity);
    return std::vector<GroupEvent>(events, events + count);
  }

  // These shortcuts dereference the pipeline and are valid only between start and TearDown. They
  // return references into it, which a second start leaves dangling.
  SharedHeldRanges& held() { return pipeline->held; }
  WriteRing& ring() { return pipeline->ring; }
  ImageTarget& target() { return pipeline->target; }
  ImageWriter& writer() { return pipeline->writer; }
  DatagramReceiver& receiver() { return pipeline->receiver; }

  // start reads this for the ring's entry size and the receiver's settings, so a test with another
  // size must set it beforehand.
  uint32_t packetSize = PacketSize;
  // -1 marks a socket that was never opened, which TearDown skips; a SetUp that stopped halfway is
  // cleaned up the same way.
  int group = -1;
  int server = -1;
  int foreign = -1;
  sockaddr_in groupAddress{};
  char path[64] = "";
  std::mutex busyLock;
  std::vector<bool> busyReports;
  // Declared last and therefore destroyed first, so the receiver cannot call recordBusy after the
  // lock and the list are gone.
  std::unique_ptr<Pipeline> pipeline;
};

class ReceiverTest : public ReceiverFixture, public ::testing::WithParamInterface<SocketKind> {
 protected:
  void SetUp() override {
    ReceiverFixture::SetUp();
    // A failed assertion in the base SetUp returns only from there, so without this check the
    // group socket would be opened after a failed start.
    if (!HasFatalFailure()) {
      openGroup(GetParam());
    }
  }
};

TEST_P(ReceiverTest, StoresTheServersDataOnceAndNothingElse) {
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
  // Starts exactly at the image's end, so none of its 100 bytes is inside and it counts as
  // ignored.
  sendFrom(server, data(image.size(), garbage.data(), 100));
  Bytes announcement(AnnouncementSize);
  buildAnnouncement(announcement.data(), 0, image.size(), 1);
  sendFrom(server, announcement);
  sendImage(image);
  // A repeat of position 0 with other bytes: the bytes already held stay as they are.
  sendFrom(server, data(0, garbage.data(), Payload));
  // Data running past the image end: only the bytes inside are taken, and they are held.
  Bytes tail(Payload, 0xEE);
  // Only the first 100 bytes are real image data; the other 1364 lie past the end and are 0xEE, so
  // a write beyond the image would show up in the stored file.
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
  // The three are the oversized datagram, the one of 5 bytes and the one at the image's end. The
  // foreign datagram has its own counter, and the repeat of position 0 is valid data that adds
  // nothing.
  EXPECT_EQ(counts.ignored, 3u);
  // Rounded up: (20000 + 1463) / 1464 is 14. The repeat and the overlapping tail arrive after the
  // image and bring no new bytes, so they do not raise the count.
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

TEST_P(ReceiverTest, OverlappingDatagramsFillOnlyTheirHoles) {
  const Bytes image = randomImage(4000, 2);
  start(image.size());
  // Out of order and overlapping: [1000, 2464), then [0, 1464) and [2000, 3464), then the end.
  sendFrom(server, data(1000, image.data() + 1000, Payload));
  sendFrom(server, data(0, image.data(), Payload));
  sendFrom(server, data(2000, image.data() + 2000, Payload));
  sendFrom(server, data(3464, image.data() + 3464, image.size() - 3464));
  ASSERT_TRUE(waitUntil([&] { return complete(); }));
  EXPECT_EQ(finishAndRead(), image);
  // Each byte counts once despite the overlaps: the first datagram brings 1464 bytes, the second
  // only the 1000 before it, the third the 1000 after it and the last 536, which makes 4000.
  EXPECT_EQ(receiver().counts().newBytes, image.size());
}

TEST_P(ReceiverTest, ASlowWriterMakesTheReceiverReportBusyThenNotBusy) {
  const Bytes image = randomImage(100 * Payload, 3);
  // A ring of 16 entries and a writer delayed by 2000 microseconds face 100 datagrams sent in one
  // go, so the ring fills faster than it empties.
  start(image.size(), 16, 2000);
  sendImage(image);
  // Waits for an empty ring and a last report of Not busy as well, so the list is not read between
  // a Busy and the report that ends it. The reports are copied once, and the empty check comes
  // before back(), which is undefined on an empty vector.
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

TEST_P(ReceiverTest, TheTestLossDropsTheSameDatagramsForTheSameSeed) {
  const Bytes image = randomImage(200 * Payload, 4);
  std::vector<std::pair<uint64_t, uint64_t>> holes[2];
  for (auto& runHoles : holes) {
    pipeline.reset();
    unlink(path);
    start(image.size(), 1024, 0, 0.3, 99);
    sendImage(image);
    // The receive thread adds a batch to its counts one after another: the datagrams first,
    // then the dropped and the new ones.
    ASSERT_TRUE(waitUntil([&] {
      const ReceiverCounts seen = receiver().counts();
      return seen.dataDatagrams == 200 && seen.newData + seen.dropped == 200;
    }));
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

TEST_P(ReceiverTest, ADrainCoversEverythingSentBeforeIt) {
  const Bytes image = randomImage(300 * Payload, 5);
  start(image.size());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (size_t index = static_cast<size_t>(round) * 100; index < static_cast<size_t>(round + 1) * 100;
         ++index) {
      sendFrom(server, data(index * Payload, image.data() + index * Payload, Payload));
    }
    // The drain is requested after the round's last send, and the count is then checked at once
    // for exactly 100, 200 and 300. Polling here would hide a drain that returns too early.
    ASSERT_TRUE(receiver().waitDrained(receiver().requestDrain(), WaitBoundMs));
    EXPECT_EQ(receiver().counts().datagrams, static_cast<uint64_t>(round + 1) * 100);
  }
  EXPECT_TRUE(complete());
  EXPECT_EQ(finishAndRead(), image);
}

INSTANTIATE_TEST_SUITE_P(Sockets, ReceiverTest, ::testing::Values(SocketKind::Plain, SocketKind::Coalescing),
                         [](const ::testing::TestParamInfo<SocketKind>& param) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names.
                           return nameOf(param.param);
                         });

TEST(GroupSocketTest, TakesASegmentedSendAsOneMessageWithItsSegmentSize) {
  const std::string missing = missingOffloads();
  if (!missing.empty()) {
    GTEST_SKIP() << missing;
  }
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  GroupSocket group;
  const char* step = "";
  ASSERT_EQ(openGroupSocket(loopback, in_addr{}, &group, &step), 0) << step;
  EXPECT_TRUE(group.coalescing);
  EXPECT_TRUE(receivesCoalesced(group.socket));
  EXPECT_FALSE(group.joined);
  // Going past the system's limit on receive buffers takes privileges, so the wanted size is
  // demanded only when running as root.
  if (geteuid() == 0) {
    EXPECT_GE(group.receiveBuffer, WantedReceiveBuffer);
  }
  sockaddr_in to{};
  socklen_t length = sizeof(to);
  ASSERT_EQ(getsockname(group.socket, reinterpret_cast<sockaddr*>(&to), &length), 0);
  const int sender = boundSocket("127.0.0.1", 0, false);
  ASSERT_GE(sender, 0);
  // 3044 bytes leave as datagrams of 1472, 1472 and 100 bytes. A single recvmsg below must return
  // them all, with 1472 as the size at which to cut them apart.
  ASSERT_EQ(sendSegmented(sender, to, Bytes(2 * PacketSize + 100, 7), PacketSize), 2 * PacketSize + 100);

  pollfd readable{group.socket, POLLIN, 0};
  // Bounds the wait, so a datagram that never comes fails the test instead of blocking it.
  ASSERT_EQ(poll(&readable, 1, static_cast<int>(WaitBoundMs)), 1);
  static uint8_t buffer[StagingBytes];
  iovec vector{buffer, sizeof(buffer)};
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))] = {};
  msghdr header{};
  header.msg_iov = &vector;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof(control);
  EXPECT_EQ(recvmsg(group.socket, &header, 0), 2 * PacketSize + 100);
  const cmsghdr* size = CMSG_FIRSTHDR(&header);
  // No control message means that the data was not reported as coalesced; the test must stop here
  // before it dereferences the pointer.
  ASSERT_NE(size, nullptr);
  EXPECT_EQ(size->cmsg_level, SOL_UDP);
  EXPECT_EQ(size->cmsg_type, UDP_GRO);
  int segment = 0;
  std::memcpy(&segment, CMSG_DATA(size), sizeof(segment));
  EXPECT_EQ(segment, static_cast<int>(PacketSize));
  close(sender);
  closeSocket(group.socket);
}

// What one case sends, in order. A batch is one segmented send of `count` data datagrams of
// `segment` bytes from `position` on (each the next `segment - 8` image bytes; the last one
// shorter where the image ends); a plain send is one data datagram alone.
enum class SendKind : uint8_t { Batch, Plain, Announcement, PassEnd };

// The defaults describe one full datagram from the server with the image's bytes, so a plain send
// needs only its kind and position, and the markers only their kind.
struct Send {
  SendKind kind;
  uint64_t position = 0;
  uint32_t count = 1;
  uint32_t segment = PacketSize;
  bool foreign = false;  // from the second loopback address
  bool garbage = false;  // 0xEE bytes instead of the image's
};

struct SegmentCase {
  const char* name;
  std::vector<Send> sends;
  uint32_t ringEntries = 1024;
  uint32_t writeDelayUs = 0;
  // What the receiver must count; every case ends with the whole image stored.
  uint64_t datagrams = 0;
  // Counters left out of a case are expected to be exactly 0, not ignored.
  uint64_t foreign = 0;
  uint64_t ignored = 0;
  uint64_t newData = 0;
  std::vector<GroupEventKind> events = {};
};

void PrintTo(const SegmentCase& which, std::ostream* out) { *out << which.name; }

// 50 full payloads and 300 bytes more are 73500 bytes, or 51 datagrams, so a batch that reaches
// the end closes with a short one.
constexpr uint64_t SegmentImageSize = 50 * Payload + 300;

constexpr uint64_t at(uint64_t index) { return index * Payload; }

Send batch(uint64_t position, uint32_t count, uint32_t segment = PacketSize) {
  return Send{SendKind::Batch, position, count, segment};
}

Send foreignBatch(uint64_t position, uint32_t count) {
  Send send = batch(position, count);
  // Foreign data is also garbage, so if any of it were accepted, both the counters and the stored
  // image would be wrong.
  send.foreign = true;
  send.garbage = true;
  return send;
}

Send garbageBatch(uint64_t position, uint32_t count, uint32_t segment = PacketSize) {
  Send send = batch(position, count, segment);
  send.garbage = true;
  return send;
}

const Send Announcement{SendKind::Announcement};
const Send PassEnd{SendKind::PassEnd};

// The totals follow from the sends. In the case with repeats, 3 + 30 + 31 + 5 datagrams make 69;
// the second batch repeats 10 positions and adds 21, which gives 51 new ones. With segments of 512
// bytes, 60 datagrams of 504 image bytes cover 30240, and 30 larger ones carry the rest. No batch
// exceeds 44 full datagrams, 64768 bytes, because one send must fit in a single UDP payload.
const SegmentCase SegmentCases[] = {
    {.name = "BatchesAmongPlainDatagramsAndMarkers",
     .sends = {Announcement, batch(at(0), 10), Send{.kind = SendKind::Plain, .position = at(10)},
               batch(at(11), 1), Announcement, batch(at(12), 39), PassEnd},
     .datagrams = 54,
     .newData = 51,
     .events = {GroupEventKind::Announcement, GroupEventKind::Announcement, GroupEventKind::PassEnd}},
    {.name = "AForeignSendersDatagramsAreIgnored",
     .sends = {foreignBatch(at(0), 20),
               Send{.kind = SendKind::Plain, .position = at(20), .foreign = true, .garbage = true},
               batch(at(0), 44), batch(at(44), 7)},
     .datagrams = 72,
     .foreign = 21,
     .newData = 51},
    {.name = "OversizedSegmentsAreIgnoredAndRepeatsStoredOnce",
     .sends = {garbageBatch(at(0), 3, PacketSize + 100), batch(at(0), 30), batch(at(20), 31),
               garbageBatch(at(0), 5)},
     .datagrams = 69,
     .ignored = 3,
     .newData = 51},
    {.name = "SmallerSegmentsAreDatagramsOfTheirOwnSize",
     .sends = {batch(0, 60, 512), batch(60 * 504, 30)},
     .datagrams = 90,
     .newData = 90},
    {.name = "ARingSmallerThanAMessageTakesEveryDatagram",
     .sends = {batch(at(0), 44), batch(at(44), 7), PassEnd},
     .ringEntries = 16,
     .writeDelayUs = 300,
     .datagrams = 52,
     .newData = 51,
     .events = {GroupEventKind::PassEnd}},
};

class SegmentedSendTest : public ReceiverFixture,
                          public ::testing::WithParamInterface<std::tuple<SocketKind, SegmentCase>> {
 protected:
  void SetUp() override {
    ReceiverFixture::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    openGroup(std::get<0>(GetParam()));
    // A skip inside openGroup returns only from that function, so it has to be noticed here.
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    // Checked for the plain socket as well: its receiver needs no GRO, but the batches still need
    // segmented sends, which the system then delivers to it as separate datagrams.
    const std::string missing = missingOffloads();
    if (!missing.empty()) {
      GTEST_SKIP() << missing;
    }
  }

  // The datagrams of one batch back to back, as the server lays them out for one send.
  static Bytes batchBytes(const Bytes& image, const Send& send) {
    Bytes bytes;
    const uint32_t payload = send.segment - DataHeaderSize;
    for (uint32_t index = 0; index < send.count; ++index) {
      // Widened before the multiplication so that the offset is computed in 64 bits. The position
      // must not lie past the image, or the unsigned subtraction on the next line would wrap.
      const uint64_t position = send.position + static_cast<uint64_t>(index) * payload;
      const size_t count = image.size() - position < payload ? image.size() - position : payload;
      const Bytes content(count, 0xEE);
      Bytes datagram = data(position, send.garbage ? content.data() : image.data() + position, count);
      // The system cuts strictly every segment bytes, so a short datagram in the middle would
      // shift the start of each one after it.
      EXPECT_TRUE(count == payload || index + 1 == send.count) << "a short datagram must end its batch";
      bytes.insert(bytes.end(), datagram.begin(), datagram.end());
    }
    return bytes;
  }

  void sendAll(const Bytes& image, const std::vector<Send>& sends) {
    for (const Send& send : sends) {
      const int from = send.foreign ? foreign : server;
      Bytes marker;
      switch (send.kind) {
        case SendKind::Batch: {
          const Bytes bytes = batchBytes(image, send);
          ASSERT_EQ(sendSegmented(from, groupAddress, bytes, static_cast<uint16_t>(send.segment)),
                    static_cast<ssize_t>(bytes.size()))
              << strerror(errno);
          break;
        }
        case SendKind::Plain:
          // A plain send keeps the default count of 1, so the batch layout is a single datagram
          // and can go out by the ordinary route.
          sendFrom(from, batchBytes(image, send));
          break;
        case SendKind::Announcement:
          marker.resize(AnnouncementSize);
          buildAnnouncement(marker.data(), 0, image.size(), 1);
          sendFrom(from, marker);
          break;
        case SendKind::PassEnd:
          marker.resize(PassEndSize);
          buildPassEnd(marker.data(), image.size());
          sendFrom(from, marker);
          break;
      }
    }
  }
};

TEST_P(SegmentedSendTest, GivesEveryDatagramOnceAsIfSentAlone) {
  const SegmentCase& which = std::get<1>(GetParam());
  const Bytes image = randomImage(SegmentImageSize, 6);
  foreign = boundSocket("127.0.0.2", 0, false);
  ASSERT_GE(foreign, 0) << "this host has no second loopback address";
  start(image.size(), which.ringEntries, which.writeDelayUs);
  sendAll(image, which.sends);

  // A complete image is not enough to wait for, since repeats or the end of the pass may still be
  // on their way. The count is a lower bound here and is checked exactly once the threads have
  // stopped.
  ASSERT_TRUE(waitUntil([&] { return complete() && receiver().counts().datagrams >= which.datagrams; }));
  EXPECT_EQ(finishAndRead(), image);
  const ReceiverCounts counts = receiver().counts();
  EXPECT_EQ(counts.datagrams, which.datagrams);
  EXPECT_EQ(counts.foreign, which.foreign);
  EXPECT_EQ(counts.ignored, which.ignored);
  // What remains after foreign, ignored and marker datagrams is data, repeats included: 69 - 3
  // gives 66 in the case with repeats, 15 more than the new ones.
  EXPECT_EQ(counts.dataDatagrams, which.datagrams - which.foreign - which.ignored - which.events.size());
  EXPECT_EQ(counts.newData, which.newData);
  EXPECT_EQ(counts.newBytes, image.size());
  EXPECT_EQ(counts.dropped, 0u);
  const std::vector<GroupEvent> events = takeEvents();
  ASSERT_EQ(events.size(), which.events.size());
  for (size_t index = 0; index < events.size(); ++index) {
    EXPECT_EQ(events[index].kind, which.events[index]) << "event " << index;
    EXPECT_EQ(events[index].position, events[index].kind == GroupEventKind::PassEnd ? image.size() : 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SegmentedSendTest,
                         ::testing::Combine(::testing::Values(SocketKind::Plain, SocketKind::Coalescing),
                                            ::testing::ValuesIn(SegmentCases)),
                         [](const ::testing::TestParamInfo<std::tuple<SocketKind, SegmentCase>>& param) {
                           return std::string(nameOf(std::get<0>(param.param))) + "_" +
                                  std::get<1>(param.param).name;
                         });

// Every packet size a session may have, from one image byte a datagram to the largest UDP
// payload. Below 28 bytes the announcement is longer than a data datagram, below 16 the end of
// a pass is too: both must still arrive whole.
const uint32_t PacketSizes[] = {MinPacketSize, 20, AnnouncementSize - 1, AnnouncementSize, PacketSize, 65507};

class PacketSizeTest : public ReceiverFixture,
                       public ::testing::WithParamInterface<std::tuple<SocketKind, uint32_t>> {
 protected:
  void SetUp() override {
    ReceiverFixture::SetUp();
    if (!HasFatalFailure()) {
      openGroup(std::get<0>(GetParam()));
    }
    // Set before the test body calls start, which sizes the ring and the receiver from it.
    packetSize = std::get<1>(GetParam());
  }
};

// The data goes out one datagram at a time and, where the system segments sends, in batches as
// the server sends them; the end of the pass rides at the tail of the last batch where it fits
// in a segment, as a network card's coalescing delivers a short datagram after full ones.
TEST_P(PacketSizeTest, EveryDatagramKindArrivesWhole) {
  const uint32_t payload = packetSize - DataHeaderSize;
  // At most 20 datagrams, and no more than fit in 65000 bytes. For 65507 the division gives 0, and
  // the perBatch > 1 condition below then rules batches out; a batch of 0 would never advance the
  // loop.
  const uint32_t perBatch = 65000 / packetSize < 20 ? 65000 / packetSize : 20;
  // 41 full payloads, so no data datagram is short and the end of the pass can follow the last one
  // in the same send.
  const Bytes image = randomImage(static_cast<size_t>(payload) * 41, packetSize);
  const uint64_t datagrams = (image.size() + payload - 1) / payload;
  const bool segmented = missingOffloads().empty() && perBatch > 1;
  start(image.size());

  uint64_t sent = 0;
  // Larger than any datagram of the session, with other bytes for position 0: ignored.
  if (largestDatagram(packetSize) < 65507) {
    sendFrom(server, data(0, Bytes(largestDatagram(packetSize) + 1 - DataHeaderSize, 0xEE).data(),
                          largestDatagram(packetSize) + 1 - DataHeaderSize));
    ++sent;
  }
  Bytes announcement(AnnouncementSize);
  buildAnnouncement(announcement.data(), 0, image.size(), 3);
  sendFrom(server, announcement);
  Bytes passEnd(PassEndSize);
  buildPassEnd(passEnd.data(), image.size());
  sent += 2;

  uint64_t index = 0;
  const auto datagram = [&](uint64_t at) {
    const size_t position = static_cast<size_t>(at * payload);
    return data(position, image.data() + position,
                image.size() - position < payload ? image.size() - position : payload);
  };
  // With segmented sends the first 20 of the 41 go out singly and the other 21 as batches of 20
  // and 1. Without them this loop sends everything, and the batch loop below finds nothing left.
  for (; index < datagrams / 2 || (!segmented && index < datagrams); ++index) {
    sendFrom(server, datagram(index));
  }
  bool passEndSent = false;
  while (index < datagrams) {
    Bytes bytes;
    const uint64_t end = datagrams - index < perBatch ? datagrams : index + perBatch;
    for (; index < end; ++index) {
      const Bytes one = datagram(index);
      bytes.insert(bytes.end(), one.begin(), one.end());
    }
    // A marker longer than a segment would be cut in two and arrive as broken pieces, so for the
    // smallest packet size it is sent alone after the loop.
    if (index == datagrams && PassEndSize <= packetSize) {
      bytes.insert(bytes.end(), passEnd.begin(), passEnd.end());
      passEndSent = true;
    }
    ASSERT_EQ(sendSegmented(server, groupAddress, bytes, static_cast<uint16_t>(packetSize)),
              static_cast<ssize_t>(bytes.size()))
        << strerror(errno);
  }
  if (!passEndSent) {
    sendFrom(server, passEnd);
  }
  sent += datagrams;

  ASSERT_TRUE(waitUntil([&] { return complete() && receiver().counts().datagrams >= sent; }));
  EXPECT_EQ(finishAndRead(), image);
  const ReceiverCounts counts = receiver().counts();
  EXPECT_EQ(counts.datagrams, sent);
  // Leaves the one oversized datagram, or 0 at the largest packet size, where none was sent.
  EXPECT_EQ(counts.ignored, sent - datagrams - 2);
  EXPECT_EQ(counts.newData, datagrams);
  EXPECT_EQ(counts.newBytes, image.size());
  const std::vector<GroupEvent> events = takeEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, GroupEventKind::Announcement);
  EXPECT_EQ(events[0].position, 0u);
  EXPECT_EQ(events[0].length, image.size());
  EXPECT_EQ(events[1].kind, GroupEventKind::PassEnd);
  EXPECT_EQ(events[1].position, image.size());
}

// Two socket kinds and six sizes give 12 tests, with names such as Coalescing_1472.
INSTANTIATE_TEST_SUITE_P(Sizes, PacketSizeTest,
                         ::testing::Combine(::testing::Values(SocketKind::Plain, SocketKind::Coalescing),
                                            ::testing::ValuesIn(PacketSizes)),
                         [](const ::testing::TestParamInfo<std::tuple<SocketKind, uint32_t>>& param) {
                           return std::string(nameOf(std::get<0>(param.param))) + "_" +
                                  std::to_string(std::get<1>(param.param));
                         });

}  // namespace
}  // namespace brantis
