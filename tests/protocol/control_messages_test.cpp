/*
 * Pins the control messages of both directions byte by byte. The builders write into the caller's
 * array, and the length returned for a whole message tells the tests how many bytes to compare. A
 * message starts with its length and then its type; a first byte with the top bit set announces a
 * four-byte header with a longer length, so serverHeaderSize picks the form before
 * readServerHeader takes it apart. Later tests read fields back with the little-endian helpers
 * tested first.
 */
#include "protocol/control_messages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/byte_order.h"

namespace brantis {
namespace {

// The builder calls sit in this function's argument list: data is only a pointer, so whatever the
// order of the arguments, the bytes are read after the builder has filled them.
std::vector<uint8_t> bytes(const uint8_t* data, uint32_t length) { return {data, data + length}; }

TEST(LittleEndian, FieldsReadBackAndLieLowByteFirst) {
  uint8_t buffer[8];
  writeLe16(buffer, 0xC350);
  EXPECT_EQ(bytes(buffer, 2), (std::vector<uint8_t>{0x50, 0xC3}));
  EXPECT_EQ(readLe16(buffer), 0xC350);
  writeLe32(buffer, 0x11223344);
  EXPECT_EQ(bytes(buffer, 4), (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(readLe32(buffer), 0x11223344u);
  writeLe64(buffer, 0x8877665544332211);
  EXPECT_EQ(bytes(buffer, 8), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
  EXPECT_EQ(readLe64(buffer), 0x8877665544332211u);
}

TEST(ServerMessages, ShortMessagesHaveTheirExactBytes) {
  uint8_t out[6];
  EXPECT_EQ(bytes(out, buildStatus(out, StatusDataUnavailable)), (std::vector<uint8_t>{2, 137}));
  EXPECT_EQ(bytes(out, buildRecastFinished(out)), (std::vector<uint8_t>{2, 136}));
  EXPECT_EQ(bytes(out, buildInstructionsRequest(out, 0x01020304)), (std::vector<uint8_t>{6, 6, 4, 3, 2, 1}));
  EXPECT_EQ(bytes(out, buildMulticastFinished(out, Result::OutsideRange)),
            (std::vector<uint8_t>{6, 134, 63, 0, 0, 0}));
}

TEST(ServerMessages, SessionInformationCarriesAtMostFortyCharactersOfTheAddress) {
  struct Case {
    const char* address;
    std::string sent;
  };
  const std::string forty(40, '7');
  const std::string tooLong = forty + "overflow";
  const Case cases[] = {
      {"239.198.10.10", "239.198.10.10"}, {"", ""}, {nullptr, ""}, {"ff15::1:2:3:4", "ff15::1:2:3:4"},
      {tooLong.c_str(), forty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    uint8_t out[MaxSessionInformation + 8];
    // The eight spare bytes and the 0xEE fill let the last check see a write just past the
    // message.
    std::memset(out, 0xEE, sizeof out);
    const uint32_t length = buildSessionInformation(out, 1472, 5000, c.address);
    ASSERT_EQ(length, 9 + c.sent.size());
    EXPECT_EQ(out[0], length);
    EXPECT_EQ(out[1], MsgSessionInformation);
    EXPECT_EQ(readLe32(out + 2), 1472u);
    EXPECT_EQ(readLe16(out + 6), 5000u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out + 8)), c.sent);
    EXPECT_EQ(out[length - 1], 0);
    EXPECT_EQ(out[length], 0xEE) << "written past the message";
  }
}

TEST(ServerMessages, DataReplyHeaderUsesTheLongFormWithFifteenBitLength) {
  struct Case {
    uint32_t dataLength;
    std::vector<uint8_t> header;
  };
  // The total includes the 12 header bytes: 1000 gives 1012 or 0x3F4, whose high part 0x03 goes
  // into the first byte with the top bit set, 0x83, and whose low part 0xF4 into the third. The
  // largest request fills all fifteen bits, 0x7FFF.
  const Case cases[] = {
      {100, {0x80, 135, 112, 0}},
      {1000, {0x83, 135, 0xF4, 0}},
      {0, {0x80, 135, 12, 0}},
      {MaxDataRequest, {0xFF, 135, 0xFF, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dataLength);
    uint8_t out[DataReplyHeader];
    buildDataReplyHeader(out, 4096, c.dataLength);
    EXPECT_EQ(bytes(out, 4), c.header);
    EXPECT_EQ(readLe64(out + 4), 4096u);

    ASSERT_EQ(serverHeaderSize(out[0]), 4u);
    uint32_t length = 0;
    uint8_t type = 0;
    readServerHeader(out, &length, &type);
    EXPECT_EQ(length, DataReplyHeader + c.dataLength);
    EXPECT_EQ(type, MsgData);
  }
}

TEST(ServerMessages, ShortFormHeaderIsReadFromTwoBytes) {
  uint8_t out[MaxSessionInformation];
  const uint32_t built = buildSessionInformation(out, 8192, 1, "239.1.2.3");
  ASSERT_EQ(serverHeaderSize(out[0]), 2u);
  uint32_t length = 0;
  uint8_t type = 0;
  readServerHeader(out, &length, &type);
  EXPECT_EQ(length, built);
  EXPECT_EQ(type, MsgSessionInformation);
}

TEST(ClientMessages, AuthenticateCutsTheProgramTextAtFortyFourCharacters) {
  uint8_t digest[16];
  for (uint8_t i = 0; i < 16; ++i) {
    // Sixteen different values, so a shifted or reordered digest cannot compare equal.
    digest[i] = static_cast<uint8_t>(0xA0 + i);
  }
  struct Case {
    std::string program;
    uint32_t length;
  };
  // Length, type, sixteen digest bytes, operation and terminator make 20; 44 characters of text
  // bring it to 64, and the six beyond 44 are dropped.
  const Case cases[] = {{"", 20}, {"imager 2.1", 30}, {std::string(44, 'p'), 64}, {std::string(50, 'q'), 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    uint8_t out[MaxClientMessage];
    ASSERT_EQ(buildAuthenticate(out, digest, OperationValidate, c.program.c_str()), c.length);
    EXPECT_EQ(out[0], c.length);
    EXPECT_EQ(out[1], MsgAuthenticate);
    EXPECT_EQ(std::memcmp(out + 2, digest, 16), 0);
    EXPECT_EQ(out[18], OperationValidate);
    EXPECT_EQ(out[c.length - 1], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out + 19)), c.program.substr(0, MaxProgramText));
  }
}

TEST(ClientMessages, SessionInfoRequestFitsNamesUpToSixtyOneBytes) {
  uint8_t out[MaxClientMessage];
  EXPECT_EQ(bytes(out, buildSessionInfoRequest(out, "")), (std::vector<uint8_t>{3, 2, 0}));
  EXPECT_EQ(bytes(out, buildSessionInfoRequest(out, "ab")), (std::vector<uint8_t>{5, 2, 'a', 'b', 0}));
  const std::string longest(MaxSessionName, 'n');
  ASSERT_EQ(buildSessionInfoRequest(out, longest.c_str()), MaxClientMessage);
  EXPECT_EQ(out[MaxClientMessage - 1], 0);
  // One byte too many is refused with length 0 and not cut like the program text, since a
  // shortened name would ask for another session.
  EXPECT_EQ(buildSessionInfoRequest(out, (longest + "n").c_str()), 0u);
}

TEST(ClientMessages, FixedLengthMessagesHaveTheirExactBytes) {
  uint8_t out[22];
  EXPECT_EQ(bytes(out, buildRecastRequest(out, EndOfSeries)),
            (std::vector<uint8_t>{10, 3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(bytes(out, buildDataRequest(out, 0x0102, 1000)),
            (std::vector<uint8_t>{12, 7, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0xE8, 0x03}));
  EXPECT_EQ(
      bytes(out, buildInstructions(out, 7, 0x10, 0x20)),
      (std::vector<uint8_t>{22, 129, 7, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(bytes(out, buildSimpleClientMessage(out, MsgAcknowledge)), (std::vector<uint8_t>{2, 128}));
}

TEST(SessionNames, MatchIgnoringTheCaseOfAsciiLettersOnly) {
  struct Case {
    const char* name;
    const char* sessionName;
    bool matches;
  };
  // A null name on one side is no match, while two empty names match. 0xC9 and 0xE9 differ by 0x20
  // just as A and a do, yet folding is limited to ASCII letters.
  const Case cases[] = {
      {"Lab-Images", "lab-images", true},
      {"LAB", "lab", true},
      {"lab", "lab ", false},
      {"", "", true},
      {"", "lab", false},
      {"lab", nullptr, false},
      {nullptr, "lab", false},
      {"\xC9t\xE9", "\xE9t\xE9", false},  // not ASCII letters
      {"[lab]", "{lab}", false},          // 0x5B and 0x7B differ by the case bit but are no letters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name == nullptr ? "(null)" : c.name);
    EXPECT_EQ(sessionNameMatches(c.name, c.sessionName), c.matches);
  }
}

}  // namespace
}  // namespace brantis
