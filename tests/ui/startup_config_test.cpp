/*
 * Checks how command-line words become server settings: recognising help requests, reading
 * numbers, applying defaults and limits, and storing texts. Arguments stands in for the process's
 * argument vector, configure passes it through readStartupArguments and configureServer, and
 * ConfigServer lets the test read the resulting fields from the server's core. Cases that need a
 * particular value call configureServer or setPacketDelay directly. ImageNameTest adds a temporary
 * folder, because the image name is judged by the file that opens.
 */
#include "ui/startup_config.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "multicast/image_file_set.h"
#include "platform/memory.h"
#include "session/multicast_server.h"
#include "session/server_configure_support.h"
#include "session/server_test_peer.h"

namespace brantis {
namespace {

// A server whose core the test reads back.
class ConfigServer : public MulticastServer {
 public:
  // Makes `server->field` read the core, while `server` itself is still passed as a plain
  // MulticastServer.
  SessionCore* operator->() { return &coreOf(*this); }
};

// An argument vector as the command-line splitter hands it over.
class Arguments {
 public:
  // The pointers are taken from words_ after it is complete. Adding a word later could move the
  // strings, and a short string keeps its characters inside itself, so the stored pointers would
  // dangle.
  Arguments(std::initializer_list<std::u16string> words) : words_(words) {
    for (std::u16string& word : words_) {
      pointers_.push_back(word.data());
    }
  }
  // A copy's pointers_ would still point into the source's strings. Declaring this also suppresses
  // the implicit move.
  Arguments(const Arguments&) = delete;
  Arguments& operator=(const Arguments&) = delete;
  uint32_t count() const { return static_cast<uint32_t>(pointers_.size()); }
  // With no arguments the code under test gets a null vector together with a count of 0, so it
  // must not read from it.
  char16_t* const* vector() { return pointers_.empty() ? nullptr : pointers_.data(); }

 private:
  std::vector<std::u16string> words_;
  std::vector<char16_t*> pointers_;
};

// A null text becomes a visible marker, so a comparison fails with a readable message instead of
// dereferencing null.
std::u16string wide(const char16_t* text) { return text == nullptr ? u"(null)" : std::u16string(text); }

// Takes the whole path from words to stored settings; 0 means success.
uint32_t configure(MulticastServer& server, Arguments& arguments) {
  return configureServer(server, readStartupArguments(arguments.count(), arguments.vector()));
}

TEST(StartupConfig, NoArgumentsGiveTheDefaults) {
  ConfigServer server;
  Arguments none{};
  ASSERT_EQ(configure(server, none), 0u);
  EXPECT_EQ(server->packetSize, 1472u);
  EXPECT_STREQ(server->multicastAddressText, "239.198.10.10");
  EXPECT_EQ(server->tcpPort.load(), 0u);
  EXPECT_EQ(server->multicastPort.load(), 0u);
  EXPECT_EQ(server->autoStartClients, 0u);
  EXPECT_FALSE(server->exitWhenDone);
  EXPECT_EQ(server->packetDelayTicks, 0u);
  EXPECT_EQ(server->resolverPort, 31527u);
  EXPECT_STREQ(server->sessionName, "");
  EXPECT_STREQ(server->password, "");
  // Without a file argument no image name is set at all, rather than an empty one.
  EXPECT_EQ(server->files.baseName(), nullptr);
}

TEST(StartupConfig, EveryPositionSetsItsField) {
  ConfigServer server;
  Arguments all{u"disk",      u"room 4", u"secret", u"3",     u"1400",    u"3141",
                u"239.1.2.3", u"5000",   u"0.0005", u"40000", u"ignored", u"also ignored"};
  // The twelve words fill ten positions in order: file, session name, password, auto-start, packet
  // size, TCP port, multicast address, multicast port, packet delay and resolver port. The last
  // two words must have no effect.
  ASSERT_EQ(configure(server, all), 0u);
  EXPECT_EQ(wide(server->files.baseName()), u"disk");
  EXPECT_STREQ(server->sessionName, "room 4");
  EXPECT_STREQ(server->password, "secret");
  EXPECT_EQ(server->autoStartClients, 3u);
  EXPECT_FALSE(server->exitWhenDone);
  EXPECT_EQ(server->packetSize, 1400u);
  EXPECT_EQ(server->tcpPort.load(), 3141u);
  EXPECT_STREQ(server->multicastAddressText, "239.1.2.3");
  EXPECT_EQ(server->multicastPort.load(), 5000u);
  // Ticks are ten millionths of a second: 0.0005 s * 10,000,000 = 5000.
  EXPECT_EQ(server->packetDelayTicks, 5000u);
  EXPECT_EQ(server->resolverPort, 40000u);
}

TEST(StartupConfig, UsageIsAskedOnlyByOneLoneQuestionArgumentOrHelpOption) {
  struct Case {
    Arguments arguments;
    bool usage;
    bool helpOption;
  };
  // Not const, because Arguments::vector() is a non-const method. Both requests need exactly one
  // argument, and no case satisfies both; the letters of the help option match in either case.
  Case cases[] = {
      {{u"/?"}, true, false},
      {{u"-?"}, true, false},
      {{u"?"}, true, false},
      {{u"-?", u"name"}, false, false},
      {{u"/h"}, false, false},
      {{u"??"}, false, false},
      {{}, false, false},
      {{u"--help"}, false, true},
      {{u"-H"}, false, true},
      {{u"--HELP"}, false, true},
      {{u"--help", u"name"}, false, false},
      {{u"--helpme"}, false, false},
  };
  for (Case& entry : cases) {
    EXPECT_EQ(isUsageRequest(entry.arguments.count(), entry.arguments.vector()), entry.usage)
        << entry.arguments.count() << " arguments";
    EXPECT_EQ(isHelpOptionRequest(entry.arguments.count(), entry.arguments.vector()), entry.helpOption)
        << entry.arguments.count() << " arguments";
  }
}

TEST(StartupConfig, AQuestionMarkWithFurtherArgumentsIsTheFileName) {
  ConfigServer server;
  Arguments arguments{u"-?", u"name"};
  ASSERT_EQ(configure(server, arguments), 0u);
  EXPECT_EQ(wide(server->files.baseName()), u"-?");
  EXPECT_STREQ(server->sessionName, "name");
}

// The image name is checked by the file the set then opens, so the extension's exact letters
// count (the file system tells ".zev" and ".ZEV" apart).
class ImageNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/startup_config_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    // The files go first, because rmdir removes only an empty folder.
    for (const std::string& file : created_) {
      unlink(file.c_str());
    }
    rmdir(folder_.c_str());
  }
  void createFile(const std::string& name) {
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // test opens it.
    std::ofstream(folder_ + "/" + name) << "image";
    created_.push_back(folder_ + "/" + name);
  }
  std::u16string path(const std::string& name) const {
    const std::string full = folder_ + "/" + name;
    return std::u16string(full.begin(), full.end());
  }

  std::string folder_;
  std::vector<std::string> created_;
};

TEST_F(ImageNameTest, TheNameEndsInTheImageExtension) {
  struct Case {
    const char* given;
    const char* opened;
  };
  // A lone trailing dot is completed, an extension that already matches in any case is kept as
  // typed, and any other one gets ".zev" appended.
  const Case cases[] = {
      {"disk", "disk.zev"},
      {"disk.", "disk.zev"},
      {"disk.ZEV", "disk.ZEV"},
      {"disk.img", "disk.img.zev"},
  };
  for (const Case& entry : cases) {
    createFile(entry.opened);
    ConfigServer server;
    ASSERT_EQ(configureServer(server, 0, 0, nullptr, nullptr, nullptr, 0, 1472, path(entry.given).c_str(),
                              0.0, 31527),
              0u);
    const ImageFileSet::Access hold(server->files);
    EXPECT_EQ(server->files.openFile(0), Result::Success) << entry.given;
    // Files from earlier cases stay in the folder, so a successful open alone does not prove which
    // name was used: disk.zev is still there when "disk.ZEV" is tried.
    EXPECT_EQ(wide(server->files.fileName()), path(entry.opened)) << entry.given;
    server->files.closeFile();
  }
}

TEST(StartupConfig, NegativeAutoStartClosesWhenDone) {
  struct Case {
    int32_t autoStart;
    uint32_t clients;
    bool exitWhenDone;
  };
  // The sign carries the exit flag and the magnitude the client count. INT32_MIN has no positive
  // int32_t counterpart, so its magnitude is expected as the unsigned 0x80000000.
  const Case cases[] = {{-2, 2, true}, {3, 3, false}, {0, 0, false}, {INT32_MIN, 0x80000000u, true}};
  for (const Case& entry : cases) {
    ConfigServer server;
    ASSERT_EQ(
        configureServer(server, entry.autoStart, 0, nullptr, nullptr, nullptr, 0, 1472, nullptr, 0.0, 31527),
        0u);
    EXPECT_EQ(server->autoStartClients, entry.clients) << entry.autoStart;
    EXPECT_EQ(server->exitWhenDone, entry.exitWhenDone) << entry.autoStart;
  }
}

TEST(StartupConfig, PacketDelayAboveATenthOfASecondKeepsTheDelayInForce) {
  struct Case {
    double seconds;
    uint32_t ticks;
  };
  const Case cases[] = {
      {0.05, 500000}, {0.1, 1000000}, {0.2, 777},      {0.0005, 5000},
      {-0.01, 777},   {NAN, 777},     {INFINITY, 777}, {0.0, 0},
  };
  for (const Case& entry : cases) {
    ConfigServer server;
    // A marker that none of the accepted delays converts to, so finding it afterwards means the
    // value was refused. Accepted are 0 to 0.1 s inclusive; negative values, NaN and infinity
    // leave the marker in place.
    server->packetDelayTicks = 777;
    setPacketDelay(server, entry.seconds);
    EXPECT_EQ(server->packetDelayTicks, entry.ticks) << entry.seconds;
  }
}

TEST(StartupConfig, ZeroOrTextGivesTheDefaultsWhereZeroHasOne) {
  ConfigServer server;
  // Packet size and resolver port are given as 0 and fall back to defaults, whereas the TCP port's
  // "abc" reads as 0 and stays 0. The empty multicast address also gets its default.
  Arguments zeros{u"disk", u"", u"", u"", u"0", u"abc", u"", u"", u"", u"0"};
  ASSERT_EQ(configure(server, zeros), 0u);
  EXPECT_EQ(server->packetSize, 1472u);
  EXPECT_EQ(server->tcpPort.load(), 0u);
  EXPECT_STREQ(server->multicastAddressText, "239.198.10.10");
  EXPECT_EQ(server->resolverPort, 31527u);

  Arguments text{u"disk", u"", u"", u"", u"big"};
  ASSERT_EQ(configure(server, text), 0u);
  EXPECT_EQ(server->packetSize, 1472u);
}

TEST(StartupConfig, TextsAreStoredInTheAutomaticCodePage) {
  ConfigServer server;
  ASSERT_EQ(configureServer(server, 0, 0, u"caf\u00E9", u"\u0141\u00F3d\u017A", nullptr, 0, 1472, nullptr,
                            0.0, 31527),
            0u);
  // Every character of this name fits the single-byte code page, so é is the one byte E9.
  EXPECT_STREQ(server->sessionName, "caf\xE9");
  // Two letters here do not fit, so the whole text is stored as UTF-8, including the ó that would
  // have fitted. The literal is split before each d because d is a hex digit and would extend the
  // escape.
  EXPECT_STREQ(server->password,
               "\xC5\x81\xC3\xB3"
               "d\xC5\xBA");
  // A second configuration replaces the texts.
  ASSERT_EQ(configureServer(server, 0, 0, u"next", nullptr, u"239.9.9.9", 0, 1472, nullptr, 0.0, 31527), 0u);
  EXPECT_STREQ(server->sessionName, "next");
  // A null password clears the earlier one instead of keeping it.
  EXPECT_STREQ(server->password, "");
  EXPECT_STREQ(server->multicastAddressText, "239.9.9.9");
}

TEST(StartupConfig, IntegersAreReadLikeTheRuntimesWideAtoi) {
  struct Case {
    const char16_t* text;
    int32_t value;
  };
  // Leading white space and one sign are taken, then digits up to the first other character, so
  // "0x1F" stops at x and gives 0. Values out of range saturate at the int32_t limits instead of
  // wrapping.
  const Case cases[] = {
      {u"42", 42},
      {u"  \t\n17", 17},
      {u"+7x", 7},
      {u"-13", -13},
      {u"12 34", 12},
      {u"abc", 0},
      {u"", 0},
      {u"- 5", 0},
      {u"0x1F", 0},
      {u"2147483647", INT32_MAX},
      {u"2147483648", INT32_MAX},
      {u"99999999999999999999", INT32_MAX},
      {u"-2147483648", INT32_MIN},
      {u"-99999999999999999999", INT32_MIN},
      {u"\u0663", 0},  // digits are ASCII digits only
  };
  for (const Case& entry : cases) {
    EXPECT_EQ(readIntegerArgument(entry.text), entry.value) << std::string(entry.text, entry.text + 3);
  }
}

TEST(StartupConfig, SecondsAreReadLikeTheRuntimesWideStrtod) {
  struct Case {
    const char16_t* text;
    double value;
  };
  // Reading stops at the first character that does not fit: "1,5" gives 1. Hexadecimal floats
  // count too, 0x1p-4 being 1/16 = 0.0625.
  const Case cases[] = {
      {u"0.05", 0.05}, {u" 1e-3", 0.001}, {u"-0.5", -0.5}, {u"+.25", 0.25},     {u".5s", 0.5},
      {u"1,5", 1.0},   {u"abc", 0.0},     {u"", 0.0},      {u"0x1p-4", 0.0625}, {u"2E1x", 20.0},
  };
  for (const Case& entry : cases) {
    EXPECT_DOUBLE_EQ(readSecondsArgument(entry.text), entry.value);
  }
  // Tested apart from the table because NaN equals nothing, itself included. setPacketDelay is
  // what turns such values away.
  EXPECT_TRUE(std::isinf(readSecondsArgument(u"inf")));
  EXPECT_TRUE(std::isnan(readSecondsArgument(u"nan")));
  EXPECT_TRUE(std::isinf(readSecondsArgument(u"1e999")));
}

TEST(StartupConfig, SecondsIgnoreTheProcessLocale) {
  // A locale with a decimal comma, where one is installed; the "C" locale otherwise.
  const char* previous = setlocale(LC_NUMERIC, nullptr);
  // Copied, because a later setlocale call may overwrite the string it returned.
  const std::string saved = previous == nullptr ? "C" : previous;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"}) {
    // A null return means the locale is not installed and leaves the current one in force.
    if (setlocale(LC_NUMERIC, name) != nullptr) {
      break;
    }
  }
  EXPECT_DOUBLE_EQ(readSecondsArgument(u"0.05"), 0.05);
  // The locale is process-wide and would reach later tests. The check above is an EXPECT, so a
  // failure still gets here.
  setlocale(LC_NUMERIC, saved.c_str());
}

TEST(StartupConfig, UsageNamesTheProgramAndThePositions) {
  char16_t* usage = newUsageText(u"brantis-server");
  ASSERT_NE(usage, nullptr);
  EXPECT_EQ(std::u16string(usage),
            u"usage: brantis-server <filename> <multicastsessionname> <password> <autostart> <packetsize> "
            u"<tcpport> "
            u"<multicastaddress> <multicastport> <packetdelay>");
  // The text is allocated for the caller, who has to release it.
  release(usage);
}

TEST(StartupConfig, ExitStatusesStayWithinAByte) {
  // Codes above 255 become 255 rather than losing their high bits: 256 cut to a byte would be 0
  // and look like success.
  const std::pair<uint32_t, int> cases[] = {{0, 0},     {2, 2},     {71, 71},
                                            {255, 255}, {256, 255}, {0xFFFFFFFF, 255}};
  for (const auto& [code, status] : cases) {
    EXPECT_EQ(exitStatusFor(code), status) << code;
  }
}

}  // namespace
}  // namespace brantis
