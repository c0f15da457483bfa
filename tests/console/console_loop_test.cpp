/*
 * Drives a ConsoleLoop with a real ConsoleServer and OutputWriter, and checks the text it writes
 * and the status it ends with. The loop writes through the writer into a pipe, which a reader
 * thread empties into a string. Commands come in directly through executeLine or runControlLine,
 * or through a pipe handed to run(), while client events are posted as snapshots. As run() blocks,
 * tests that must react to its output use a second thread that waits for a text and then sends
 * input or requests an exit. Exit codes such as 98 and 99 mark a wait that went wrong, so a broken
 * loop fails a test instead of hanging it.
 */
#include "console/console_loop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "console/console_server.h"
#include "console/control_reply.h"
#include "console/output_writer.h"
#include "multicast/multicaster_peer.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "server/client_events.h"
#include "server/log.h"
#include "session/server_configure_support.h"
#include "session/server_test_peer.h"
#include "ui/startup_config.h"
#include "ui/texts.h"

namespace brantis {
namespace {

// The program's output as the test sees it: a pipe drained by a reader thread.
class CapturedOutput {
 public:
  // The pipe is emptied all the time, because a full pipe would block the program's writer. The
  // thread starts in the constructor's body, when the mutex and the text, though declared after
  // it, are already made.
  CapturedOutput() {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    readEnd_ = ends[0];
    writeEnd_ = ends[1];
    reader_ = std::thread([this] {
      char chunk[4096];
      for (;;) {
        const ssize_t received = read(readEnd_, chunk, sizeof chunk);
        // Zero means that the write end is closed and everything in the pipe has been read, which
        // is how finish() ends this thread.
        if (received <= 0) {
          return;
        }
        std::lock_guard<std::mutex> hold(mutex_);
        text_.append(chunk, static_cast<size_t>(received));
      }
    });
  }
  ~CapturedOutput() { finish(); }

  int writeEnd() const { return writeEnd_; }

  // Closes the write end and waits for the reader to take the rest.
  void finish() {
    // The order matters: closing the write end lets the reader see the end, and a join before that
    // would wait forever. The read end is closed last, when no thread reads it. Setting writeEnd_
    // to -1 makes a second call, as from the destructor, do nothing.
    if (writeEnd_ >= 0) {
      close(writeEnd_);
      writeEnd_ = -1;
      reader_.join();
      close(readEnd_);
    }
  }

  // Returns a copy taken under the lock, since the reader may append at any moment.
  std::string text() {
    std::lock_guard<std::mutex> hold(mutex_);
    return text_;
  }

  // Bounded: about five seconds.
  bool waitFor(const std::string& part) {
    for (int attempt = 0; attempt < 500; ++attempt) {
      if (text().find(part) != std::string::npos) {
        return true;
      }
      sleepMilliseconds(10);
    }
    return false;
  }

 private:
  int readEnd_ = -1;
  int writeEnd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string text_;
};

// A pipe that feeds the loop its input or its signal. Its write end can be closed early, to show
// the loop an end of input, and the destructor then leaves it alone.
class Pipe {
 public:
  Pipe() {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    readEnd = ends[0];
    writeEnd = ends[1];
  }
  ~Pipe() {
    close(readEnd);
    closeWriteEnd();
  }
  // Tests may send before the loop reads, so the text must fit into the pipe's buffer; a longer
  // one would block here.
  void send(const std::string& text) const {
    EXPECT_EQ(write(writeEnd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void closeWriteEnd() {
    if (writeEnd >= 0) {
      close(writeEnd);
      writeEnd = -1;
    }
  }
  int readEnd = -1;
  int writeEnd = -1;
};

// The order of the members is part of the set-up: the loop holds the writer, and the server is
// made with the loop. They are destroyed in reverse, so nothing outlives what it uses.
class ConsoleLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installTextLookup(lookupText);
    ASSERT_TRUE(writer_.start(output_.writeEnd()));
    ASSERT_TRUE(loop_.open());
    // The loop and the server need each other, so the server is made with the loop first and then
    // attached to it.
    server_ = std::make_unique<ConsoleServer>(loop_);
    loop_.attach(*server_);
  }

  // The server goes first, while the writer can still take what it writes. After outputSoFar() the
  // writer and the output are stopped a second time here, so both must bear that.
  void TearDown() override {
    server_.reset();
    writer_.stop();
    output_.finish();
  }

  // Everything written until now, once the writer has written it.
  std::string outputSoFar() {
    writer_.stop();
    output_.finish();
    return output_.text();
  }

  // Posts the event as the core does: the snapshot lives for the post only.
  static void post(uint32_t code, const ClientSnapshot& snapshot) {
    // The copy is made to set the code. It shares the program pointer with the caller's snapshot,
    // and the caller stays the one to release it.
    ClientSnapshot posted = snapshot;
    posted.code = code;
    postClientSnapshot(posted);
  }

  // The port matters for the added event alone. Later events may leave it at 0, as the reports go
  // on showing the port the client was added with.
  static ClientSnapshot client(uint64_t clientId, uint32_t flags, uint16_t port = 0) {
    ClientSnapshot snapshot{};
    snapshot.clientId = clientId;
    snapshot.flags = flags;
    auto* address = reinterpret_cast<sockaddr_in*>(&snapshot.peerAddress);
    address->sin_family = AF_INET;
    address->sin_port = htons(port);
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return snapshot;
  }

  void execute(const char* line) { loop_.executeLine(line, strlen(line)); }

  CapturedOutput output_;
  OutputWriter writer_;
  ConsoleLoop loop_{writer_};
  std::unique_ptr<ConsoleServer> server_;
};

TEST_F(ConsoleLoopTest, AnUnknownCommandGetsOneErrorLineAndChangesNothing) {
  // The control byte \x01 is expected back as a question mark, so a command cannot put raw control
  // characters on the terminal.
  execute("launch \x01now");
  EXPECT_FALSE(server_->isSessionRunning());
  EXPECT_EQ(outputSoFar(),
            "unknown command \"launch ?now\"; the commands are start, stop, multicast, stop-multicast, "
            "pause, resume, "
            "clients, clients --json, status, quit\n");
}

TEST_F(ConsoleLoopTest, ClientsShowsTheRowsKeptFromTheEvents) {
  post(ClientAdded, client(1, 0, 5001));
  post(ClientAdded, client(2, 0, 5002));
  ClientSnapshot ready = client(2, Ready | OpRestore);
  ready.program = duplicateString(u"imager");
  post(ClientBecameReady, ready);
  release(ready.program);
  post(ClientRemoved, client(1, Dropping));
  // No drain is called before this: the loop takes the posted events itself when it runs the line,
  // or the table would be empty.
  execute("clients");
  const std::string text = outputSoFar();
  // The log writes an address with a slash before the port, so the form with a colon looks for a
  // row of the table.
  EXPECT_EQ(text.find("127.0.0.1:5001"), std::string::npos) << text;
  EXPECT_NE(text.find("127.0.0.1:5002  Ready   -            imager   Restore"), std::string::npos) << text;
  EXPECT_NE(text.find("\n1 client\n"), std::string::npos) << text;
}

TEST_F(ConsoleLoopTest, StatusPrintsOneJsonSnapshot) {
  post(ClientAdded, client(1, 0, 5001));
  post(ClientAdded, client(2, 0, 5002));
  execute("status");
  const std::string text = outputSoFar();
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  // With exceptions turned off, a text that is not JSON gives a discarded value, which the
  // is_object check then refuses.
  const nlohmann::json status = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(status.is_object()) << text;
  EXPECT_TRUE(status.contains("time")) << text;
  nlohmann::json fields = status;
  // The time differs from run to run, so its presence is checked and the other fields are compared
  // exactly.
  fields.erase("time");
  const nlohmann::json expected = {
      {"event", "status"}, {"server", "stopped"},       {"multicast", "idle"}, {"session", ""},
      {"tcp_port", 0},     {"clients_connected", 2},    {"clients_ready", 0},  {"bytes_sent", 0},
      {"image_bytes", 0},  {"rate_bytes_per_second", 0}};
  EXPECT_EQ(fields, expected);
}

TEST_F(ConsoleLoopTest, ControlLinesGatherTheirRepliesAndWriteNothing) {
  // Three clients cover three address forms: plain IPv4, IPv4 mapped into IPv6, and IPv6.
  post(ClientAdded, client(1, 0, 5001));
  ClientSnapshot mapped = client(2, 0);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&mapped.peerAddress);
  *v6 = sockaddr_in6{};
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(5002);
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:192.0.2.5", &v6->sin6_addr), 1);
  post(ClientAdded, mapped);
  ClientSnapshot plain = mapped;
  plain.clientId = 3;
  v6->sin6_port = htons(5003);
  ASSERT_EQ(
      inet_pton(AF_INET6, "2001:db8::1", &reinterpret_cast<sockaddr_in6*>(&plain.peerAddress)->sin6_addr), 1);
  reinterpret_cast<sockaddr_in6*>(&plain.peerAddress)->sin6_port = htons(5003);
  post(ClientAdded, plain);
  ClientSnapshot ready = client(1, Ready | OpRestore);
  ready.program = duplicateString(u"imager");
  post(ClientBecameReady, ready);
  release(ready.program);
  // Takes the four posted events into the roster. This also writes the log line about the ready
  // client, the one line the output may hold at the end.
  loop_.drainClientEvents();

  struct Case {
    const char* line;
    bool failed;
    const char* start;  // how the reply begins
  };
  // Replies are compared by their beginning. The status begins with bytes_sent because the JSON
  // library keeps an object's keys sorted, and its 3 connected clients include the ready one. An
  // empty line is no error and gives an empty reply.
  const Case cases[] = {
      {"pause", true, "pause: no multicast is running\n"},
      {"resume", true, "resume: the multicast is not paused\n"},
      {"bogus", true, "unknown command \"bogus\""},
      {"", false, ""},
      {"clients", false, "IP  "},
      {"status", false, "{\"bytes_sent\":0,\"clients_connected\":3,"},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.line);
    ControlReply reply;
    loop_.runControlLine(entry.line, strlen(entry.line), reply);
    EXPECT_EQ(reply.failed(), entry.failed);
    // An empty reply may have a null data pointer, from which a std::string must not be built.
    // rfind with position 0 tests the beginning alone.
    EXPECT_EQ(std::string(reply.data() == nullptr ? "" : reply.data(), reply.length()).rfind(entry.start, 0),
              0u);
  }
  ControlReply listed;
  loop_.runControlLine("clients --json", 14, listed);
  const nlohmann::json clients =
      nlohmann::json::parse(std::string(listed.data(), listed.length()), nullptr, false);
  ASSERT_TRUE(clients.is_object());
  EXPECT_EQ(clients["count"], 3);
  // A count that is not known is null in the JSON, where the table shows a dash, and a missing
  // text is an empty string.
  const auto row = [](const char* address, const char* status, const char* program, const char* operation) {
    return nlohmann::json{{"address", address}, {"status", status},       {"information", ""},
                          {"program", program}, {"operation", operation}, {"waits", nullptr},
                          {"lost", nullptr}};
  };
  // The clients come in the order they were added, and the mapped address reads as plain IPv4.
  const nlohmann::json expected = nlohmann::json::array({row("127.0.0.1:5001", "Ready", "imager", "Restore"),
                                                         row("192.0.2.5:5002", "Connected", "", ""),
                                                         row("[2001:db8::1]:5003", "Connected", "", "")});
  EXPECT_EQ(clients["clients"], expected) << clients.dump();
  // The log's line about the ready client, and none of the replies.
  const std::string written = outputSoFar();
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
  EXPECT_NE(written.find("127.0.0.1/5001: Client ready (imager).\n"), std::string::npos) << written;
}

TEST_F(ConsoleLoopTest, TheClientEventsItTakesGoOutAsEvents) {
  std::vector<std::string> names;
  ASSERT_TRUE(loop_.events().addSink(
      [](void* context, const nlohmann::json& event) {
        static_cast<std::vector<std::string>*>(context)->push_back(event["event"]);
      },
      &names));
  post(ClientAdded, client(1, 0, 5001));
  post(ClientRemoved, client(1, Dropping));
  loop_.drainClientEvents();
  // The sink writes into a local vector, while the loop lives on until the fixture ends, so the
  // events are stopped before the names are compared and go away.
  loop_.events().stop();
  EXPECT_EQ(names, (std::vector<std::string>{"client_connected", "client_gone"}));
}

TEST_F(ConsoleLoopTest, PauseAndResumeNeedARunningOrPausedMulticast) {
  execute("pause");
  execute("resume");
  EXPECT_FALSE(MulticasterPeer(coreOf(*server_).multicast).paused.load());
  EXPECT_EQ(outputSoFar(), "pause: no multicast is running\nresume: the multicast is not paused\n");
}

TEST_F(ConsoleLoopTest, ResumeClearsAPauseLeftFromAMulticast) {
  // The flag is set directly, as if a multicast had ended while paused. The pause command then
  // finds it set and says so, and resume clears it.
  MulticasterPeer(coreOf(*server_).multicast).paused = true;
  execute("pause");
  execute("resume");
  EXPECT_FALSE(MulticasterPeer(coreOf(*server_).multicast).paused.load());
  // The multicast no longer runs, so no resume is reported.
  EXPECT_EQ(outputSoFar(), "pause: the multicast is already paused\n");
}

TEST_F(ConsoleLoopTest, QuitEndsTheLoopWithStatusZero) {
  Pipe input;
  input.send("bogus\nquit\nclients\n");
  // The three lines are in the pipe before the loop starts, and -1 means there is no signal
  // descriptor.
  EXPECT_EQ(loop_.run(input.readEnd, -1), 0);
  const std::string text = outputSoFar();
  EXPECT_NE(text.find("unknown command \"bogus\""), std::string::npos);
  EXPECT_EQ(text.find("clients"), text.find("clients, clients --json, status, quit"))
      << "nothing after quit runs";
}

TEST_F(ConsoleLoopTest, EndOfInputOnlyEndsTheCommands) {
  Pipe input;
  input.send("clients");  // a last line without its line end still counts
  input.closeWriteEnd();
  // The end of the input does not end the loop, so another thread has to. Status 5 shows that the
  // answer to the unfinished line came out first, and 99 that it never did.
  std::thread stopper([this] {
    if (output_.waitFor("0 clients\n")) {
      loop_.requestExit(5);
    } else {
      loop_.requestExit(99);
    }
  });
  EXPECT_EQ(loop_.run(input.readEnd, -1), 5);
  stopper.join();
}

TEST_F(ConsoleLoopTest, ASignalEndsTheLoopWithStatusZero) {
  Pipe signals;  // stands in for the signal descriptor: anything readable is a signal
  signals.send(std::string(128, '\0'));
  EXPECT_EQ(loop_.run(-1, signals.readEnd), 0);
}

TEST_F(ConsoleLoopTest, LongLinesAreUnknownCommands) {
  Pipe input;
  // The line begins with a valid command and 3000 spaces, so a loop that cut it short and trimmed
  // it would start the server. The quit after it must still be read as a line of its own.
  input.send("start" + std::string(3000, ' ') + "x\nquit\n");
  EXPECT_EQ(loop_.run(input.readEnd, -1), 0);
  const std::string text = outputSoFar();
  EXPECT_NE(text.find("unknown command \"start"), std::string::npos) << text;
  EXPECT_EQ(text.find("Abort"), std::string::npos) << "the server was not started";
}

TEST_F(ConsoleLoopTest, TheEndOfAMulticastGivesTheExitStatus) {
  // The result is set before onMulticastDone, which takes the exit status from it. The request is
  // made before run() starts and must be kept until then; with no client connected, nothing is
  // waited for.
  MulticasterPeer(coreOf(*server_).multicast).lastMulticastResult = Result::Complete;
  server_->onMulticastDone();
  EXPECT_EQ(loop_.run(-1, -1), 0);
}

// After the multicast the server waits for the clients that took part, which may still fetch
// what they missed; a connection that never became ready (a stranger that never sent a byte)
// is not waited for. The stopper ends the loop with 98 or 99 should it wait for the wrong ones.
struct ExitWaitCase {
  const char* name;
  bool participantStays;  // the ready client is still connected when the wait begins
  const char* logged;     // the wait's line, or null when no wait is due
};

// Lets the test framework print a case by its name instead of its bytes.
std::ostream& operator<<(std::ostream& out, const ExitWaitCase& c) { return out << c.name; }

class ExitWaitTest : public ConsoleLoopTest, public ::testing::WithParamInterface<ExitWaitCase> {};

TEST_P(ExitWaitTest, CountsOnlyClientsThatBecameReady) {
  const ExitWaitCase& c = GetParam();
  post(ClientAdded, client(1, 0, 5001));
  post(ClientAdded, client(2, 0, 5002));
  ClientSnapshot ready = client(2, Ready | OpRestore);
  ready.program = duplicateString(u"imager");
  post(ClientBecameReady, ready);
  release(ready.program);
  if (!c.participantStays) {
    post(ClientRemoved, client(2, Dropping));
  }
  MulticasterPeer(coreOf(*server_).multicast).lastMulticastResult = Result::Complete;
  server_->onMulticastDone();
  // Set by the test's thread and read by the stopper, hence atomic.
  std::atomic<bool> ended{false};
  std::thread stopper([&] {
    // Where a wait is due, the stopper first sees its line and then removes the participant, which
    // must end the wait. Where none is due, it goes straight to the bounded look below.
    if (c.logged != nullptr) {
      if (!output_.waitFor(c.logged)) {
        loop_.requestExit(98);
        return;
      }
      post(ClientRemoved, client(2, Dropping));
    }
    // Bounded: about five seconds, far below the wait's own limit.
    for (int look = 0; look < 500 && !ended.load(); ++look) {
      sleepMilliseconds(10);
    }
    // After a good run this comes too late to matter, since run() has already returned its status.
    // If the loop is still waiting for the stranger, it ends it with 99.
    loop_.requestExit(99);
  });
  const int status = loop_.run(-1, -1);
  ended = true;
  stopper.join();
  EXPECT_EQ(status, 0);
}

// The expected line counts 1 client though two are connected, as the stranger is left out. The
// names become parts of test names, which may hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Strangers, ExitWaitTest,
    ::testing::Values(ExitWaitCase{"participantLeavesStrangerStays", true,
                                   "Waiting up to 60 s for 1 connected client(s) to finish"},
                      ExitWaitCase{"onlyTheStrangerIsLeft", false, nullptr}),
    [](const ::testing::TestParamInfo<ExitWaitCase>& named) { return std::string(named.param.name); });

TEST_F(ConsoleLoopTest, AFailedMulticastGivesItsOwnExitStatus) {
  MulticasterPeer(coreOf(*server_).multicast).lastMulticastResult = Result::ReadFailed;
  server_->onMulticastDone();
  server_->onMulticastDone();  // the first request wins
  EXPECT_EQ(loop_.run(-1, -1), ExitMulticastIncomplete);
}

TEST_F(ConsoleLoopTest, StateChangesAreLoggedWithTheirTexts) {
  // Eight codes go in and seven lines come out, one of them the verdict that follows "Multicast
  // Stopped.", so not every code has a text.
  for (int32_t code = 0; code <= 7; ++code) {
    server_->onStateChange(code);
  }
  const std::string text = outputSoFar();
  // The end of a multicast that started is followed by its verdict.
  const char* expected[] = {"Server Started.\n",
                            "Server Stopped.\n",
                            "Multicast Started.\n",
                            "Multicast Stopped.\n",
                            "Multicast completed: 0 bytes to 0 clients in 0:00 (0.0 MiB/s).\n",
                            "Multicast Paused.\n",
                            "Multicast Resumed.\n"};
  size_t position = 0;
  for (const char* line : expected) {
    // Searching on from the last match checks the order as well, and the "] " ties each text to
    // the end of its time stamp.
    const size_t found = text.find(std::string("] ") + line, position);
    ASSERT_NE(found, std::string::npos) << line;
    position = found;
  }
  // The exact count shows that nothing else was logged between the expected lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7) << text;
}

TEST_F(ConsoleLoopTest, StartAndQuitRunTheServerCommands) {
  // mkdtemp writes the folder's name over the X's, so this must be an array that can be changed.
  char folder[] = "/tmp/console_loop_test.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string image = std::string(folder) + "/disk.zev";
  std::ofstream(image) << "image bytes";
  // Widening byte by byte is right here because the path is plain ASCII.
  const std::u16string imageName(image.begin(), image.end());
  // Port 0 lets the system choose both the TCP port and the resolver's port.
  ASSERT_EQ(configureServer(*server_, 0, 0, u"session", u"", DefaultMulticastAddress, 0, 1472,
                            imageName.c_str(), 0.0, 0),
            0u);

  Pipe input;
  input.send("start\n");
  // The quit is sent once the start has been logged, so it meets a running server and must stop
  // it.
  std::thread stopper([&] {
    if (output_.waitFor("Server Started.\n")) {
      input.send("quit\n");
    } else {
      loop_.requestExit(99);
    }
  });
  EXPECT_EQ(loop_.run(input.readEnd, -1), 0);
  stopper.join();
  const std::string text = outputSoFar();
  const size_t started = text.find("Server Started.\n");
  ASSERT_NE(started, std::string::npos) << text;
  // The search begins at the start's line, so the stop has to come after it.
  EXPECT_NE(text.find("Server Stopped.\n", started), std::string::npos) << text;
  // The image goes first, because rmdir removes empty folders alone.
  unlink(image.c_str());
  rmdir(folder);
}

}  // namespace
}  // namespace brantis
