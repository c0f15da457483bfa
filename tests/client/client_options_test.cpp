// The command line of brantis-client: what each option sets, where the password comes from
// (and that it does not stay readable in the arguments), the texts in the server's 8-bit
// form, and every way a command line is refused.
#include "client/client_options.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace brantis {
namespace {

// argv for getopt_long: writable copies of the words, null-terminated.
class Arguments {
 public:
  // The pointers are taken in a second loop, once every word is in: a growing vector moves its
  // strings, which would leave earlier pointers dangling. Because pointers_ points into the
  // object's own words_, the tables below build their Arguments in place instead of copying them.
  Arguments(std::initializer_list<const char*> words) {
    // argv[0] is the program's name, so the first word a test gives is at index 1.
    words_.emplace_back("brantis-client");
    for (const char* word : words) {
      words_.emplace_back(word);
    }
    for (std::string& word : words_) {
      pointers_.push_back(word.data());
    }
    // argv ends with a null pointer, which count() leaves out because it counts words_.
    pointers_.push_back(nullptr);
  }
  int count() const { return static_cast<int>(words_.size()); }
  char** values() { return pointers_.data(); }
  const std::string& word(size_t index) const { return words_[index]; }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

// The environment's password is passed in as a plain argument, so the one set where the tests run
// plays no part; null stands for none. The arguments are not const because the parser overwrites a
// password given there.
OptionsResult parse(Arguments& arguments, ClientOptions& options, const char* environment = nullptr) {
  return parseClientOptions(arguments.count(), arguments.values(), environment, &options);
}

// A std::string must not be built from a null pointer, so an unset text becomes "(null)" and shows
// up as an ordinary mismatch.
std::string textOf(const char* text) { return text == nullptr ? std::string("(null)") : std::string(text); }

TEST(ClientOptions, DefaultsWithOnlySessionAndTarget) {
  Arguments arguments{"lab", "/tmp/disk.img"};
  ClientOptions options;
  ASSERT_EQ(parse(arguments, options), OptionsResult::Run) << options.error;
  const ClientSettings& settings = options.settings;
  EXPECT_EQ(textOf(settings.sessionName), "lab");
  EXPECT_EQ(textOf(settings.target), "/tmp/disk.img");
  // With no option, file or environment to give one, the password is null and not an empty text.
  EXPECT_EQ(settings.password, nullptr);
  EXPECT_EQ(textOf(settings.program), "brantis-client");
  EXPECT_EQ(settings.mode, TargetMode::Restore);
  // The address is kept in network byte order, while the port on the next line is a plain number.
  EXPECT_EQ(settings.serverAddress, htonl(INADDR_BROADCAST));
  EXPECT_EQ(settings.resolverPort, 31527);
  EXPECT_EQ(settings.timeoutMs, 30000u);
  EXPECT_EQ(settings.lookupTimeoutMs, 0u) << "a room booted before its server looks on without end";
  EXPECT_EQ(settings.stallTimeoutMs, 0u) << "a legitimate hold sends nothing either: off unless asked for";
  EXPECT_EQ(settings.dropFraction, 0.0);
  EXPECT_EQ(settings.writeDelayUs, 0u);
  EXPECT_FALSE(settings.delta) << "reading TARGET first pays only when it is close to the image";
  EXPECT_FALSE(options.quiet);
  EXPECT_FALSE(options.json);
}

// The five time options get different values, 5, 7, 9, 11 and 13, so a value that lands in another
// option's field is noticed. They are given in seconds and kept in milliseconds: 5 becomes 5000.
TEST(ClientOptions, EveryOptionSetsItsField) {
  Arguments arguments{"--server",    "127.0.0.1",
                      "-P",          "4000",
                      "--validate",  "--program",
                      "lab bench 3", "-t",
                      "5",           "--busy-timeout",
                      "7",           "--start-timeout",
                      "9",           "--stall-timeout",
                      "11",          "--lookup-timeout",
                      "13",          "-q",
                      "--json",      "--test-drop-fraction",
                      "0.25",        "--test-seed",
                      "42",          "--test-write-delay-us",
                      "300",         "Lab",
                      "/dev/null"};
  ClientOptions options;
  ASSERT_EQ(parse(arguments, options), OptionsResult::Run) << options.error;
  const ClientSettings& settings = options.settings;
  EXPECT_EQ(settings.serverAddress, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(settings.resolverPort, 4000);
  EXPECT_EQ(settings.mode, TargetMode::Validate);
  EXPECT_EQ(textOf(settings.program), "lab bench 3");
  EXPECT_EQ(settings.timeoutMs, 5000u);
  EXPECT_EQ(settings.busyTimeoutMs, 7000u);
  EXPECT_EQ(settings.startTimeoutMs, 9000u);
  EXPECT_EQ(settings.stallTimeoutMs, 11000u);
  EXPECT_EQ(settings.lookupTimeoutMs, 13000u);
  EXPECT_TRUE(options.quiet);
  EXPECT_TRUE(options.json);
  // 0.25 has an exact binary form, so comparing for equality works here.
  EXPECT_EQ(settings.dropFraction, 0.25);
  EXPECT_EQ(settings.dropSeed, 42u);
  EXPECT_EQ(settings.writeDelayUs, 300u);
  EXPECT_EQ(textOf(settings.sessionName), "Lab");
  EXPECT_EQ(textOf(settings.target), "/dev/null");
}

TEST(ClientOptions, VerificationOptionsSetTheirFields) {
  // 8 digits and 56 more make the 64 that a 32-byte digest takes. The start mixes upper and lower
  // case: "Ab" has to become 0xAB.
  const std::string digest = "00ff10Ab" + std::string(56, 'c');
  Arguments arguments{"--no-verify", "--expect-digest", digest.c_str(), "--test-corrupt-block",
                      "3",           "--delta",         "Lab",          "disk"};
  ClientOptions options;
  ASSERT_EQ(parse(arguments, options), OptionsResult::Run) << options.error;
  const ClientSettings& settings = options.settings;
  EXPECT_FALSE(settings.verify);
  EXPECT_TRUE(settings.expectDigestGiven);
  EXPECT_EQ(settings.expectDigest[0], 0x00);
  EXPECT_EQ(settings.expectDigest[1], 0xFF);
  EXPECT_EQ(settings.expectDigest[2], 0x10);
  EXPECT_EQ(settings.expectDigest[3], 0xAB);
  // The last byte shows that the digits were read to the end: "cc" gives 0xCC.
  EXPECT_EQ(settings.expectDigest[31], 0xCC);
  EXPECT_EQ(settings.corruptBlock, 3u);
  EXPECT_TRUE(settings.delta);
}

TEST(ClientOptions, MediaOptionsSetTheirFields) {
  Arguments arguments{"--verify-media", "--test-corrupt-after-check", "5", "Lab", "disk"};
  ClientOptions options;
  ASSERT_EQ(parse(arguments, options), OptionsResult::Run) << options.error;
  EXPECT_TRUE(options.settings.verifyMedia);
  // The media read-back comes on top of the block checks, so asking for it must leave verify at
  // its default.
  EXPECT_TRUE(options.settings.verify);
  EXPECT_EQ(options.settings.corruptAfterCheck, 5u);
}

TEST(ClientOptions, OptionsMayFollowTheOperands) {
  // A parser that stopped at the first operand would take --validate for a third one and refuse
  // the line.
  Arguments arguments{"lab", "disk.img", "--validate"};
  ClientOptions options;
  ASSERT_EQ(parse(arguments, options), OptionsResult::Run) << options.error;
  EXPECT_EQ(options.settings.mode, TargetMode::Validate);
}

TEST(ClientOptions, ThePasswordComesFromTheOptionTheFileOrTheEnvironment) {
  char fileName[] = "/tmp/brantis-password-XXXXXX";
  const int descriptor = mkstemp(fileName);
  ASSERT_GE(descriptor, 0);
  // Only the first line is the password, and neither its \r nor its \n belongs to it.
  const char fileText[] = "from file\r\nsecond line\n";
  // One less than sizeof leaves out the literal's terminator, which would otherwise end up in the
  // file as a NUL byte.
  ASSERT_EQ(write(descriptor, fileText, sizeof(fileText) - 1), static_cast<ssize_t>(sizeof(fileText) - 1));
  close(descriptor);

  {
    Arguments arguments{"--password", "from option", "lab", "disk"};
    ClientOptions options;
    // The environment offers a password in all three blocks, so the first two also show that the
    // option and the file each win over it.
    ASSERT_EQ(parse(arguments, options, "from environment"), OptionsResult::Run) << options.error;
    // The text is still readable although values()[2], the option's own value, is all NUL bytes by
    // now, so settings.password does not point into argv. The next check gives the length 11 so
    // that the comparison covers the whole word and does not end at the first NUL.
    EXPECT_EQ(textOf(options.settings.password), "from option");
    // The argument no longer shows the password.
    EXPECT_EQ(std::string(arguments.values()[2], 11), std::string(11, '\0'));
  }
  {
    Arguments arguments{"--password-file", fileName, "lab", "disk"};
    ClientOptions options;
    ASSERT_EQ(parse(arguments, options, "from environment"), OptionsResult::Run) << options.error;
    EXPECT_EQ(textOf(options.settings.password), "from file");
  }
  {
    Arguments arguments{"lab", "disk"};
    ClientOptions options;
    ASSERT_EQ(parse(arguments, options, "from environment"), OptionsResult::Run) << options.error;
    EXPECT_EQ(textOf(options.settings.password), "from environment");
  }
  unlink(fileName);
}

// A password file that gives no password is a wrong command line, never an empty password:
// the server reads its own password file by the same rules.
TEST(ClientOptions, APasswordFileThatGivesNoPasswordIsRefused) {
  char folder[] = "/tmp/brantis-password-files-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string base(folder);
  const std::string empty = base + "/empty";
  const std::string blank = base + "/blank";
  const std::string nul = base + "/nul";
  const std::string fifo = base + "/fifo";
  const std::string inner = base + "/folder";
  // The explicit length 6 keeps the NUL inside the text; built from the bare literal, the string
  // would end after "ab".
  const std::string lines[][2] = {
      {empty, ""}, {blank, "\r\nsecond line\n"}, {nul, std::string("ab\0cd\n", 6)}};
  for (const auto& [path, text] : lines) {
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    // For the empty file both sides are 0, so the same check serves it.
    ASSERT_EQ(fwrite(text.data(), 1, text.size(), file), text.size());
    fclose(file);
  }
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkdir(inner.c_str(), 0700), 0);
  struct {
    const char* name;
    std::string path;
    const char* says;
  } cases[] = {
      {"an empty file", empty, "its first line is empty"},
      {"an empty first line", blank, "its first line is empty"},
      {"a NUL byte in the first line", nul, "holds a NUL byte"},
      // Opening a FIFO without a writer would wait for ever.
      {"a FIFO", fifo, "it is a FIFO, not a regular file"},
      {"a folder", inner, "Is a directory"},
      {"a file that is not there", base + "/absent", "No such file or directory"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Arguments arguments{"--password-file", c.path.c_str(), "lab", "disk"};
    ClientOptions options;
    // A password in the environment is on offer here too, and must not be used in place of the
    // file that was named.
    EXPECT_EQ(parse(arguments, options, "from environment"), OptionsResult::Usage);
    // The message has to name the file as well as the reason, so both are looked for.
    EXPECT_NE(std::string(options.error).find(c.path), std::string::npos) << options.error;
    EXPECT_NE(std::string(options.error).find(c.says), std::string::npos) << options.error;
    EXPECT_EQ(options.settings.password, nullptr);
  }
  for (const std::string& path : {empty, blank, nul, fifo}) {
    unlink(path.c_str());
  }
  // rmdir takes only an empty folder, so the files go first, then the inner folder, then the one
  // around it.
  rmdir(inner.c_str());
  rmdir(folder);
}

TEST(ClientOptions, TextsTakeTheServersEightBitForm) {
  // U+00E9 fits Windows-1252 (one byte 0xE9); U+0101 does not, so that text stays UTF-8.
  Arguments arguments{"--password",
                      "caf\xC3\xA9",
                      "--program",
                      "\xC4\x81",
                      "s\xC3\xA9"
                      "ance",
                      "disk"};
  // The choice is made for each text on its own: the password and the session name change to 8-bit
  // form although the program text cannot.
  ClientOptions options;
  ASSERT_EQ(parse(arguments, options), OptionsResult::Run) << options.error;
  // The two bytes C3 A9 become the single byte E9, so the five bytes given are now four.
  EXPECT_EQ(textOf(options.settings.password), "caf\xE9");
  EXPECT_EQ(textOf(options.settings.program), "\xC4\x81");
  // The literal is split because a hex escape takes in every hex digit that follows: in "\xE9ance"
  // the a would become part of the number.
  EXPECT_EQ(textOf(options.settings.sessionName),
            "s\xE9"
            "ance");
  // displayName keeps the session name in UTF-8 as it was given, beside the converted sessionName.
  EXPECT_EQ(textOf(options.settings.displayName),
            "s\xC3\xA9"
            "ance");
}

// Each line has one thing wrong with it. Several values sit just past a limit: port 65536, a stall
// limit of 604801 seconds where a week is 604800, and digests of 63 digits or with a g at the end.
TEST(ClientOptions, RefusesWrongCommandLines) {
  const std::string longName(62, 'n');
  // One byte more than the 44 a program text may have.
  const std::string longProgram(45, 'p');
  struct {
    const char* name;
    // Arguments copies its words, so an entry may pass the c_str() of a string that lives only
    // while the entry is being built.
    Arguments arguments;
  } cases[] = {
      {"no operands", Arguments{}},
      {"one operand", Arguments{"lab"}},
      {"three operands", Arguments{"lab", "disk", "extra"}},
      {"an empty session name", Arguments{"", "disk"}},
      {"an unknown option", Arguments{"--fast", "lab", "disk"}},
      {"a missing value", Arguments{"lab", "disk", "--timeout"}},
      {"a port of 0", Arguments{"-P", "0", "lab", "disk"}},
      {"a port above 65535", Arguments{"-P", "65536", "lab", "disk"}},
      {"a timeout of 0", Arguments{"-t", "0", "lab", "disk"}},
      {"a timeout with a unit", Arguments{"-t", "5s", "lab", "disk"}},
      {"a stall limit above a week", Arguments{"--stall-timeout", "604801", "lab", "disk"}},
      {"a negative stall limit", Arguments{"--stall-timeout", "-1", "lab", "disk"}},
      {"a negative delay", Arguments{"--test-write-delay-us", "-1", "lab", "disk"}},
      {"a drop fraction of 1", Arguments{"--test-drop-fraction", "1", "lab", "disk"}},
      {"a drop fraction that is no number", Arguments{"--test-drop-fraction", "nan", "lab", "disk"}},
      {"a digest one digit short", Arguments{"--expect-digest", std::string(63, 'a').c_str(), "lab", "disk"}},
      {"a digest with a letter past f",
       Arguments{"--expect-digest", (std::string(63, 'a') + "g").c_str(), "lab", "disk"}},
      {"--delta with --validate", Arguments{"--delta", "--validate", "lab", "disk"}},
      {"a block that is no number", Arguments{"--test-corrupt-block", "x", "lab", "disk"}},
      {"a checked block that is no number", Arguments{"--test-corrupt-after-check", "-1", "lab", "disk"}},
      {"a media read-back without checks", Arguments{"--verify-media", "--no-verify", "lab", "disk"}},
      {"a media read-back of a validation", Arguments{"lab", "disk", "--validate", "--verify-media"}},
      {"a server that is no address", Arguments{"--server", "300.1.1.1", "lab", "disk"}},
      {"two passwords", Arguments{"-p", "a", "--password-file", "/etc/hostname", "lab", "disk"}},
      {"a password file that cannot be read", Arguments{"--password-file", "/nonexistent/pw", "lab", "disk"}},
      {"a session name longer than one message takes", Arguments{longName.c_str(), "disk"}},
      {"a program text longer than 44 bytes", Arguments{"--program", longProgram.c_str(), "lab", "disk"}},
  };
  // Taken by non-const reference because the parser may write to the words.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions options;
    EXPECT_EQ(parse(c.arguments, options), OptionsResult::Usage);
    // A refusal also has to say something; this table does not check the wording.
    EXPECT_NE(options.error[0], '\0');
  }
}

// Every option that takes a time takes decimal seconds by one rule, and a value it refuses
// is a usage error that names the option and the value as given.
TEST(ClientOptions, TimeOptionsTakeDecimalSeconds) {
  struct Option {
    const char* word;  // as given on the command line
    const char* name;  // as the refusal names it
    // A pointer to a member lets one loop check a different field of the settings for each option.
    uint32_t ClientSettings::*field;
    // Zero is a legal value for the options that have this set, and --timeout refuses it.
    bool takesZero;
  };
  const Option timeOptions[] = {
      {"-t", "--timeout", &ClientSettings::timeoutMs, false},
      {"--timeout", "--timeout", &ClientSettings::timeoutMs, false},
      {"--lookup-timeout", "--lookup-timeout", &ClientSettings::lookupTimeoutMs, true},
      {"--busy-timeout", "--busy-timeout", &ClientSettings::busyTimeoutMs, true},
      {"--start-timeout", "--start-timeout", &ClientSettings::startTimeoutMs, true},
      {"--stall-timeout", "--stall-timeout", &ClientSettings::stallTimeoutMs, true},
  };
  // Cannot be mistaken for an accepted value: the largest, a week, is 604800000 ms, far below
  // UINT32_MAX.
  constexpr uint32_t Refused = UINT32_MAX;
  // 400 nines are beyond the largest finite double, and also longer than a refusal quotes in full.
  const std::string huge(400, '9');
  struct {
    const char* value;
    // 0.0004 seconds is less than a millisecond and is refused, not rounded down to 0, which would
    // mean something else to the options that take zero.
    uint32_t milliseconds;
  } values[] = {
      {"0.5", 500},     {"1", 1000},         {"2.25", 2250},      {"604800", 604800000},
      {"1e3", Refused}, {"-1", Refused},     {"nan", Refused},    {"inf", Refused},
      {"1,5", Refused}, {"", Refused},       {"604801", Refused}, {huge.c_str(), Refused},
      {"0", 0},         {"0.0004", Refused}, {"30 s", Refused},
  };
  for (const Option& option : timeOptions) {
    for (const auto& value : values) {
      SCOPED_TRACE(std::string(option.word) + " \"" + value.value + "\"");
      // The value is a word of its own, so "-1" and the empty text also reach the option as its
      // value.
      Arguments arguments{option.word, value.value, "lab", "disk"};
      ClientOptions options;
      const OptionsResult result = parse(arguments, options);
      // Only "0" depends on the option: --busy-timeout takes it and stores 0, while -t refuses it.
      const bool taken = value.milliseconds != Refused && (value.milliseconds != 0 || option.takesZero);
      if (taken) {
        ASSERT_EQ(result, OptionsResult::Run) << options.error;
        EXPECT_EQ(options.settings.*option.field, value.milliseconds);
        continue;
      }
      ASSERT_EQ(result, OptionsResult::Usage);
      const std::string error = options.error;
      // rfind with start 0 can match only at the beginning, so the message must open with the long
      // name: a bad value for -t is reported under --timeout.
      EXPECT_EQ(error.rfind(std::string(option.name) + ": ", 0), 0u) << error;
      // A value of up to 40 characters is quoted whole; of the 400 nines the first 40 are shown,
      // followed by three dots.
      const std::string quoted = std::strlen(value.value) <= 40
                                     ? std::string("\"") + value.value + "\""
                                     : "\"" + std::string(value.value, 40) + "...\"";
      EXPECT_NE(error.find(quoted), std::string::npos) << error;
      EXPECT_NE(error.find("number of seconds from "), std::string::npos) << error;
    }
  }
}

// These words stand alone: without operands the command line would otherwise be refused, as the
// table of wrong lines shows.
TEST(ClientOptions, HelpAndVersionAreAskedFor) {
  const struct {
    const char* word;
    OptionsResult result;
  } cases[] = {
      {"--help", OptionsResult::Help}, {"-h", OptionsResult::Help}, {"--version", OptionsResult::Version}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    Arguments arguments{c.word};
    ClientOptions options;
    EXPECT_EQ(parse(arguments, options), c.result);
  }
}

// The usage names every option and every exit status, 64 for a wrong command line among them.
TEST(ClientOptions, TheUsageNamesTheOptionsAndTheStatuses) {
  char* text = nullptr;
  size_t length = 0;
  FILE* stream = open_memstream(&text, &length);
  ASSERT_NE(stream, nullptr);
  printClientUsage(stream);
  // open_memstream brings text and length up to date only on a flush or close, so the stream is
  // closed before they are read.
  fclose(stream);
  const std::string usage(text, length);
  // The buffer belongs to the caller once the stream is closed; usage already holds a copy.
  free(text);
  // The spaces around 64 are part of the search, so a 64 elsewhere in the text does not count as
  // the line for that status.
  for (const char* named : {"--lookup-timeout SECONDS", "--timeout SECONDS", "--version", "not the look-up",
                            "decimal", "  64  the command line is wrong"}) {
    EXPECT_NE(usage.find(named), std::string::npos) << named;
  }
  EXPECT_EQ(usage.find("   2  "), std::string::npos) << "a usage error no longer exits 2";
}

}  // namespace
}  // namespace brantis
