// brantis-server's command line: what each option and argument sets and where the setting came
// from, that the positional form means what it meant before options existed, every mix that
// is refused and why, and that the password leaves no copy in argv or the environment.
#include "console/server_options.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "console/server_options_support.h"
#include "platform/memory.h"
#include "support/command_line.h"

namespace brantis {
namespace {

using Given = std::map<uint32_t, std::pair<std::string, SettingSource>>;

// Every one of the ten settings is either given as expected or at its default.
void expectSettings(const ServerSettings& settings, const Given& given) {
  // Walks all positions, counted from 1, and not just the given ones, so a setting changed by
  // mistake fails as well.
  for (uint32_t position = 1; position <= PositionalArgumentCount; ++position) {
    const auto found = given.find(position);
    if (found == given.end()) {
      // A setting not given has a null text, which utf8 turns into "(default)". One given as empty
      // reads as "" and keeps its source, so the two cases stay apart.
      EXPECT_EQ(utf8(settings.text(position)), "(default)") << "position " << position;
      EXPECT_EQ(settings.source(position), SettingSource::Default) << "position " << position;
    } else {
      EXPECT_EQ(utf8(settings.text(position)), found->second.first) << "position " << position;
      EXPECT_EQ(settings.source(position), found->second.second) << "position " << position;
    }
  }
}

constexpr SettingSource Position = SettingSource::Position;
constexpr SettingSource Option = SettingSource::Option;

// A command line that must be served. The given map lists only what the words set; expectSettings
// holds every other position to its default.
struct AcceptedCase {
  const char* what;
  std::vector<std::string> words;
  Given given;
  bool adaptivePacing;
};

// Words that are no options are numbered in the order they come, whatever stands between them. In
// "--tcp-port 4000 img --adaptive-pacing Lab (empty) 3" the words img, Lab, the empty one and 3
// are arguments 1 to 4. The empty one sets nothing, so position 3 stays at its default, and 4000
// goes to position 6 by option. The row with every option has no position 3, because the password
// has no option that takes it as a value.
TEST(ServerOptions, EachFormAndTheirMixGiveTheSettings) {
  const AcceptedCase cases[] = {
      {"the ten arguments",
       {"img", "Lab", "pw", "-3", "1400", "4000", "239.1.2.3", "4001", "0.01", "31000"},
       {{1, {"img", Position}},
        {2, {"Lab", Position}},
        {3, {"pw", Position}},
        {4, {"-3", Position}},
        {5, {"1400", Position}},
        {6, {"4000", Position}},
        {7, {"239.1.2.3", Position}},
        {8, {"4001", Position}},
        {9, {"0.01", Position}},
        {10, {"31000", Position}}},
       false},
      {"every option, both spellings",
       {"--image", "img", "--session-name=Lab", "--auto-start", "-3", "--packet-size=1400", "--tcp-port",
        "4000", "--multicast-address", "239.1.2.3", "--multicast-port=4001", "--packet-delay", "0.01",
        "--resolver-port", "31000", "--adaptive-pacing"},
       {{1, {"img", Option}},
        {2, {"Lab", Option}},
        {4, {"-3", Option}},
        {5, {"1400", Option}},
        {6, {"4000", Option}},
        {7, {"239.1.2.3", Option}},
        {8, {"4001", Option}},
        {9, {"0.01", Option}},
        {10, {"31000", Option}}},
       true},
      {"options among the arguments",
       {"--tcp-port", "4000", "img", "--adaptive-pacing", "Lab", "", "3"},
       {{1, {"img", Position}}, {2, {"Lab", Position}}, {4, {"3", Position}}, {6, {"4000", Option}}},
       true},
      {"an empty argument leaves the setting to its option",
       {"img", "", "", "", "", "", "", "", "", "", "--session-name", "Lab", "--resolver-port=0"},
       {{1, {"img", Position}}, {2, {"Lab", Option}}, {10, {"0", Option}}},
       false},
      {"an abbreviation that fits one option",
       {"--ima", "img", "--session", "Lab", "--adaptive"},
       {{1, {"img", Option}}, {2, {"Lab", Option}}},
       true},
      {"after --, words beginning with -- are arguments",
       {"--tcp-port", "1", "--", "--img", "--Lab", "-h"},
       {{1, {"--img", Position}}, {2, {"--Lab", Position}}, {3, {"-h", Position}}, {6, {"1", Option}}},
       false},
      {"-h after the image name is an argument",
       {"img", "-h"},
       {{1, {"img", Position}}, {2, {"-h", Position}}},
       false},
      {"an option's value may look like an option",
       {"--session-name", "--Lab", "--image=--x"},
       {{1, {"--x", Option}}, {2, {"--Lab", Option}}},
       false},
      {"an empty text value keeps the default",
       {"img", "--multicast-address="},
       {{1, {"img", Position}}, {7, {"", Option}}},
       false},
      {"UTF-8 words",
       {"bild-\xC3\xBC", "--session-name", "Lab \xE2\x82\xAC"},
       {{1, {"bild-\xC3\xBC", Position}}, {2, {"Lab \xE2\x82\xAC", Option}}},
       false},
  };
  for (const AcceptedCase& test : cases) {
    SCOPED_TRACE(test.what);
    // Built anew for each case, because parsing may overwrite words in argv.
    Arguments arguments(test.words);
    ServerOptions options;
    // A failure here leaves the whole test, so the rows after the first refused one are not tried.
    ASSERT_EQ(parse(arguments, options), ServerAction::Serve) << options.message;
    expectSettings(options.settings, test.given);
    EXPECT_EQ(options.settings.adaptivePacing, test.adaptivePacing);
    // No row asks for a check or for events, so both must keep their defaults.
    EXPECT_FALSE(options.settings.check);
    EXPECT_EQ(options.settings.eventsPath, nullptr);
  }
}

// A command line that must be refused. The environment is null when the variable is not set, and
// message is a part that the full refusal text has to contain, not all of it.
struct RefusedCase {
  const char* what;
  std::vector<std::string> words;
  const char* environment;
  const char* message;
};

// Giving one setting twice is refused even when the values agree, as with 4000 at argument 6 and
// after --tcp-port. The malformed digests with g, a plus sign or a space are exactly 64 characters
// long, so they can only be refused for what they contain; the rows with 63 and 65 letters test
// the length alone. A new row for bad content should keep to 64 characters for the same reason.
TEST(ServerOptions, AmbiguousOrMalformedCommandLinesAreRefused) {
  const RefusedCase cases[] = {
      {"an unknown option", {"img", "--colour", "red"}, nullptr, "unknown option \"--colour\""},
      {"an unknown option's value is not shown", {"--colour=red"}, nullptr, "unknown option \"--colour\""},
      {"an ambiguous abbreviation",
       {"--pa", "1"},
       nullptr,
       "ambiguous option \"--pa\": it may be --password-file, --packet-size, --packet-delay"},
      {"an option twice", {"--tcp-port", "1", "--tcp-port=2"}, nullptr, "--tcp-port is given twice"},
      {"a switch twice",
       {"--adaptive-pacing", "img", "--adaptive-pacing"},
       nullptr,
       "--adaptive-pacing is given twice"},
      {"a setting by position and by option",
       {"img", "Lab", "", "", "", "4000", "--tcp-port", "4000"},
       nullptr,
       "argument 6 and --tcp-port give the same setting"},
      {"the image by position and by option",
       {"--image", "a", "b"},
       nullptr,
       "argument 1 and --image give the same setting"},
      {"a missing value", {"img", "--session-name"}, nullptr, "--session-name needs a value"},
      {"an empty number", {"--auto-start="}, nullptr, "--auto-start needs a value"},
      {"a switch with a value", {"--adaptive-pacing=yes"}, nullptr, "--adaptive-pacing takes no value"},
      {"a word for a number",
       {"--tcp-port", "abc"},
       nullptr,
       "--tcp-port: \"abc\" is not a port number (0 to 65535)"},
      {"a port out of range",
       {"--resolver-port=65536"},
       nullptr,
       "--resolver-port: \"65536\" is not a port number"},
      {"a negative port", {"--multicast-port=-1"}, nullptr, "--multicast-port: \"-1\" is not a port number"},
      {"a number with a tail", {"--auto-start", "3x"}, nullptr, "--auto-start: \"3x\" is not a whole number"},
      {"a number beyond 32 bits", {"--packet-size", "4294967296"}, nullptr, "is not a whole number"},
      {"a delay above the largest",
       {"--packet-delay", "0.5"},
       nullptr,
       "--packet-delay: \"0.5\" is not a delay in seconds from 0 to 0.1"},
      {"a delay that is no number", {"--packet-delay", "nan"}, nullptr, "is not a delay in seconds"},
      {"a negative delay", {"--packet-delay", "-0.01"}, nullptr, "is not a delay in seconds"},
      {"control characters are not echoed",
       {"--tcp-port", "1\x1b[2J"},
       nullptr,
       "\"1?[2J\" is not a port number"},
      {"the password as argument and from the environment",
       {"img", "Lab", "pw"},
       "env",
       "the password is given as argument 3 and in BRANTIS_PASSWORD; give it one way only"},
      {"the password as argument and from a file",
       {"img", "Lab", "pw", "--password-file", "/pw"},
       nullptr,
       "the password is given as argument 3 and by --password-file"},
      {"the password from a file and from the environment",
       {"img", "--password-file=/pw"},
       "env",
       "the password is given by --password-file and in BRANTIS_PASSWORD"},
      {"the password in three ways",
       {"--password-file=/pw", "img", "Lab", "pw"},
       "env",
       "the password is given as argument 3, by --password-file and in BRANTIS_PASSWORD"},
      {"a --password option",
       {"img", "--password", "secret"},
       nullptr,
       "there is no --password option: every user may read the command line"},
      {"an abbreviated --password is not --password-file",
       {"img", "--pass=secret"},
       nullptr,
       "there is no --password option"},
      {"an unknown option where the password stands is not shown",
       {"img", "Lab", "--secret"},
       nullptr,
       "an unknown option stands where argument 3, the password, would (not shown"},
      {"a settings file that cannot be read",
       {"--config", "/no/such/file"},
       nullptr,
       "cannot read the settings file /no/such/file: No such file or directory"},
      {"a password file that cannot be read",
       {"--password-file", "/no/such/file"},
       nullptr,
       "cannot read the password file /no/such/file: No such file or directory"},
      {"a password file that is a folder",
       {"--password-file", "/"},
       nullptr,
       "cannot read the password file /: Is a directory"},
      {"a digest a digit short",
       {"img", "--expect-digest", std::string(63, 'a')},
       nullptr,
       "is not 64 hexadecimal digits"},
      {"a digest a digit long", {"img", "--expect-digest=" + std::string(65, 'a')}, nullptr, "is not 64"},
      {"a digest with a letter past f",
       {"img", "--expect-digest", std::string(63, '0') + "g"},
       nullptr,
       "--expect-digest: \"000"},
      {"a digest with a sign in a byte",
       {"img", "--expect-digest", "+f" + std::string(62, '0')},
       nullptr,
       "is not 64 hexadecimal digits"},
      {"a digest with a space",
       {"img", "--expect-digest", std::string(1, ' ').append(63, '0')},
       nullptr,
       "is not 64"},
      {"an empty digest", {"img", "--expect-digest="}, nullptr, "--expect-digest needs a value"},
      {"a digest to expect without the manifest",
       {"img", "--no-manifest", "--expect-digest", std::string(64, '0')},
       nullptr,
       "--expect-digest needs the image manifest, which --no-manifest (or manifest = no) turns off"},
      {"the settings file's key is no option",
       {"img", "--manifest"},
       nullptr,
       "unknown option \"--manifest\""},
      {"the off switch takes no value",
       {"img", "--no-manifest=yes"},
       nullptr,
       "--no-manifest takes no value"},
      {"an abbreviation of two options", {"--e", "x"}, nullptr, "it may be --events, --expect-digest"},
  };
  for (const RefusedCase& test : cases) {
    SCOPED_TRACE(test.what);
    Arguments arguments(test.words);
    // A writable copy, since the parser overwrites the password it takes from the environment. A
    // null in the table is passed on as null, so that a variable not set stays different from an
    // empty one.
    std::string environment = test.environment != nullptr ? test.environment : "";
    ServerOptions options;
    ASSERT_EQ(parse(arguments, options, test.environment != nullptr ? environment.data() : nullptr),
              ServerAction::Refuse);
    EXPECT_NE(std::string(options.message).find(test.message), std::string::npos) << options.message;
    // The expected exit status is derived from the expected message: rows that speak of a file
    // that "cannot read" must give ExitUnreadableFile, all others ExitUsageError. A new row about
    // an unreadable file therefore has to include those words in its message.
    const bool unreadable = std::string(test.message).find("cannot read") != std::string::npos;
    EXPECT_EQ(options.exitStatus, unreadable ? ExitUnreadableFile : ExitUsageError);
    // Several rows put the word secret where a password was probably meant, and the refusal must
    // not repeat it. The check runs for every row, so no row can expect that word in its message.
    EXPECT_EQ(std::string(options.message).find("secret"), std::string::npos) << options.message;
  }
}

// A request for help or the version ends the reading: "--help" wins although an unknown option
// follows it. The short -h counts only before the first argument, so "--tcp-port 1 -h" shows help
// while "img -h" makes it the session name. The long form works after the image name too, and the
// case of the letters does not matter.
TEST(ServerOptions, RequestsThatServeNothing) {
  const std::pair<std::vector<std::string>, ServerAction> cases[] = {
      {{"/?"}, ServerAction::ShowUsage},
      {{"-?"}, ServerAction::ShowUsage},
      {{"?"}, ServerAction::ShowUsage},
      {{"--adaptive-pacing", "/?"}, ServerAction::ShowUsage},
      {{"--help"}, ServerAction::ShowHelp},
      {{"--HELP"}, ServerAction::ShowHelp},
      {{"-h"}, ServerAction::ShowHelp},
      {{"-H"}, ServerAction::ShowHelp},
      {{"--tcp-port", "1", "-h"}, ServerAction::ShowHelp},
      {{"img", "--help", "--no-such-option"}, ServerAction::ShowHelp},
      {{"--version"}, ServerAction::ShowVersion},
      {{"--vers", "img"}, ServerAction::ShowVersion},
  };
  for (const auto& [words, action] : cases) {
    SCOPED_TRACE(words.front());
    Arguments arguments(words);
    ServerOptions options;
    EXPECT_EQ(parse(arguments, options), action) << options.message;
  }
}

// Neither option changes the action. The parser still answers Serve, and the caller has to look at
// the two fields to learn what was asked; the "-" is handed on unchanged.
TEST(ServerOptions, CheckAndEventsAreTakenForTheirRunners) {
  Arguments arguments({"--check", "img", "--events", "-"});
  ServerOptions options;
  ASSERT_EQ(parse(arguments, options), ServerAction::Serve) << options.message;
  EXPECT_TRUE(options.settings.check);
  ASSERT_NE(options.settings.eventsPath, nullptr);
  EXPECT_STREQ(options.settings.eventsPath, "-");
}

// The positional form as it was read before there were options: one text from every word,
// split by the tokenizer, read by position.
struct OldReading {
  // The order matters: splitCommandLine is not given the text and works on what beginCommandLine
  // was handed before it. The count includes the program's name, as in argv.
  explicit OldReading(Arguments& arguments) {
    text = buildCommandLineText(arguments.count(), arguments.values());
    beginCommandLine(text);
    // Working space for one word at a time. The longest words in the comparison below, of 2047,
    // 2048 and 3000 characters, lie around this size.
    char16_t token[2048];
    EXPECT_EQ(splitCommandLine(token, 2048, &count, &vector), 0u);
  }
  // Frees the vector and the text, so whatever was read from them has to be copied while this
  // object lives.
  ~OldReading() {
    freeArgumentVector(count, &vector);
    release(text);
  }
  char16_t* text = nullptr;
  uint32_t count = 0;
  ArgumentVector vector = nullptr;
};

// The configuration as the server takes it: configureServer stores a null text as empty, and
// the program refuses a null file name as it refuses an empty one.
std::string describe(const StartupArguments& startup) {
  // Null and empty both become nothing between two bars, so a difference between them does not
  // fail a comparison.
  auto text = [](const char16_t* value) { return value == nullptr ? std::string() : utf8(value); };
  return text(startup.fileName) + "|" + text(startup.sessionName) + "|" + text(startup.password) + "|" +
         std::to_string(startup.autoStart) + "|" + std::to_string(startup.packetSize) + "|" +
         std::to_string(startup.tcpPort) + "|" + text(startup.multicastAddress) + "|" +
         std::to_string(startup.multicastPort) + "|" + std::to_string(startup.packetDelay * 1e9) + "|" +
         std::to_string(startup.resolverPort);
}

// No results are written down here: the older reading of the same words is the expected value. The
// rows hold quotes, signs, empty words, more than ten arguments and overlong ones. Numbers given
// by position are not held to the ranges that options are: 65536 as argument 6 is served, while
// --resolver-port=65536 is refused.
TEST(ServerOptions, ThePositionalFormReadsAsItAlwaysDid) {
  const std::vector<std::string> lines[] = {
      {"img"},
      {"img", "Lab", "pass word", "-3", "1400", "4000", "239.1.2.3", "4001", "0.01", "31000"},
      {"img", "", "", "", "", "", "", "", "", ""},
      {"a \"quoted\" name", "x\"\" y", "\"", "\"\"", "  7", "+12abc", "", "-", "1e-3", "99999999999"},
      {"img", "Lab", "pw", "3", "0", "0", "", "0", "inf", "0", "eleven", "twelve"},
      {"C:\\images\\disk", "/Lab=x", "-pw", "-1", "-2147483648", "65536", "::1", "-5", "-0.5", "-1"},
      {std::string(3000, 'i'), std::string(2047, 's'), std::string(2048, 'p')},
  };
  for (const std::vector<std::string>& words : lines) {
    SCOPED_TRACE(words.front().substr(0, 20));
    // Each reading gets its own copy of the words, because the new parser wipes the password in
    // the argv it is given.
    Arguments before(words);
    OldReading old(before);
    // describe copies the values into a string of its own, so the result does not depend on the
    // old vector.
    const std::string expected = describe(readStartupArguments(old.count, old.vector));
    Arguments arguments(words);
    ServerOptions options;
    ASSERT_EQ(parse(arguments, options), ServerAction::Serve) << options.message;
    EXPECT_EQ(describe(options.settings.startup()), expected);
  }
}

// The same ten settings given in two ways must configure the server alike. The password cannot be
// named by an option, so the second form takes it from the environment; the described text still
// has to match, and only its source differs.
TEST(ServerOptions, OptionsConfigureAsTheirArgumentsDo) {
  Arguments positional({"img", "Lab", "pw", "-3", "1400", "4000", "239.1.2.3", "4001", "0.01", "31000"});
  Arguments named({"--image=img", "--session-name=Lab", "--auto-start=-3", "--packet-size=1400",
                   "--tcp-port=4000", "--multicast-address=239.1.2.3", "--multicast-port=4001",
                   "--packet-delay=0.01", "--resolver-port=31000"});
  std::string password = "pw";
  ServerOptions byPosition;
  ServerOptions byOption;
  ASSERT_EQ(parse(positional, byPosition), ServerAction::Serve) << byPosition.message;
  ASSERT_EQ(parse(named, byOption, password.data()), ServerAction::Serve) << byOption.message;
  EXPECT_EQ(describe(byOption.settings.startup()), describe(byPosition.settings.startup()));
  EXPECT_EQ(byOption.settings.source(ArgumentPassword), SettingSource::Environment);
}

// The wiping must happen whatever the outcome: a served line, a refused one or a request for help.
// Indexes count the program's name as 0, so in "img Lab secret 3" the password is word 3. For
// "--password=secret" the whole word is zeroed, the option's name included.
TEST(ServerOptions, ThePasswordLeavesNoCopyInTheArgumentsOrTheEnvironment) {
  struct Case {
    const char* what;
    std::vector<std::string> words;
    size_t wiped;  // the index in argv of the word that must be zeros afterwards
  };
  const Case cases[] = {
      {"argument 3", {"img", "Lab", "secret", "3"}, 3},
      {"argument 3 after options", {"--tcp-port", "1", "img", "--adaptive-pacing", "Lab", "secret"}, 6},
      {"argument 3 of a refused line", {"img", "Lab", "secret", "--bogus"}, 3},
      {"argument 3 after a help request", {"--help", "img", "Lab", "secret"}, 4},
      {"a --password value", {"img", "--password", "secret"}, 3},
      {"a --password=value", {"--password=secret"}, 1},
      {"an unknown word where the password stands", {"img", "Lab", "--secret"}, 3},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    Arguments arguments(test.words);
    ServerOptions options;
    // The action is ignored on purpose, since the rows end in different ones.
    parse(arguments, options);
    // word reads as many bytes as the word had at first, so it is compared with that many zeros; a
    // password cut off by a single leading null would still fail.
    EXPECT_EQ(arguments.word(test.wiped), std::string(arguments.word(test.wiped).size(), '\0'));
  }

  Arguments arguments({"img"});
  std::string environment = "secret";
  ServerOptions options;
  ASSERT_EQ(parse(arguments, options, environment.data()), ServerAction::Serve);
  // All six bytes of the caller's text are zero, yet the settings still give the password, so they
  // hold a copy of their own.
  EXPECT_EQ(environment, std::string(6, '\0'));
  EXPECT_EQ(utf8(options.settings.startup().password), "secret");
  // That copy lasts until wipePassword is called. Afterwards the password reads as null, like one
  // never given, and not as an empty text.
  options.settings.wipePassword();
  EXPECT_EQ(options.settings.startup().password, nullptr);
}

TEST(ServerOptions, AnEmptyEnvironmentPasswordIsNoSource) {
  Arguments arguments({"img", "Lab", "pw"});
  // data() of an empty string is not null, so the parser sees a variable that is set but empty.
  // That must not count as a second source beside argument 3, where a non-empty value such as
  // "env" is refused.
  std::string environment;
  ServerOptions options;
  ASSERT_EQ(parse(arguments, options, environment.data()), ServerAction::Serve) << options.message;
  EXPECT_EQ(options.settings.source(ArgumentPassword), SettingSource::Position);
}

}  // namespace
}  // namespace brantis
