// The event stream: lines stay whole and in each emitter's order however many threads emit at
// once, every sink gets every event, and a file that cannot be written is given up with one
// line on standard error while the other sinks go on.
#include "console/event_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "console/events_file.h"

namespace brantis {
namespace {

using nlohmann::json;

// Counts what a callback sink receives.
void countEvent(void* context, const json&) { static_cast<std::atomic<uint32_t>*>(context)->fetch_add(1); }

// A file in a fresh folder, removed at the end.
class EventFile {
 public:
  EventFile() {
    // mkdtemp writes the chosen name over the six X's, so the template has to be a writable array
    // and not a string literal.
    char folder[] = "/tmp/brantis-events-XXXXXX";
    folder_ = mkdtemp(folder);
    path_ = folder_ + "/events.jsonl";
  }
  ~EventFile() {
    // rmdir removes only an empty folder, so the file goes first.
    unlink(path_.c_str());
    rmdir(folder_.c_str());
  }
  const std::string& path() const { return path_; }
  std::vector<std::string> lines() const {
    std::vector<std::string> found;
    std::string text;
    const int descriptor = open(path_.c_str(), O_RDONLY);
    char chunk[65536];
    // A file that cannot be opened leaves the descriptor at -1: the loop body never runs and the
    // result is an empty list, which the caller's line count then catches.
    for (ssize_t got = 0; descriptor >= 0 && (got = read(descriptor, chunk, sizeof chunk)) > 0;) {
      text.append(chunk, static_cast<size_t>(got));
    }
    if (descriptor >= 0) {
      close(descriptor);
    }
    // start stands just behind the last newline found, so it equals the text's size only if
    // nothing follows that newline. The text "a\nb" gives the one line "a", leaves start at 2 of 3
    // bytes and fails the check.
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
      found.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    EXPECT_EQ(start, text.size()) << "the file ends in a whole line";
    return found;
  }

 private:
  std::string folder_;
  std::string path_;
};

// The callback must count 8 * 300 = 2400 events and the file must hold as many lines; the sequence
// numbers then show the order within each emitter.
TEST(EventStream, LinesStayWholeUnderConcurrentEmitters) {
  constexpr int Emitters = 8;
  constexpr int EventsEach = 300;
  // Longer than a pipe's atomic write, so that a line written in pieces would show.
  const std::string padding(9000, 'x');
  EventFile file;
  std::atomic<uint32_t> counted{0};
  {
    EventStream stream;
    ASSERT_EQ(openEventsFile(stream, file.path().c_str(), EventsFileOptions{}), 0);
    ASSERT_TRUE(stream.addSink(countEvent, &counted));
    std::vector<std::thread> emitters;
    for (int emitter = 0; emitter < Emitters; ++emitter) {
      emitters.emplace_back([&stream, &padding, emitter] {
        for (int sequence = 0; sequence < EventsEach; ++sequence) {
          stream.emit(
              json{{"event", "test"}, {"emitter", emitter}, {"sequence", sequence}, {"padding", padding}});
        }
      });
    }
    // The joins come before the stop, because an event emitted after the stop reaches no sink and
    // would be missing from both counts.
    for (std::thread& emitter : emitters) {
      emitter.join();
    }
    stream.stop();
    EXPECT_EQ(stream.droppedCount(), 0u);
  }
  EXPECT_EQ(counted.load(), static_cast<uint32_t>(Emitters * EventsEach)) << "every sink gets every event";
  const std::vector<std::string> lines = file.lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(Emitters * EventsEach));
  int next[Emitters] = {};
  for (const std::string& line : lines) {
    // With exceptions turned off, parse returns a discarded value for broken text. That is no
    // object, so a torn line fails the assertion below instead of throwing.
    const json event = json::parse(line, nullptr, false);
    ASSERT_TRUE(event.is_object()) << line.substr(0, 80);
    const int emitter = event["emitter"];
    // Each emitter has its own counter, as lines of different emitters may mix freely. A lost,
    // doubled or swapped line shows as a sequence number other than the next one expected.
    EXPECT_EQ(event["sequence"], next[emitter]++) << "each emitter's events in its order";
  }
}

TEST(EventStream, AFileThatCannotBeWrittenIsGivenUpOnceAndTheOtherSinksGoOn) {
  EventStream stream;
  std::atomic<uint32_t> counted{0};
  // /dev/full can be opened for writing, but each write to it fails with ENOSPC, so the failure
  // comes while events are written and not at the opening.
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ASSERT_TRUE(stream.addFile(full, true, "/dev/full"));
  ASSERT_TRUE(stream.addSink(countEvent, &counted));
  testing::internal::CaptureStderr();
  for (int index = 0; index < 5; ++index) {
    stream.emit(json{{"event", "test"}, {"index", index}});
  }
  stream.stop();
  const std::string errors = testing::internal::GetCapturedStderr();
  // Comparing the whole captured text, and not searching in it, is what proves that five events
  // lead to a single message.
  EXPECT_EQ(
      errors,
      "brantis-server: the events cannot be written to /dev/full (No space left on device); no more events "
      "are written there\n");
  EXPECT_EQ(counted.load(), 5u);
}

TEST(EventStream, EventsAreWantedOnlyWithASinkAndUntilTheStop) {
  EventStream stream;
  EXPECT_FALSE(stream.wanted());
  std::atomic<uint32_t> counted{0};
  ASSERT_TRUE(stream.addSink(countEvent, &counted));
  EXPECT_TRUE(stream.wanted());
  stream.stop();
  EXPECT_FALSE(stream.wanted());
  // An emit after the stop is allowed and has no effect: the sink is still registered, yet its
  // count stays 0.
  stream.emit(json{{"event", "late"}});
  EXPECT_EQ(counted.load(), 0u);
}

TEST(EventStream, AnEventsFileThatCannotBeOpenedIsAnExitStatus) {
  EventStream stream;
  testing::internal::CaptureStderr();
  // The missing parent folder makes the opening fail. The failure comes back as a status and adds
  // no sink, so the stream still wants no events.
  EXPECT_EQ(openEventsFile(stream, "/nonexistent-folder/events.jsonl", EventsFileOptions{}),
            ExitEventsFileUnusable);
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "brantis-server: the events file /nonexistent-folder/events.jsonl cannot be opened: No such file or "
      "directory\n");
  EXPECT_FALSE(stream.wanted());
}

}  // namespace
}  // namespace brantis
