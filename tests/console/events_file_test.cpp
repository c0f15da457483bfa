// Where the events go: a file is appended to on a line of its own and opened anew on a
// hang-up after a rotation, a file of the image is refused, a FIFO without a reader is waited
// for only so long, and a reader that stops reading holds the stop only for the stream's bound.
#include "console/events_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "console/scratch_folder.h"
#include "session/multicast_server.h"

namespace brantis {
namespace {

using nlohmann::json;

// Generous: the stop gives the file up after a tenth of this.
constexpr int StopBoundMilliseconds = 30000;

class EventsFolder : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch_.made()); }
  std::string path(const std::string& name) { return scratch_.path(name); }
  std::string write(const std::string& name, const std::string& text) { return scratch_.write(name, text); }
  static std::string read(const std::string& full) { return ScratchFolder::read(full); }

  ScratchFolder scratch_{"brantis-events-file"};
  const std::string& folder_ = scratch_.folder();
};

// Writes one event through a stream opened on the path; the stream's status and its stderr.
std::pair<int, std::string> writeOneEvent(const char* path, const EventsFileOptions& options) {
  EventStream stream;
  testing::internal::CaptureStderr();
  const int status = openEventsFile(stream, path, options);
  stream.emit(json{{"event", "test"}});
  stream.stop();
  return {status, testing::internal::GetCapturedStderr()};
}

TEST_F(EventsFolder, TheFirstNewEventStartsOnALineOfItsOwn) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "{\"event\":\"test\"}\n"},
      {"{\"event\":\"old\"}\n", "{\"event\":\"old\"}\n{\"event\":\"test\"}\n"},
      {"{\"event\":\"cut", "{\"event\":\"cut\n{\"event\":\"test\"}\n"},
  };
  for (const auto& [before, after] : cases) {
    SCOPED_TRACE(before);
    const std::string file = write("events.jsonl", before);
    const auto [status, errors] = writeOneEvent(file.c_str(), EventsFileOptions{});
    EXPECT_EQ(status, 0) << errors;
    EXPECT_EQ(read(file), after);
  }
}

// A log rotation renames the events file and sends SIGHUP: the events after the hang-up go
// to a new file of that name, those before it stay in the renamed one. A non-blocking pipe
// stands in for the signalfd, so that no signal reaches the test's process.
TEST_F(EventsFolder, AHangUpOpensTheFileAnewByItsName) {
  const std::string first = "{\"event\":\"first\"}\n";
  const std::string later = "{\"event\":\"second\"}\n{\"event\":\"third\"}\n";
  const struct {
    const char* what;
    bool hangUp;
    bool nameIsAFolder;
    std::string renamedHolds;
    bool newFileMade;
    const char* said;
  } cases[] = {
      {"renamed, then a hang-up", true, false, first, true, "is opened anew"},
      {"renamed without a hang-up", false, false, first + later, false, ""},
      {"a hang-up while the name cannot be opened", true, true, first + later, false,
       "cannot be opened anew (Is a directory); the events go on to the file opened before"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    const std::string file = path("room.events");
    const std::string renamed = path("room.events.1");
    int hangUp[2] = {-1, -1};
    ASSERT_EQ(pipe2(hangUp, O_NONBLOCK | O_CLOEXEC), 0);
    EventsFileReopen reopen;
    reopen.hangUpDescriptor = hangUp[0];
    EventsFileOptions options;
    options.reopen = &reopen;
    EventStream stream;
    testing::internal::CaptureStderr();
    ASSERT_EQ(openEventsFile(stream, file.c_str(), options), 0);
    stream.emit(json{{"event", "first"}});
    // The first event is in the file before the rotation.
    for (int look = 0; look < 1000 && read(file) != first; ++look) {
      usleep(10000);
    }
    ASSERT_EQ(read(file), first);
    ASSERT_EQ(rename(file.c_str(), renamed.c_str()), 0);
    if (test.nameIsAFolder) {
      ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
    }
    if (test.hangUp) {
      ASSERT_EQ(::write(hangUp[1], "h", 1), 1);
    }
    stream.emit(json{{"event", "second"}});
    stream.emit(json{{"event", "third"}});
    stream.stop();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read(renamed), test.renamedHolds);
    struct stat made {};
    EXPECT_EQ(stat(file.c_str(), &made) == 0 && S_ISREG(made.st_mode), test.newFileMade);
    if (test.newFileMade) {
      EXPECT_EQ(read(file), later);
    }
    EXPECT_NE(said.find(test.said), std::string::npos) << said;
    if (!test.hangUp) {
      EXPECT_EQ(said, "");
    }
    if (test.nameIsAFolder) {
      rmdir(file.c_str());
    }
    unlink(file.c_str());
    unlink(renamed.c_str());
    close(hangUp[0]);
    close(hangUp[1]);
  }
}

TEST_F(EventsFolder, AFileOfTheImageIsRefusedAndLeftAlone) {
  const std::string image = write("disk.img", "first file");
  write("disk.1", "second file");
  const std::string linked = path("linked");
  ASSERT_EQ(link((folder_ + "/disk.1").c_str(), linked.c_str()), 0);
  const std::u16string imageName(image.begin(), image.end());
  MulticastServer server;
  SessionSettings settings;
  settings.given = SettingsImageName;
  settings.imageName = imageName.c_str();
  ASSERT_EQ(server.configure(settings), SettingsOutcome::Stored);
  EventsFileOptions options;
  options.server = &server;
  const struct {
    const char* what;
    std::string events;
    const char* file;
  } cases[] = {
      {"the first file", image, "file 1 of the image"},
      {"a continuation file", folder_ + "/disk.1", "file 2 of the image"},
      {"another name of a continuation file", linked, "file 2 of the image"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    const std::string before = read(test.events);
    const auto [status, errors] = writeOneEvent(test.events.c_str(), options);
    EXPECT_EQ(status, 64);
    EXPECT_EQ(errors, "brantis-server: the events file " + test.events + " is " + test.file +
                          "; the events would be written into the image: name another events file\n");
    EXPECT_EQ(read(test.events), before);
  }
  const std::string other = path("events.jsonl");
  EXPECT_EQ(writeOneEvent(other.c_str(), options).first, 0) << "a file beside the image is taken";

  // A link to the image put in a rotated file's place is not opened anew at the hang-up.
  const std::string rotated = path("events.jsonl.1");
  ASSERT_EQ(rename(other.c_str(), rotated.c_str()), 0);
  int hangUp[2] = {-1, -1};
  ASSERT_EQ(pipe2(hangUp, O_NONBLOCK | O_CLOEXEC), 0);
  EventsFileReopen reopen;
  reopen.hangUpDescriptor = hangUp[0];
  options.reopen = &reopen;
  EventStream stream;
  testing::internal::CaptureStderr();
  ASSERT_EQ(openEventsFile(stream, other.c_str(), options), 0);
  ASSERT_EQ(rename(other.c_str(), (other + ".2").c_str()), 0);
  ASSERT_EQ(symlink(image.c_str(), other.c_str()), 0);
  ASSERT_EQ(::write(hangUp[1], "h", 1), 1);
  const std::string imageBefore = read(image);
  stream.emit(json{{"event", "after"}});
  stream.stop();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(read(image), imageBefore);
  EXPECT_NE(read(other + ".2").find("\"after\""), std::string::npos);
  EXPECT_NE(said.find("is now a file of the image; the events go on to the file opened before"),
            std::string::npos)
      << said;
  close(hangUp[0]);
  close(hangUp[1]);
}

// The wait ends after its bound, or at once when a stop is asked for; either way the server
// serves without events.
TEST_F(EventsFolder, AFifoWithoutAReaderIsGivenUpAfterTheWait) {
  const std::string fifo = path("events.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string waits =
      "brantis-server: the events FIFO " + fifo + " has no reader; waiting up to 1 s for one\n";
  const struct {
    const char* what;
    bool stopAsked;
    std::string said;
  } cases[] = {
      {"nobody comes", false,
       waits + "brantis-server: no reader opened the events FIFO " + fifo +
           " within 1 s; serving without events\n"},
      {"a stop signal comes", true,
       waits + "brantis-server: asked to stop while the events FIFO " + fifo +
           " has no reader; serving without events\n"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    int stop[2] = {-1, -1};
    ASSERT_EQ(pipe(stop), 0);
    if (test.stopAsked) {
      ASSERT_EQ(::write(stop[1], "s", 1), 1);
    }
    EventsFileOptions options;
    options.readerWaitMilliseconds = 1000;
    options.stopDescriptor = stop[0];
    EventStream stream;
    testing::internal::CaptureStderr();
    EXPECT_EQ(openEventsFile(stream, fifo.c_str(), options), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), test.said);
    EXPECT_FALSE(stream.wanted()) << "no events are built for nobody";
    close(stop[0]);
    close(stop[1]);
  }
}

TEST_F(EventsFolder, AReaderThatDoesNotReadHoldsTheStopOnlyForItsBound) {
  const std::string fifo = path("events.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::atomic<bool> stopped{false};
  std::string errors;
  std::thread server([&] {
    EventStream stream;
    stream.exitWaitMilliseconds = 1000;
    testing::internal::CaptureStderr();
    EXPECT_EQ(openEventsFile(stream, fifo.c_str(), EventsFileOptions{}), 0);
    // Far more than the FIFO holds.
    const std::string padding(4000, 'x');
    for (int index = 0; index < 200; ++index) {
      stream.emit(json{{"event", "test"}, {"padding", padding}});
    }
    stream.stop();
    errors = testing::internal::GetCapturedStderr();
    stopped.store(true);
  });
  for (int waited = 0; waited < StopBoundMilliseconds && !stopped.load(); waited += 10) {
    usleep(10000);
  }
  EXPECT_TRUE(stopped.load()) << "the stop waits for a reader that does not read";
  if (!stopped.load()) {
    // The stuck stream would outlive the test: draining the FIFO lets it end.
    char chunk[65536];
    for (int round = 0; round < 1000 && !stopped.load(); ++round) {
      if (::read(reader, chunk, sizeof chunk) <= 0) {
        usleep(1000);
      }
    }
  }
  server.join();
  close(reader);
  EXPECT_EQ(errors, "brantis-server: the events cannot be written to " + fifo +
                        " (its reader did not take them within 1 s of the exit); no more events are written "
                        "there\n");
}

}  // namespace
}  // namespace brantis
