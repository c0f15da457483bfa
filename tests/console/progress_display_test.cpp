/*
 * Checks the progress texts and their arithmetic with fixed figures, then runs the display's
 * worker against real image sets. The worker writes its status lines into one end of a pipe, and
 * the tests read them back from the other end and search them as text. The image set is shared
 * with the worker, so a test holds ImageFileSet::Access while it seeks in the set or looks at its
 * state. The last fixture also sends datagrams on a thread of its own, so that the position moves
 * while the display samples it.
 */
#include "console/progress_display.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "multicast/multicast_test_support.h"
#include "multicast/multicaster_peer.h"
#include "platform/clock.h"
#include "protocol/datagrams.h"
#include "session/multicast_server.h"
#include "session/server_test_peer.h"

namespace brantis {
namespace {

// One set of figures with the two texts it must give. The braces hold, in order, the position, the
// total, the rate in bytes a second, the number of ready clients and whether the multicast is
// paused.
struct TextCase {
  const char* name;
  ProgressFigures figures;
  const char* status;
  const char* log;
};

class ProgressTextTest : public ::testing::TestWithParam<TextCase> {};

// Both formatters return the length without the terminating null, hence the comparison with
// strlen. The second call reuses the buffer and must replace the first text completely.
TEST_P(ProgressTextTest, ShowsTheFigures) {
  const TextCase& example = GetParam();
  char text[200];
  EXPECT_EQ(formatProgressStatus(text, sizeof text, example.figures), strlen(example.status));
  EXPECT_STREQ(text, example.status);
  EXPECT_EQ(formatProgressLogText(text, sizeof text, example.figures), strlen(example.log));
  EXPECT_STREQ(text, example.log);
}

// Amounts are in units of 1024, so 5'000 bytes show as 4.9 KiB. The closing lambda turns each name
// into part of the test's name, so a new case needs a unique one of letters and digits without
// spaces.
INSTANTIATE_TEST_SUITE_P(
    Figures, ProgressTextTest,
    ::testing::Values(
        // 430.3 MiB of 1.00 GiB at 107.1 MiB/s leaves 5.54 s, shown rounded up.
        TextCase{"Running",
                 {451'200'000, 1'073'741'824, 112'300'000, 3, false},
                 "Multicast  42%  430.3 MiB of 1.00 GiB  107.1 MiB/s  3 ready  ETA 0:00:06",
                 "Progress 42%: 430.3 MiB of 1.00 GiB, 107.1 MiB/s, 3 ready clients, ETA 0:00:06"},
        // Nothing has moved yet: no time can be told.
        TextCase{"NothingMovedYet",
                 {0, 5'000, 0, 1, false},
                 "Multicast   0%  0 B of 4.9 KiB  0.0 MiB/s  1 ready  ETA --:--:--",
                 "Progress 0%: 0 B of 4.9 KiB, 0.0 MiB/s, 1 ready client, ETA --:--:--"},
        // Paused: the time left is not shown, whatever the last rate was.
        TextCase{"Paused",
                 {2'500'000'000, 5'000'000'000, 80'000'000, 20, true},
                 "Multicast  50%  2.33 GiB of 4.66 GiB  76.3 MiB/s  20 ready  paused",
                 "Progress 50%: 2.33 GiB of 4.66 GiB, 76.3 MiB/s, 20 ready clients, paused"},
        // Hours, minutes and seconds: 3.6e12 bytes left at 1e6 bytes a second.
        TextCase{"HoursLeft",
                 {400'000'000'000, 4'000'000'000'000, 1'000'000, 0, false},
                 "Multicast  10%  372.53 GiB of 3.64 TiB  1.0 MiB/s  0 ready  ETA 1000:00:00",
                 "Progress 10%: 372.53 GiB of 3.64 TiB, 1.0 MiB/s, 0 ready clients, ETA 1000:00:00"},
        // At the end: 100 per cent and nothing left.
        TextCase{"AtTheEnd",
                 {999'999, 999'999, 3'000'000, 2, false},
                 "Multicast 100%  976.6 KiB of 976.6 KiB  2.9 MiB/s  2 ready  ETA 0:00:00",
                 "Progress 100%: 976.6 KiB of 976.6 KiB, 2.9 MiB/s, 2 ready clients, ETA 0:00:00"}),
    [](const ::testing::TestParamInfo<TextCase>& example) { return std::string(example.param.name); });

struct PercentCase {
  uint64_t position;
  uint64_t total;
  uint32_t percent;
};

// The last row fails if the position is multiplied by 100 before dividing, because that product
// does not fit in 64 bits.
TEST(ProgressPercentTest, IsTruncatedAndBounded) {
  const PercentCase cases[] = {
      {0, 0, 0},                         // an empty image divides by nothing
      {999, 1000, 99},                   // truncated, never rounded up to a finished look
      {1000, 1000, 100},                 //
      {5000, 1000, 100},                 // a position past the end (a later pass) stays at 100
      {UINT64_MAX / 2, UINT64_MAX, 50},  // no overflow on the largest sizes
  };
  for (const PercentCase& example : cases) {
    EXPECT_EQ(progressPercent(example.position, example.total), example.percent)
        << example.position << " of " << example.total;
  }
}

TEST(ProgressSecondsLeftTest, RoundsUpAndKnowsWhenItCannotTell) {
  // At a rate of zero the answer is -1, which the texts show as --:--:--. At 30 bytes a second,
  // 100 bytes take 3.33 s and count as 4, while 10 bytes at 10 a second are exactly 1 and gain no
  // extra second.
  EXPECT_EQ(progressSecondsLeft({0, 100, 0, 1, false}), -1);
  EXPECT_EQ(progressSecondsLeft({0, 100, 30, 1, false}), 4);
  EXPECT_EQ(progressSecondsLeft({90, 100, 10, 1, false}), 1);
  // A position past the total leaves nothing to send. The difference, 100 - 200, must not turn
  // into a huge or negative time.
  EXPECT_EQ(progressSecondsLeft({200, 100, 10, 1, false}), 0);
}

// Twelve bytes hold eleven characters and the null. The result is the length actually stored, 11,
// and not the length the whole text would have had.
TEST(ProgressTextTest, ACutTextStaysTerminated) {
  const ProgressFigures figures{451'200'000, 1'073'741'824, 112'300'000, 3, false};
  char text[12];
  // Filled with x so that a missing terminator cannot be hidden by a zero that happened to be in
  // the buffer.
  memset(text, 'x', sizeof text);
  EXPECT_EQ(formatProgressStatus(text, sizeof text, figures), sizeof text - 1);
  EXPECT_STREQ(text, "Multicast  ");
  EXPECT_EQ(formatProgressLogText(text, sizeof text, figures), sizeof text - 1);
  EXPECT_STREQ(text, "Progress 42");
}

// A worker against a real image set, its status lines read from a pipe.
class ProgressDisplayTest : public ::testing::Test {
 protected:
  // Makes a set of two files, 6000 and 4000 bytes, which the display shows as 9.8 KiB. Only the
  // first file is named to the set; the second has to be found from it.
  void SetUp() override {
    ASSERT_NE(mkdtemp(folder_), nullptr);
    const std::string base = std::string(folder_) + "/disk";
    std::ofstream(base + ".zev") << std::string(6000, 'a');
    std::ofstream(base + ".1") << std::string(4000, 'b');
    const std::string first = base + ".zev";
    // Widening byte by byte gives correct UTF-16 only because the path is plain ASCII.
    const std::u16string name(first.begin(), first.end());
    ASSERT_EQ(core_.files.setFileName(name.c_str()), Result::Success);
    int ends[2];
    // Both ends are non-blocking: a read from an empty pipe returns at once, and a write to a full
    // one fails and does not hold up the worker.
    ASSERT_EQ(pipe2(ends, O_NONBLOCK), 0);
    readEnd_ = ends[0];
    writeEnd_ = ends[1];
  }

  // The display is local to the test body, so it is gone before its descriptor is closed here. The
  // files go before the folder because rmdir removes only an empty one.
  void TearDown() override {
    close(readEnd_);
    close(writeEnd_);
    const std::string base = std::string(folder_) + "/disk";
    unlink((base + ".zev").c_str());
    unlink((base + ".1").c_str());
    rmdir(folder_);
  }

  // What the pipe holds after waiting up to about five seconds for `part`.
  std::string readUntil(const std::string& part) {
    // Text gathers in received_ over several calls, so a part that has already arrived returns at
    // once without reading more. On a timeout the text so far is returned, and the caller has to
    // check it.
    for (int attempt = 0; attempt < 500 && received_.find(part) == std::string::npos; ++attempt) {
      pollfd entry{readEnd_, POLLIN, 0};
      if (poll(&entry, 1, 10) == 1) {
        char chunk[512];
        const ssize_t got = read(readEnd_, chunk, sizeof chunk);
        if (got > 0) {
          received_.append(chunk, static_cast<size_t>(got));
        }
      }
    }
    return received_;
  }

  // mkdtemp replaces the six X in place, so this must be a writable array, and it holds the real
  // folder name afterwards.
  char folder_[40] = "/tmp/progress_display_test.XXXXXX";
  MulticastServer server_;
  // Refers into server_ and so must be declared after it.
  SessionCore& core_ = coreOf(server_);
  int readEnd_ = -1;
  int writeEnd_ = -1;
  std::string received_;
};

TEST_F(ProgressDisplayTest, TakingTheSizeLeavesTheStreamWhereTheMulticastStands) {
  {
    // The braces release the set before the display starts, since the worker needs the same lock
    // to sample. Position 7000 is 1000 bytes into the second file and 70 per cent of 10000.
    const ImageFileSet::Access hold(core_.files);
    ASSERT_EQ(core_.files.seekTo(7000), Result::Success);  // in the second file, the set not yet scanned
  }
  ProgressDisplay display(server_, writeEnd_);
  ASSERT_TRUE(display.start());
  const std::string text = readUntil("6.8 KiB of 9.8 KiB");
  EXPECT_NE(text.find("Multicast  70%  6.8 KiB of 9.8 KiB"), std::string::npos) << text;
  display.stop();
  const ImageFileSet::Access hold(core_.files);
  // The worker has to scan both files to learn the total, yet the position and the open stream
  // must be as the test left them.
  EXPECT_TRUE(core_.files.isScanned());
  EXPECT_EQ(core_.files.tell(), 7000u);
  EXPECT_TRUE(core_.files.isOpen());
}

// Here the set is named but never opened. The worker still has to find the 10000 bytes, and must
// leave no file open behind it.
TEST_F(ProgressDisplayTest, AClosedSetStaysClosed) {
  ProgressDisplay display(server_, writeEnd_);
  ASSERT_TRUE(display.start());
  readUntil("of 9.8 KiB");
  display.stop();
  const ImageFileSet::Access hold(core_.files);
  EXPECT_EQ(core_.files.totalSize(), 10000u);
  EXPECT_FALSE(core_.files.isOpen());
}

TEST_F(ProgressDisplayTest, TheStatusLineIsRedrawnInPlaceAndClearedAtTheEnd) {
  // Set before the start, so that the first line drawn already says paused.
  MulticasterPeer(core_.multicast).paused.store(true);
  ProgressDisplay display(server_, writeEnd_);
  ASSERT_TRUE(display.start());
  readUntil("paused");
  display.stop();
  const std::string text = readUntil("\r\x1b[K");
  // The clearing sequence is four bytes: carriage return, escape, [ and K. With less text, size()
  // - 4 would wrap around and substr would throw.
  ASSERT_GE(text.size(), 4u);
  EXPECT_EQ(text.front(), '\r');
  EXPECT_EQ(text.find('\n'), std::string::npos) << "a status line never scrolls the terminal";
  EXPECT_EQ(text.substr(text.size() - 4), "\r\x1b[K") << "the last thing written clears the line";
}

TEST_F(ProgressDisplayTest, ARestartReplacesTheWorker) {
  ProgressDisplay display(server_, writeEnd_);
  ASSERT_TRUE(display.start());
  readUntil("of 9.8 KiB");
  ASSERT_TRUE(display.start());  // stops the first worker, which clears its line
  display.stop();
  display.stop();  // a second stop finds nothing to stop
  std::string text = readUntil("\r\x1b[K");
  size_t clears = 0;
  // Counts a clear only where it directly follows another carriage return, so a single return
  // before the erase code does not match.
  for (size_t at = text.find("\r\r\x1b[K"); at != std::string::npos; at = text.find("\r\r\x1b[K", at + 1)) {
    ++clears;
  }
  EXPECT_EQ(clears, 2u) << "each worker draws, then clears its line once";
}

// A paced pass as the multicast thread sends it, on a thread of its own, to a loopback
// receiver, while the display samples: each sample takes the set's lock, which the sender
// comes back for once per datagram.
class PacedPassProgressTest : public ::testing::Test {
 protected:
  static constexpr uint32_t Datagrams = 1500;  // 4.5 s at 3 ms each
  // A whole number of full payloads, so the pass ends exactly with its last datagram and none is
  // short.
  static constexpr uint64_t ImageBytes =
      Datagrams * static_cast<uint64_t>(DefaultPacketSize - DataHeaderSize);

  // Prepares by hand what a pass needs: a named image, a loopback address and port to send to, one
  // client in the table, reserved read-ahead and an open sending side.
  void SetUp() override {
    folder_ = test_support::makeTempFolder("brantis-paced-progress");
    ASSERT_FALSE(folder_.empty());
    image_ = folder_ + "/disk.zev";
    ASSERT_TRUE(test_support::writeImageFile(image_, ImageBytes));
    ASSERT_EQ(test_support::nameImage(core_, image_), Result::Success);
    uint16_t port = 0;
    receiver_ = test_support::openLoopbackReceiver(&port);
    ASSERT_GE(receiver_, 0);
    core_.multicastPort = port;
    core_.multicastAddressText = test_support::newText("127.0.0.1");
    ASSERT_TRUE(test_support::addListenerSlot(core_));
    listener_ = test_support::listenOn("127.0.0.1");
    connection_ = test_support::connectTo(listener_);
    uint32_t index = 0;
    ASSERT_EQ(test_support::addToTable(core_, connection_, &index), 0u);
    {
      const ImageFileSet::Access hold(core_.files);
      ASSERT_EQ(core_.files.seekTo(0), Result::Success);
      ASSERT_TRUE(core_.files.reserveReadAhead(ImageFileSet::ReadAheadBytes));
    }
    ASSERT_TRUE(test_support::openGroupSending(core_, DefaultPacketSize));
    // The range is the whole image. The position and the remaining bytes must always add up to its
    // end, and sendPass keeps them so.
    MulticasterPeer(core_.multicast).rangeStart = 0;
    MulticasterPeer(core_.multicast).sendPosition = 0;
    MulticasterPeer(core_.multicast).rangeEnd = ImageBytes;
    MulticasterPeer(core_.multicast).rangeRemaining = ImageBytes;
    MulticasterPeer(core_.multicast).activePacketDelayTicks = 30000;  // 3 ms
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_NONBLOCK), 0);
    readEnd_ = ends[0];
    writeEnd_ = ends[1];
  }

  void TearDown() override {
    test_support::closeGroupSending(core_);
    for (int descriptor :
         {receiver_, listener_, connection_.accepted, connection_.connecting, readEnd_, writeEnd_}) {
      if (descriptor >= 0) {
        close(descriptor);
      }
    }
    std::remove(image_.c_str());
    rmdir(folder_.c_str());
  }

  // Sends the range's datagrams until told to stop; every datagram is sent or the run fails.
  void sendPass(const std::atomic<bool>& stop, std::atomic<bool>& failed) {
    // The stop flag is looked at between datagrams, so a stop waits for at most the one being
    // sent.
    for (uint32_t i = 0; i < Datagrams && !stop.load(); ++i) {
      uint32_t sent = 0;
      if (MulticasterPeer(core_.multicast).sendDataDatagram(&sent) != Result::Complete) {
        failed = true;
        return;
      }
      MulticasterPeer(core_.multicast).sendPosition += sent;
      MulticasterPeer(core_.multicast).rangeRemaining -= sent;
    }
  }

  MulticastServer server_;
  SessionCore& core_ = coreOf(server_);
  std::string folder_;
  std::string image_;
  int receiver_ = -1;
  int listener_ = -1;
  test_support::LoopbackPair connection_;
  int readEnd_ = -1;
  int writeEnd_ = -1;
};

TEST_F(PacedPassProgressTest, TheStatusLineFollowsTheStreamWhileThePassRuns) {
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::atomic<bool> passEnded{false};
  std::thread sender([&] {
    sendPass(stop, failed);
    passEnded = true;
  });
  ProgressDisplay display(server_, writeEnd_);
  ASSERT_TRUE(display.start());
  // The amounts the status lines showed while the sender was still in its pass.
  std::set<std::string> amounts;
  std::string text;
  // Ends at the second distinct amount, at the end of the pass, or after 1000 looks of up to 10 ms
  // each.
  for (int look = 0; look < 1000 && !passEnded.load() && amounts.size() < 2; ++look) {
    pollfd entry{readEnd_, POLLIN, 0};
    if (poll(&entry, 1, 10) != 1) {
      continue;
    }
    char chunk[512];
    const ssize_t got = read(readEnd_, chunk, sizeof chunk);
    // Read after the bytes are taken: if the pass is still running now, they were written during
    // it. Asking before the read could count a line drawn after the end.
    const bool during = !passEnded.load();
    if (got <= 0 || !during) {
      continue;
    }
    text.append(chunk, static_cast<size_t>(got));
    // Searches the whole text again each time, because a line may be split between two reads; the
    // set drops repeats. From "42%  430.3 MiB of 1.00 GiB" it takes "430.3 MiB".
    for (size_t at = text.find("%  "); at != std::string::npos; at = text.find("%  ", at + 1)) {
      const size_t of = text.find(" of ", at);
      if (of != std::string::npos) {
        amounts.insert(text.substr(at + 3, of - at - 3));
      }
    }
  }
  // Two amounts are proof enough, so the rest of the pass is cut short before the join.
  stop = true;
  sender.join();
  display.stop();
  EXPECT_FALSE(failed.load());
  EXPECT_GE(amounts.size(), 2u) << "the display saw no movement during the pass: " << text;
}

}  // namespace
}  // namespace brantis
