/*
 * Plays both ends of a ControlSocket in one thread: peers connect and send a line, the tests run
 * the server's wait and serve rounds by hand, then read the answers. EchoCommands stands behind
 * the socket, so an answer shows which line was run. An answer is complete when the server closes
 * the connection, and serveUntilAnswered repeats rounds until that has happened for every peer or
 * its limit is reached. Further tests cover which existing paths open() replaces, what close()
 * removes, and which peers are admitted.
 */
#include "console/control_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "console/control_peer.h"
#include "scratch_folder.h"

namespace brantis {
namespace {

// Answers "did LINE" to every line, and refuses the line "bad" as a command would.
class EchoCommands final : public ControlCommands {
 public:
  void runControlLine(const char* line, size_t length, ControlReply& reply) override {
    const std::string text(line, length);
    // Each line is recorded before it is answered, so a test can also tell that no command ran.
    lines.push_back(text);
    if (text == "bad") {
      reply.markFailed();
      reply.append("bad: refused\n", 13);
      return;
    }
    const std::string answer = "did " + text + "\n";
    reply.append(answer.data(), answer.size());
  }
  std::vector<std::string> lines;
};

// The structure starts zeroed, so the copied path ends in a zero; the path must therefore be
// shorter than sun_path.
sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  return address;
}

// A peer's connection, non-blocking once made, so that one thread plays both ends.
int connectTo(const std::string& path) {
  // The connect is done while the descriptor still blocks. It returns once the connection is in
  // the listener's queue, before any accept, so one thread is enough.
  const int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = addressOf(path);
  if (descriptor < 0 ||
      connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (descriptor >= 0) {
      close(descriptor);
    }
    return -1;
  }
  fcntl(descriptor, F_SETFL, O_NONBLOCK);
  return descriptor;
}

// What the server sent the peer so far; *ended once it closed the connection.
std::string takeAnswer(int descriptor, std::string& answer, bool* ended) {
  char chunk[4096];
  for (;;) {
    // Zero means the server closed the connection. A negative result, as when nothing has arrived
    // yet, leaves *ended false, and the caller tries again after the next round.
    const ssize_t received = recv(descriptor, chunk, sizeof chunk, 0);
    if (received > 0) {
      answer.append(chunk, static_cast<size_t>(received));
      continue;
    }
    *ended = received == 0;
    return answer;
  }
}

// One wait of the loop and what it reported served.
void serveOnce(ControlSocket& control, ControlCommands& commands, int32_t waitMs) {
  // The same array goes through all three calls: addWaits fills it, the wait marks what is ready,
  // and serve acts on the marks.
  SocketWaitEntry entries[ControlSocket::WaitCount];
  const uint32_t count = control.addWaits(entries);
  waitForSockets(entries, count, waitMs);
  control.serve(entries, commands);
}

// Serves until every peer's answer has ended, at most limitMs (plus one wait).
void serveUntilAnswered(ControlSocket& control, ControlCommands& commands, const std::vector<int>& peers,
                        std::vector<std::string>& answers, uint32_t limitMs) {
  // Answers of an earlier call are dropped, as tests pass the same vector again. Within one call
  // an answer may grow over several rounds.
  answers.assign(peers.size(), std::string());
  std::vector<bool> ended(peers.size(), false);
  constexpr uint32_t StepMs = 20;
  // Each round counts as 20 ms even if the wait returns sooner, so a limit of 3000 allows at most
  // 151 rounds.
  for (uint32_t waited = 0; waited <= limitMs; waited += StepMs) {
    serveOnce(control, commands, static_cast<int32_t>(StepMs));
    bool all = true;
    for (size_t index = 0; index < peers.size(); ++index) {
      // A peer whose answer has ended is not read again.
      if (!ended[index]) {
        bool done = false;
        takeAnswer(peers[index], answers[index], &done);
        ended[index] = done;
      }
      all = all && ended[index];
    }
    if (all) {
      return;
    }
  }
}

// Every test gets its own folder and an open socket in it. The socket is declared after the
// folder, so it is destroyed first.
class ControlSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.made());
    path = scratch.path("control");
    char message[512] = {};
    ASSERT_TRUE(control.open(path.c_str(), nullptr, message, sizeof message)) << message;
  }

  ScratchFolder scratch{"brantis-control"};
  std::string path;
  ControlSocket control;
  EchoCommands commands;
};

// What a peer sends, in pieces, and whether it then ends its side.
struct PeerCase {
  const char* name;
  std::vector<std::string> pieces;
  bool endsSending;
  const char* answer;
};

TEST_F(ControlSocketTest, AnswersEachPeerByItsLine) {
  // This many bytes without a line end are already too long, so the server refuses them without
  // waiting for more.
  const std::string tooLong(ControlSocket::LineLimit, 'x');
  const PeerCase cases[] = {
      {"one line", {"status\n"}, false, "ok\ndid status\n"},
      {"a line in pieces", {"clients ", "--json\n"}, false, "ok\ndid clients --json\n"},
      {"a refused command", {"bad\n"}, false, "failed\nbad: refused\n"},
      {"bytes after the line are not a command", {"pause\nquit\n"}, false, "ok\ndid pause\n"},
      {"the end of sending ends the line", {"resume"}, true, "ok\ndid resume\n"},
      {"nothing, then the end", {}, true, "ok\ndid \n"},
      {"a line longer than the limit",
       {tooLong},
       false,
       "error: the command line is longer than the control socket takes (1024 bytes)\n"},
  };
  for (const PeerCase& entry : cases) {
    SCOPED_TRACE(entry.name);
    const int peer = connectTo(path);
    ASSERT_GE(peer, 0);
    for (const std::string& piece : entry.pieces) {
      ASSERT_EQ(send(peer, piece.data(), piece.size(), MSG_NOSIGNAL), static_cast<ssize_t>(piece.size()));
      // A round after each piece makes the server read the pieces separately, so it has to keep
      // the first part of a line until the rest comes.
      serveOnce(control, commands, 20);
    }
    if (entry.endsSending) {
      // This closes the sending side alone; the peer can still read its answer.
      shutdown(peer, SHUT_WR);
    }
    std::vector<std::string> answers;
    serveUntilAnswered(control, commands, {peer}, answers, 3000);
    EXPECT_EQ(answers[0], entry.answer);
    close(peer);
  }
  // Each answered connection has given its slot back, without waiting for the time limit.
  EXPECT_EQ(control.connectionCount(), 0u);
}

TEST_F(ControlSocketTest, SilentPeersNeitherHoldTheOthersNorStayBeyondTheirTime) {
  // Every slot taken by a peer that sends nothing: one more is told the server is busy, and
  // a slot freed by the time limit serves again.
  std::vector<int> silent;
  for (uint32_t index = 0; index < ControlSocket::MaxConnections; ++index) {
    silent.push_back(connectTo(path));
    ASSERT_GE(silent.back(), 0);
  }
  // Several rounds give the server time to accept every waiting peer, however many it takes in
  // one.
  for (uint32_t round = 0; round < 5; ++round) {
    serveOnce(control, commands, 20);
  }
  EXPECT_EQ(control.connectionCount(), ControlSocket::MaxConnections);
  const int extra = connectTo(path);
  ASSERT_GE(extra, 0);
  ASSERT_EQ(send(extra, "status\n", 7, MSG_NOSIGNAL), 7);
  std::vector<std::string> answers;
  serveUntilAnswered(control, commands, {extra}, answers, 3000);
  EXPECT_EQ(answers[0], "busy\n");
  // The extra peer did send a command, but a busy server turns it away without running it.
  EXPECT_TRUE(commands.lines.empty());
  close(extra);

  // Twice the time limit leaves room for the peers to reach it and for their answers to arrive.
  serveUntilAnswered(control, commands, silent, answers, ControlSocket::ConnectionLimitMs * 2);
  for (const std::string& answer : answers) {
    EXPECT_EQ(answer, "error: no command line came in time\n");
  }
  EXPECT_EQ(control.connectionCount(), 0u);
  for (const int peer : silent) {
    close(peer);
  }
  const int after = connectTo(path);
  ASSERT_GE(after, 0);
  ASSERT_EQ(send(after, "status\n", 7, MSG_NOSIGNAL), 7);
  serveUntilAnswered(control, commands, {after}, answers, 3000);
  EXPECT_EQ(answers[0], "ok\ndid status\n");
  close(after);
}

TEST_F(ControlSocketTest, ANewConnectionWithoutADescriptorWaitsUnwatched) {
  const int peer = connectTo(path);
  ASSERT_GE(peer, 0);
  // The line is sent before the server accepts, so it waits with the connection until an accept
  // works.
  ASSERT_EQ(send(peer, "status\n", 7, MSG_NOSIGNAL), 7);
  // No descriptor is left for the accept.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit kept = limit;
  // dup gives the lowest free number, so every number below it is in use. With the limit set to
  // it, no new descriptor can be made: if dup gives 9, the limit allows 0 to 8, and all of these
  // are taken.
  const int highest = dup(0);
  ASSERT_GE(highest, 0);
  close(highest);
  limit.rlim_cur = static_cast<rlim_t>(highest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  // The accept fails in this round. The connection stays in the queue and would keep the listener
  // readable, so a loop that still watched it would spin.
  serveOnce(control, commands, 20);
  SocketWaitEntry entries[ControlSocket::WaitCount];
  const uint32_t count = control.addWaits(entries);
  // The old limit is put back before the checks, so a failed one does not leave the process short
  // of descriptors.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &kept), 0);
  ASSERT_GE(count, 1u);
  EXPECT_EQ(entries[0].events, 0) << "the listener is still waited on";
  EXPECT_GE(control.waitLimitMs(), 0);
  // The limit on the next wait is at most the pause, so the loop wakes in time to try the accept
  // again even if nothing else happens.
  EXPECT_LE(control.waitLimitMs(), static_cast<int32_t>(ControlSocket::AcceptPauseMs));
  control.serve(entries, commands);
  std::vector<std::string> answers;
  // The same peer is answered once the pause is over, without connecting again.
  serveUntilAnswered(control, commands, {peer}, answers, 3000);
  EXPECT_EQ(answers[0], "ok\ndid status\n");
  close(peer);
}

TEST_F(ControlSocketTest, IsMadeForTheOwnerAndTheGroupAndRemovedAtClose) {
  struct stat made {};
  ASSERT_EQ(lstat(path.c_str(), &made), 0);
  EXPECT_TRUE(S_ISSOCK(made.st_mode));
  // The mask also covers the set-id and sticky bits, so the mode must match exactly.
  EXPECT_EQ(made.st_mode & 07777, ControlSocket::SocketMode);
  control.close();
  EXPECT_NE(lstat(path.c_str(), &made), 0);
}

TEST_F(ControlSocketTest, LeavesAFileThatTookItsPlace) {
  // The path now names another file, so close() has to tell its own socket from what stands there
  // and leave the latter.
  ASSERT_EQ(unlink(path.c_str()), 0);
  std::ofstream(path) << "someone else's\n";
  control.close();
  struct stat kept {};
  EXPECT_EQ(lstat(path.c_str(), &kept), 0);
  EXPECT_TRUE(S_ISREG(kept.st_mode));
}

TEST(ControlSocketOpen, ReplacesOnlyASocketNoServerAnswersOn) {
  ScratchFolder scratch("brantis-control");
  ASSERT_TRUE(scratch.made());
  const std::string stale = scratch.path("stale");
  const std::string regular = scratch.path("regular");
  const std::string live = scratch.path("live");
  const std::string missingFolder = scratch.folder() + "/none/control";
  {
    // A socket whose server is gone: bound, never listened on, closed.
    const int left = socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = addressOf(stale);
    ASSERT_EQ(bind(left, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(left);
  }
  std::ofstream(regular) << "not a socket\n";
  // This server listens for the whole test, so the case for the live path finds one that answers.
  ControlSocket running;
  char message[512] = {};
  ASSERT_TRUE(running.open(live.c_str(), nullptr, message, sizeof message)) << message;

  struct Case {
    // A reference is enough, as the paths are locals that outlive the cases.
    const std::string& path;
    const char* group;
    bool opens;
    const char* reason;  // a part of the message when refused
  };
  // The stale path comes twice: without a group it can be opened, and with a group that does not
  // exist it is refused.
  const Case cases[] = {
      {stale, nullptr, true, ""},
      {regular, nullptr, false, "exists and is not a socket"},
      {live, nullptr, false, "a server already answers on the control socket"},
      {missingFolder, nullptr, false, "cannot be made"},
      {stale, "brantis-no-such-group", false, "the control group \"brantis-no-such-group\" does not exist"},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.path);
    ControlSocket control;
    // Emptied for each case, so that the reason of an earlier one cannot match. Where opening
    // succeeds the expected reason is empty, which strstr finds in any text.
    message[0] = 0;
    EXPECT_EQ(control.open(entry.path.c_str(), entry.group, message, sizeof message), entry.opens);
    EXPECT_NE(strstr(message, entry.reason), nullptr) << message;
  }
  struct stat kept {};
  // The refused file must still be there, unchanged in kind.
  ASSERT_EQ(lstat(regular.c_str(), &kept), 0);
  EXPECT_TRUE(S_ISREG(kept.st_mode));
}

TEST(ControlPeer, AdmitsRootTheServersUserAndTheGroupsMembers) {
  constexpr uint32_t Server = 1500;
  constexpr uint32_t Group = 990;
  struct Case {
    const char* name;
    uint32_t uid;
    uint32_t gid;
    std::vector<uint32_t> groups;
    bool admitted;
  };
  // A peer is admitted as root, as the server's own user, or through the group, be it the peer's
  // own or one among its others. The refused cases meet none of these.
  const Case cases[] = {
      {"root", 0, 0, {}, true},
      {"the server's user", Server, 100, {}, true},
      {"the group as the peer's own", 1000, Group, {}, true},
      {"the group among the others", 1000, 1000, {27, Group, 4}, true},
      {"a stranger", 1000, 1000, {27, 4}, false},
      {"a stranger without groups", 65534, 65534, {}, false},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    PeerIdentity peer;
    ASSERT_TRUE(
        peer.assign(entry.uid, entry.gid, entry.groups.data(), static_cast<uint32_t>(entry.groups.size())));
    EXPECT_EQ(peerAdmitted(peer, Server, Group), entry.admitted);
  }
}

TEST(ControlPeer, ReadsTheConnectedPeer) {
  int ends[2];
  // Both ends belong to this process, so the peer read from one end must have the process's own
  // effective user and group.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  PeerIdentity peer;
  ASSERT_TRUE(peer.read(ends[0]));
  EXPECT_EQ(peer.uid(), geteuid());
  EXPECT_TRUE(peer.inGroup(getegid()));
  // UINT32_MAX is no valid group id, so it is the user that admits the peer here.
  EXPECT_TRUE(peerAdmitted(peer, geteuid(), UINT32_MAX));
  close(ends[0]);
  close(ends[1]);
}

}  // namespace
}  // namespace brantis
