/*
 * Runs requestControl against small Unix-domain stream servers and checks its outcome and what it
 * writes to its two output streams. One helper does a whole exchange: it listens in a fresh
 * folder, answers from a second thread while the request runs on the calling thread, joins, then
 * reads both streams back. The first test feeds that helper a table of answers; the second calls
 * requestControl directly on paths where nothing listens.
 */
#include "ctl/control_request.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace brantis {
namespace {

// A folder of its own under /tmp for one test's sockets.
class Folder {
 public:
  Folder() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/brantisctl-XXXXXX";
    if (mkdtemp(pattern) != nullptr) {
      path_ = pattern;
    }
  }
  ~Folder() {
    // Closing a bound socket leaves its file behind, and rmdir removes only an empty folder, so
    // both names go first. An unlink of a name the test never made just fails.
    unlink((path_ + "/socket").c_str());
    unlink((path_ + "/file").c_str());
    rmdir(path_.c_str());
  }
  std::string socket() const { return path_ + "/socket"; }
  std::string file() const { return path_ + "/file"; }

 private:
  std::string path_;
};

int listenAt(const std::string& path) {
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // copy adds no terminating null; the zeroed address supplies it, because at most size minus one
  // bytes are written. A longer path would be cut short.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 4) != 0) {
    close(listener);
    return -1;
  }
  return listener;
}

// What a stream written to a temporary file holds.
std::string contents(FILE* stream) {
  // Buffered output must be flushed and the position set back to the start, or the reads would
  // begin at the end of what was written.
  fflush(stream);
  rewind(stream);
  std::string text;
  char chunk[4096];
  for (size_t read = fread(chunk, 1, sizeof chunk, stream); read > 0;
       read = fread(chunk, 1, sizeof chunk, stream)) {
    text.append(chunk, read);
  }
  return text;
}

struct Exchange {
  ControlOutcome outcome;
  std::string out;
  std::string err;
  std::string received;  // what the server was sent
};

// One request against a server that reads the line and answers with `answer` (null: closes
// at once), then ends the connection (or, with `holds`, keeps it until the request gave up).
Exchange requestFrom(const char* answer, bool holds, uint32_t limitMs) {
  Folder folder;
  const int listener = listenAt(folder.socket());
  EXPECT_GE(listener, 0);
  Exchange exchange{ControlAnswered, "", "", ""};
  // The socket is already listening, so the request can connect before this thread reaches accept.
  std::thread server([&] {
    const int connection = accept(listener, nullptr, nullptr);
    if (connection < 0) {
      return;
    }
    char line[2048];
    const ssize_t received = recv(connection, line, sizeof line, 0);
    exchange.received.assign(line, received > 0 ? static_cast<size_t>(received) : 0);
    if (answer != nullptr) {
      // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would
      // end the test process.
      send(connection, answer, strlen(answer), MSG_NOSIGNAL);
    }
    if (holds) {
      char rest;
      // The request's end closes its side.
      recv(connection, &rest, 1, 0);
    }
    close(connection);
  });
  FILE* out = tmpfile();
  FILE* err = tmpfile();
  exchange.outcome = requestControl(folder.socket().c_str(), "status\n", 7, limitMs, out, err);
  // The thread writes exchange.received by reference, so it must have ended before the exchange is
  // returned.
  server.join();
  close(listener);
  exchange.out = contents(out);
  exchange.err = contents(err);
  fclose(out);
  fclose(err);
  return exchange;
}

TEST(ControlRequest, TellsTheAnswerByItsStatusLine) {
  struct Case {
    const char* answer;
    bool holds;
    ControlOutcome outcome;
    const char* out;
    const char* errPart;
  };
  // Text after an "ok" line is expected on out even when the reply never completes: "ok\npartial"
  // on a held connection leaves "partial" there and still counts as no reply once the 300 ms are
  // over.
  const Case cases[] = {
      {"ok\n{\"event\":\"status\"}\n", false, ControlAnswered, "{\"event\":\"status\"}\n", ""},
      {"ok\n", false, ControlAnswered, "", ""},
      {"failed\npause: no multicast is running\n", false, ControlFailed, "",
       "pause: no multicast is running\n"},
      {"refused\n", false, ControlRefused, "", "refused this user"},
      {"busy\n", false, ControlNoReply, "", "busy"},
      {"error: the command line is longer\n", false, ControlFailed, "", "the command line is longer"},
      {nullptr, false, ControlNoReply, "", "no reply"},
      {"o", false, ControlNoReply, "", "no reply"},
      {"hello\n", false, ControlNoReply, "", "not a control socket's answer"},
      {"ok\npartial", true, ControlNoReply, "partial", "no complete reply"},
      {nullptr, true, ControlNoReply, "", "no reply"},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.answer != nullptr ? entry.answer : "(nothing)");
    const Exchange exchange = requestFrom(entry.answer, entry.holds, 300);
    EXPECT_EQ(exchange.received, "status\n");
    EXPECT_EQ(exchange.outcome, entry.outcome);
    EXPECT_EQ(exchange.out, entry.out);
    // An empty errPart is found in any text, so those rows leave err unchecked.
    EXPECT_NE(exchange.err.find(entry.errPart), std::string::npos) << exchange.err;
  }
}

TEST(ControlRequest, TellsWhereNoServerAnswers) {
  Folder folder;
  std::ofstream(folder.file()) << "not a socket\n";
  {
    // A socket whose server is gone.
    const int gone = listenAt(folder.socket());
    ASSERT_GE(gone, 0);
    // The socket file stays on disk with no listener behind it, which makes a path that exists but
    // refuses connections.
    close(gone);
  }
  const std::string missing = folder.socket() + "-missing";
  const std::string paths[] = {missing, folder.file(), folder.socket()};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    EXPECT_EQ(requestControl(path.c_str(), "status\n", 7, 300, out, err), ControlNoSocket);
    EXPECT_EQ(contents(out), "");
    EXPECT_NE(contents(err).find(path), std::string::npos);
    fclose(out);
    fclose(err);
  }
}

}  // namespace
}  // namespace brantis
