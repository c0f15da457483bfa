// The receiver's reading of the server's stream: messages split anywhere arrive whole, the
// long form carries data replies, and a stream that breaks its framing, ends, or says
// nothing is reported as such instead of being misread.
#include "client/control_connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "protocol/byte_order.h"
#include "protocol/control_messages.h"

namespace brantis {
namespace {

using Bytes = std::vector<uint8_t>;

// Generous: only a broken connection reader would ever wait this long.
constexpr int32_t ReceiveBoundMs = 10000;

// Plays the server against a ControlConnection over a real stream socket pair: the connection
// adopts one end and the tests write or read raw bytes on the other. SetUp makes the pair, so it
// has to run before bytes can move either way. Bytes go in through serverSends or a writer thread,
// and next pulls them out again as whole messages while checking the ReadStatus. The sending tests
// go the other way: they call send on the connection and look at the bytes that reach the server
// end, or at the result once the connection is closed.
class ControlConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_TRUE(connection.adopt(pair[0]));
    server = pair[1];
  }
  void TearDown() override {
    // A test that closes this end itself sets server to -1, so the descriptor is not closed a
    // second time here.
    if (server >= 0) {
      close(server);
    }
  }

  void serverSends(const Bytes& bytes) {
    ASSERT_EQ(send(server, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // Loops because recv on a stream may hand over fewer bytes than asked for. The end of the stream
  // or an error stops the loop early, and the result is then shorter than count, so callers check
  // its size first. It blocks while the peer is open and silent.
  Bytes serverReceives(size_t count) {
    Bytes bytes(count);
    size_t have = 0;
    while (have < count) {
      const ssize_t got = recv(server, bytes.data() + have, count - have, 0);
      if (got <= 0) {
        break;
      }
      have += static_cast<size_t>(got);
    }
    bytes.resize(have);
    return bytes;
  }

  Bytes next(ReadStatus expected = ReadStatus::Message) {
    ServerMessage message{};
    EXPECT_EQ(connection.receive(ReceiveBoundMs, &message), expected);
    if (expected != ReadStatus::Message) {
      return {};
    }
    // Both forms carry the type in their second byte, so this one check serves short and long
    // messages alike.
    EXPECT_EQ(message.type, message.bytes[1]);
    return Bytes(message.bytes, message.bytes + message.length);
  }

  ControlConnection connection;
  int server = -1;
};

Bytes dataReply(uint64_t position, uint32_t count) {
  Bytes reply(DataReplyHeader + count);
  buildDataReplyHeader(reply.data(), position, count);
  for (uint32_t index = 0; index < count; ++index) {
    // The factor 7 is odd, so the low byte runs through all 256 values before it repeats; a
    // payload byte lost or shifted shows up in the comparison.
    reply[DataReplyHeader + index] = static_cast<uint8_t>(index * 7);
  }
  return reply;
}

TEST_F(ControlConnectionTest, CutsTheStreamIntoMessagesOfBothForms) {
  Bytes finished(6);
  buildMulticastFinished(finished.data(), Result::ReadFailed);
  const Bytes reply = dataReply(4096, 1000);  // long form: 0x83, 135, 0xF4, 0
  const Bytes bigReply = dataReply(1, MaxDataRequest);
  Bytes stream;
  stream.reserve(2 + reply.size() + finished.size() + bigReply.size());
  stream.push_back(2);
  stream.push_back(StatusAccepted);
  stream.insert(stream.end(), reply.begin(), reply.end());
  stream.insert(stream.end(), finished.begin(), finished.end());
  stream.insert(stream.end(), bigReply.begin(), bigReply.end());
  // Writing happens on its own thread so that a send that fills the socket buffer can wait while
  // the main thread reads and drains it.
  std::thread writer([&] {
    // One byte at a time for the first messages, so every cut is tried.
    for (size_t index = 0; index < stream.size();) {
      // The first 1100 sends carry one byte each; the next takes all that remains, which brings
      // index to the stream's size and ends the loop.
      const size_t piece = index < 1100 ? 1 : stream.size() - index;
      send(server, stream.data() + index, piece, MSG_NOSIGNAL);
      index += piece;
    }
  });
  EXPECT_EQ(next(), (Bytes{2, StatusAccepted}));
  EXPECT_EQ(next(), reply);
  EXPECT_EQ(next(), finished);
  EXPECT_EQ(next(), bigReply);
  writer.join();
  ServerMessage message{};
  // The writer has been joined, so nothing more can arrive: a time-out here shows that the four
  // messages used up the stream exactly.
  EXPECT_EQ(connection.receive(0, &message), ReadStatus::TimedOut);
}

TEST_F(ControlConnectionTest, BrokenFramingStaysBroken) {
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"a short form of length 0", {0, 0}},
      {"a short form of length 1", {1, 6}},
      {"a long form shorter than its header", {0x80, MsgData, 3, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh pair, because a connection that has met broken framing goes on
    // reporting Garbled.
    TearDown();
    SetUp();
    Bytes stream = {2, StatusAccepted};
    stream.insert(stream.end(), c.bytes.begin(), c.bytes.end());
    stream.insert(stream.end(), {2, StatusRefused});
    serverSends(stream);
    // The whole message ahead of the break is still delivered; only what follows it is lost.
    EXPECT_EQ(next(), (Bytes{2, StatusAccepted}));
    next(ReadStatus::Garbled);
    // Nothing after the break is trusted, not even a well-formed message.
    next(ReadStatus::Garbled);
  }
}

TEST_F(ControlConnectionTest, ReportsTheEndOfTheStreamAfterWhatCameBeforeIt) {
  // The second message announces 6 bytes and only 3 are sent, so the stream ends inside it and the
  // fragment must be reported as Closed, not as a message.
  serverSends({2, StatusAccepted, 6, MsgInstructionsRequest, 1});  // the second one incomplete
  close(server);
  server = -1;
  EXPECT_EQ(next(), (Bytes{2, StatusAccepted}));
  next(ReadStatus::Closed);
}

TEST_F(ControlConnectionTest, ReportsSilenceAsATimeOut) {
  ServerMessage message{};
  // A bound of 0 only looks at what is already there. Neither time-out harms the connection, since
  // the message sent afterwards still arrives whole.
  EXPECT_EQ(connection.receive(0, &message), ReadStatus::TimedOut);
  EXPECT_EQ(connection.receive(20, &message), ReadStatus::TimedOut);
  serverSends({2, StatusRefused});
  EXPECT_EQ(next(), (Bytes{2, StatusRefused}));
}

TEST_F(ControlConnectionTest, MessagesSentFromSeveralThreadsNeverInterleave) {
  constexpr int PerThread = 200;
  std::thread first([&] {
    uint8_t request[10];
    for (int index = 0; index < PerThread; ++index) {
      connection.send(request, buildRecastRequest(request, 0x1111111111111111ull));
    }
  });
  std::thread second([&] {
    uint8_t request[22];
    for (int index = 0; index < PerThread; ++index) {
      connection.send(request, buildInstructions(request, 7, 0x2222222222222222ull, 0x3333333333333333ull));
    }
  });
  // Reading starts before the joins so the senders cannot stall on a full buffer; the total is 200
  // * (10 + 22) = 6400 bytes.
  const Bytes received = serverReceives(PerThread * (10 + 22));
  first.join();
  second.join();
  ASSERT_EQ(received.size(), static_cast<size_t>(PerThread * (10 + 22)));
  int recasts = 0;
  int instructions = 0;
  // Steps from message to message by the length in the first byte. A length other than 10 or 22
  // ends the test, so the step is never 0, and bytes of one message inside another would upset a
  // length or a checked value.
  for (size_t index = 0; index < received.size(); index += received[index]) {
    if (received[index] == 10) {
      ASSERT_EQ(received[index + 1], MsgRecastRequest);
      ASSERT_EQ(readLe64(received.data() + index + 2), 0x1111111111111111ull);
      ++recasts;
    } else {
      ASSERT_EQ(received[index], 22);
      // The last of the 22 bytes are the third argument, at 14 to 21, so this also shows that the
      // message's tail was not cut into.
      ASSERT_EQ(readLe64(received.data() + index + 14), 0x3333333333333333ull);
      ++instructions;
    }
  }
  EXPECT_EQ(recasts, PerThread);
  EXPECT_EQ(instructions, PerThread);
}

TEST_F(ControlConnectionTest, SendingAfterCloseFails) {
  connection.close();
  uint8_t ready[2];
  EXPECT_FALSE(connection.send(ready, buildSimpleClientMessage(ready, MsgReady)));
  ServerMessage message{};
  EXPECT_EQ(connection.receive(0, &message), ReadStatus::Closed);
}

}  // namespace
}  // namespace brantis
