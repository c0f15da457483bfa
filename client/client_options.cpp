/*
 * Turns the command line into ClientSettings and holds the usage text. parseClientOptions scans
 * the options first, then checks the combinations, takes SESSION and TARGET, and only then settles
 * the password and converts the texts. The small readers above it check one value each and write
 * it only when it holds, except readDigest, which fills its bytes as it goes. A refusal leaves its
 * message in options->error through refuse and ends the parse. The converted texts belong to
 * ClientOptions, and the settings merely point into them, so the options must outlive every use of
 * the settings.
 */
#include "client/client_options.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "client/seconds_text.h"
#include "platform/memory.h"
#include "protocol/control_messages.h"
#include "support/password_file.h"
#include "support/text_conversion.h"
#include "support/utf8_codec.h"

namespace brantis {

namespace {

// One second per datagram; the bound also makes the narrowing to 32 bits lossless.
constexpr uint32_t MaxWriteDelayUs = 1000000;
// The most of a refused value a message quotes.
constexpr size_t ShownValueLength = 40;

// Options with a short form use its letter as their code, so both spellings reach the same case.
// The long-only ones count up from 256, above any character, so they cannot collide with a letter
// or with the ':' and '?' that getopt_long returns for errors.
enum OptionCode : int {
  OptionServer = 's',
  OptionResolverPort = 'P',
  OptionPassword = 'p',
  OptionTimeout = 't',
  OptionQuiet = 'q',
  OptionHelp = 'h',
  OptionPasswordFile = 256,
  OptionValidate,
  OptionProgram,
  OptionBusyTimeout,
  OptionStartTimeout,
  OptionStallTimeout,
  OptionDropFraction,
  OptionSeed,
  OptionWriteDelay,
  OptionJson,
  OptionNoVerify,
  OptionExpectDigest,
  OptionCorruptBlock,
  OptionVerifyMedia,
  OptionCorruptAfterCheck,
  OptionDelta,
  OptionLookupTimeout,
  OptionVersion,
};

// The null flag pointers make getopt_long return the code in the last column instead of storing
// it. The entry of zeros ends the table and must stay last.
const option LongOptions[] = {
    {"server", required_argument, nullptr, OptionServer},
    {"resolver-port", required_argument, nullptr, OptionResolverPort},
    {"password", required_argument, nullptr, OptionPassword},
    {"password-file", required_argument, nullptr, OptionPasswordFile},
    {"validate", no_argument, nullptr, OptionValidate},
    {"program", required_argument, nullptr, OptionProgram},
    {"timeout", required_argument, nullptr, OptionTimeout},
    {"lookup-timeout", required_argument, nullptr, OptionLookupTimeout},
    {"busy-timeout", required_argument, nullptr, OptionBusyTimeout},
    {"start-timeout", required_argument, nullptr, OptionStartTimeout},
    {"stall-timeout", required_argument, nullptr, OptionStallTimeout},
    {"quiet", no_argument, nullptr, OptionQuiet},
    {"json", no_argument, nullptr, OptionJson},
    {"no-verify", no_argument, nullptr, OptionNoVerify},
    {"expect-digest", required_argument, nullptr, OptionExpectDigest},
    {"verify-media", no_argument, nullptr, OptionVerifyMedia},
    {"delta", no_argument, nullptr, OptionDelta},
    {"help", no_argument, nullptr, OptionHelp},
    {"version", no_argument, nullptr, OptionVersion},
    {"test-drop-fraction", required_argument, nullptr, OptionDropFraction},
    {"test-seed", required_argument, nullptr, OptionSeed},
    {"test-write-delay-us", required_argument, nullptr, OptionWriteDelay},
    {"test-corrupt-block", required_argument, nullptr, OptionCorruptBlock},
    {"test-corrupt-after-check", required_argument, nullptr, OptionCorruptAfterCheck},
    {nullptr, 0, nullptr, 0},
};

// The attribute lets the compiler check the arguments against the format string: parameter 2 is
// the format, and its values start at parameter 3.
OptionsResult refuse(ClientOptions* options, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Returns Usage in every case, so that a caller can write the message and leave in one statement.
// A message longer than the error array is cut, still terminated.
OptionsResult refuse(ClientOptions* options, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(options->error, sizeof(options->error), format, arguments);
  va_end(arguments);
  return OptionsResult::Usage;
}

// The first character must be a digit because strtoull would also take leading blanks and a sign,
// and would turn "-1" into the largest value. With a maximum of 65535, "80" passes, while "80x"
// fails at the x and "70000" at the bound.
bool readUnsigned(const char* text, uint64_t maximum, uint64_t* value) {
  if (text == nullptr || *text < '0' || *text > '9') {
    return false;
  }
  // strtoull returns ULLONG_MAX both for that number and for an overflow; only errno tells them
  // apart, and it is not cleared on success.
  errno = 0;
  char* end = nullptr;
  const unsigned long long parsed = strtoull(text, &end, 10);
  if (errno != 0 || *end != 0 || parsed > maximum) {
    return false;
  }
  *value = parsed;
  return true;
}

// The options that take a time, each with the shortest time it takes: 1 ms where 0 would
// mean no limit at all (the replies' limit), else 0, which the others take as "without end".
struct TimeOption {
  int code;
  const char* name;
  uint32_t leastMs;
  // A pointer to member, so that one routine can store the time of any option in the table.
  uint32_t ClientSettings::*field;
};

constexpr TimeOption TimeOptions[] = {
    {OptionTimeout, "timeout", 1, &ClientSettings::timeoutMs},
    {OptionLookupTimeout, "lookup-timeout", 0, &ClientSettings::lookupTimeoutMs},
    {OptionBusyTimeout, "busy-timeout", 0, &ClientSettings::busyTimeoutMs},
    {OptionStartTimeout, "start-timeout", 0, &ClientSettings::startTimeoutMs},
    {OptionStallTimeout, "stall-timeout", 0, &ClientSettings::stallTimeoutMs},
};

// Null for a code that is not in the table, the error codes of getopt_long included; those go on
// to the parser's switch.
const TimeOption* timeOptionOf(int code) {
  for (const TimeOption& time : TimeOptions) {
    if (time.code == code) {
      return &time;
    }
  }
  return nullptr;
}

// The option's value into its field; false, with a usage error naming the option and the
// value, when it is no time the option takes.
bool takeSeconds(const TimeOption& time, const char* text, ClientOptions* options) {
  uint32_t milliseconds = 0;
  // The table's minimum makes the difference for zero: "0" is refused for --timeout, where the
  // least is 1 ms, and taken for --stall-timeout, where it is 0.
  if (!readSeconds(text, &milliseconds) || milliseconds < time.leastMs) {
    // A long value is shown cut, so that what is wrong with it still fits the message.
    const bool cut = std::strlen(text) > ShownValueLength;
    refuse(options, "--%s: \"%.*s%s\" is not a number of seconds from %s to %u, such as 0.5 or 30", time.name,
           static_cast<int>(ShownValueLength), text, cut ? "..." : "", secondsText(time.leastMs).text,
           MaxOptionSeconds);
    return false;
  }
  options->settings.*time.field = milliseconds;
  return true;
}

// inet_pton takes the dotted form with four decimal parts and no host names. The address is kept
// in network byte order, as the socket calls want it.
bool readServer(const char* text, in_addr_t* address) {
  in_addr parsed{};
  if (inet_pton(AF_INET, text, &parsed) != 1) {
    return false;
  }
  *address = parsed.s_addr;
  return true;
}

// 64 hex digits, either case, into 32 bytes.
bool readDigest(const char* text, uint8_t* digest) {
  // With the length known to be 64, the loop cannot run past the terminator, and it fills exactly
  // 32 bytes.
  if (std::strlen(text) != 64) {
    return false;
  }
  for (uint32_t i = 0; i < 64; ++i) {
    const char c = text[i];
    uint8_t value = 0;
    if (c >= '0' && c <= '9') {
      value = static_cast<uint8_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value = static_cast<uint8_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value = static_cast<uint8_t>(c - 'A' + 10);
    } else {
      return false;
    }
    // An even digit sets the whole byte, clearing what was there, and the odd one adds the low
    // half: "a7" gives 0xA0, then 0xA7. A bad digit further on leaves the digest partly filled, so
    // it counts only once expectDigestGiven is set.
    digest[i / 2] = static_cast<uint8_t>(i % 2 == 0 ? value << 4 : digest[i / 2] | value);
  }
  return true;
}

// explicit_bzero, because the compiler may drop a plain memset of memory that is about to be
// released. The text must be terminated, as only the bytes up to its NUL are cleared. The caller's
// pointer is not reset.
void wipeAndRelease(char* text) {
  if (text != nullptr) {
    explicit_bzero(text, std::strlen(text));
    release(text);
  }
}

}  // namespace

// Converts by way of UTF-16: the UTF-8 of the command line is decoded first, then encoded in
// conversionCodePage. The caller owns the result and gives it back with release, or with
// wipeAndRelease for a password. Callers take null as out of memory.
char* newSessionText(const char* utf8) {
  // A length of zero or less takes the path of the empty text, so it is not mistaken for a failed
  // allocation.
  const int32_t units = utf16LengthOfUtf8(utf8, -1);
  if (units <= 0) {
    return newMultiByte(conversionCodePage, u"");
  }
  auto* wide = static_cast<char16_t*>(allocate(static_cast<size_t>(units) * sizeof(char16_t)));
  if (wide == nullptr) {
    return nullptr;
  }
  decodeUtf8(wide, units, utf8, -1);
  char* bytes = newMultiByte(conversionCodePage, wide);
  // The text may be a password, so the wide copy is cleared before its memory goes back, also when
  // the second conversion failed.
  explicit_bzero(wide, static_cast<size_t>(units) * sizeof(char16_t));
  release(wide);
  return bytes;
}

ClientOptions::~ClientOptions() {
  release(sessionBytes);
  wipeAndRelease(passwordBytes);
  release(programBytes);
}

// A password option, whether text or file, wins over the environment's password, and giving two is
// refused. Of the other options, a repeated one simply overwrites its earlier value. On Help and
// Version the scan stops at once, so later arguments are not looked at and the session and target
// stay unset.
OptionsResult parseClientOptions(int argc, char** argv, const char* environmentPassword,
                                 ClientOptions* options) {
  ClientSettings& settings = options->settings;
  const char* password = nullptr;
  const char* passwordFile = nullptr;
  const char* program = DefaultProgramText;
  // Kept apart from the password pointer, which is still null after --password-file, as the file
  // is read only after the scan.
  bool passwordGiven = false;
  optind = 0;  // a fresh scan (GNU), also for a second call
  // Keeps getopt_long from printing its own messages to standard error; the parser words them
  // through refuse instead.
  opterr = 0;
  for (;;) {
    // The leading ':' in the option string makes a missing value come back as ':' rather than '?',
    // so it gets a message of its own. GNU getopt_long also moves the other words behind the
    // options by default, so options may follow SESSION and TARGET.
    const int code = getopt_long(argc, argv, ":s:P:p:t:qh", LongOptions, nullptr);
    if (code == -1) {
      break;
    }
    if (const TimeOption* time = timeOptionOf(code); time != nullptr) {
      if (!takeSeconds(*time, optarg, options)) {
        return OptionsResult::Usage;
      }
      continue;
    }
    uint64_t number = 0;
    switch (code) {
      case OptionServer:
        if (!readServer(optarg, &settings.serverAddress)) {
          return refuse(options, "--server: \"%s\" is not an IPv4 address", optarg);
        }
        break;
      case OptionResolverPort:
        // readUnsigned bounds only from above, so port 0 is refused separately.
        if (!readUnsigned(optarg, 65535, &number) || number == 0) {
          return refuse(options, "--resolver-port: \"%s\" is not a port from 1 to 65535", optarg);
        }
        settings.resolverPort = static_cast<uint16_t>(number);
        break;
      case OptionPassword:
        if (passwordGiven) {
          return refuse(options, "give the password only once (--password or --password-file)");
        }
        // Frees what an earlier parse into the same options may have left; the pointer is null
        // otherwise.
        wipeAndRelease(options->passwordBytes);
        options->passwordBytes = newSessionText(optarg);
        // optarg points into argv itself, so this clears the password from the process's visible
        // command line. It must come after the conversion, which reads the same bytes.
        explicit_bzero(optarg, std::strlen(optarg));
        if (options->passwordBytes == nullptr) {
          return refuse(options, "out of memory");
        }
        password = options->passwordBytes;
        passwordGiven = true;
        break;
      case OptionPasswordFile:
        if (passwordGiven) {
          return refuse(options, "give the password only once (--password or --password-file)");
        }
        // Only the name is kept here; a command line refused further on never opens the file.
        passwordFile = optarg;
        passwordGiven = true;
        break;
      case OptionValidate:
        settings.mode = TargetMode::Validate;
        break;
      case OptionProgram:
        program = optarg;
        break;
      case OptionQuiet:
        options->quiet = true;
        break;
      case OptionJson:
        options->json = true;
        break;
      case OptionNoVerify:
        settings.verify = false;
        break;
      case OptionDelta:
        settings.delta = true;
        break;
      case OptionExpectDigest:
        if (!readDigest(optarg, settings.expectDigest)) {
          return refuse(options, "--expect-digest: \"%s\" is not 64 hexadecimal digits", optarg);
        }
        settings.expectDigestGiven = true;
        break;
      case OptionCorruptBlock:
      case OptionCorruptAfterCheck:
        // The largest 64-bit value is left out because it is NoBlock, which stands for no block
        // under test.
        if (!readUnsigned(optarg, UINT64_MAX - 1, &number)) {
          return refuse(options, "--test-corrupt-%s: \"%s\" is not a block number",
                        code == OptionCorruptBlock ? "block" : "after-check", optarg);
        }
        (code == OptionCorruptBlock ? settings.corruptBlock : settings.corruptAfterCheck) = number;
        break;
      case OptionVerifyMedia:
        settings.verifyMedia = true;
        break;
      case OptionHelp:
        return OptionsResult::Help;
      case OptionVersion:
        return OptionsResult::Version;
      case OptionDropFraction: {
        char* end = nullptr;
        errno = 0;
        const double fraction = strtod(optarg, &end);
        // strtod also accepts "nan" and "inf". NaN would slip through both comparisons, as each is
        // false for it, hence the test for a finite number. An end equal to the start means that
        // no number was read, as with an empty value. 0.25 passes; 1 is refused, since it would
        // leave no datagram to receive.
        if (errno != 0 || end == optarg || *end != 0 || !std::isfinite(fraction) || fraction < 0 ||
            fraction >= 1) {
          return refuse(options, "--test-drop-fraction: \"%s\" is not a share from 0 up to (not including) 1",
                        optarg);
        }
        settings.dropFraction = fraction;
        break;
      }
      case OptionSeed:
        if (!readUnsigned(optarg, UINT64_MAX, &number)) {
          return refuse(options, "--test-seed: \"%s\" is not a whole number", optarg);
        }
        settings.dropSeed = number;
        break;
      case OptionWriteDelay:
        if (!readUnsigned(optarg, MaxWriteDelayUs, &number)) {
          return refuse(options, "--test-write-delay-us: \"%s\" is not a number of microseconds up to %u",
                        optarg, MaxWriteDelayUs);
        }
        settings.writeDelayUs = static_cast<uint32_t>(number);
        break;
      case ':':
        // The option that lacks its value is the last argument, and getopt_long has already
        // stepped past it, so it stands just before optind.
        return refuse(options, "%s needs a value", argv[optind - 1]);
      default:
        return refuse(options, "unknown option %s", argv[optind - 1]);
    }
  }
  // Combinations are checked after the scan because the options may come in any order. When both
  // conflicting options are given, the message names --no-verify.
  if (settings.verifyMedia && (!settings.verify || settings.mode == TargetMode::Validate)) {
    return refuse(options, "--verify-media reads back a verified restore: it cannot go with %s",
                  settings.verify ? "--validate" : "--no-verify");
  }
  // After the scan optind is the first word that is no option, so the difference is the number of
  // words left.
  if (argc - optind != 2) {
    return refuse(options, "expected SESSION and TARGET, got %d word%s", argc - optind,
                  argc - optind == 1 ? "" : "s");
  }
  if (settings.delta && settings.mode == TargetMode::Validate) {
    return refuse(options, "--delta restores only what TARGET lacks: it cannot be given with --validate");
  }
  const char* session = argv[optind];
  // Target and displayName point into argv without a copy, so argv must outlive the settings. The
  // name is kept here as typed, for messages, while sessionName gets the converted bytes.
  settings.target = argv[optind + 1];
  settings.displayName = session;
  if (session[0] == 0 || settings.target[0] == 0) {
    return refuse(options, "SESSION and TARGET must not be empty");
  }
  if (passwordFile != nullptr) {
    const PasswordFileRead read = readPasswordFile(passwordFile);
    // Each problem returns with its own message, so the code after the switch runs only with a
    // line that was read.
    switch (read.problem) {
      case PasswordFileProblem::None:
        break;
      case PasswordFileProblem::Unreadable:
        return refuse(options, "--password-file: cannot read %s: %s", passwordFile, read.reason);
      case PasswordFileProblem::Empty:
        return refuse(options, "--password-file: %s gives no password: its first line is empty",
                      passwordFile);
      case PasswordFileProblem::HoldsNul:
        return refuse(options,
                      "--password-file: %s holds a NUL byte in its first line; is this a password file?",
                      passwordFile);
    }
    // The line is this function's to free. It holds the password in clear, so it is wiped as soon
    // as the converted copy is made, before that copy is tested for null.
    char* line = read.line;
    wipeAndRelease(options->passwordBytes);
    options->passwordBytes = newSessionText(line);
    wipeAndRelease(line);
    if (options->passwordBytes == nullptr) {
      return refuse(options, "out of memory");
    }
    password = options->passwordBytes;
  } else if (!passwordGiven && environmentPassword != nullptr) {
    // Reached only without a password option. An environment password that is set but empty gives
    // an empty text here, while one that is not set leaves the password null.
    wipeAndRelease(options->passwordBytes);
    options->passwordBytes = newSessionText(environmentPassword);
    if (options->passwordBytes == nullptr) {
      return refuse(options, "out of memory");
    }
    password = options->passwordBytes;
  }
  release(options->sessionBytes);
  options->sessionBytes = newSessionText(session);
  release(options->programBytes);
  // The default text takes the same conversion as a given one, so programBytes is owned memory in
  // both cases and can be released alike.
  options->programBytes = newSessionText(program);
  if (options->sessionBytes == nullptr || options->programBytes == nullptr) {
    return refuse(options, "out of memory");
  }
  // The limits are measured on the converted bytes, not on what was typed: an accented letter of
  // two bytes in UTF-8 counts as one where the code page holds it in one.
  if (std::strlen(options->sessionBytes) > MaxSessionName) {
    return refuse(options, "the session name is longer than %u bytes", MaxSessionName);
  }
  if (std::strlen(options->programBytes) > MaxProgramText) {
    return refuse(options, "--program: the text is longer than %u bytes", MaxProgramText);
  }
  // These pointers are set last, once every text is converted and within its limit. The password
  // may still be null here, when no source gave one; computeClientDigest counts that as empty.
  settings.sessionName = options->sessionBytes;
  settings.program = options->programBytes;
  settings.password = password;
  return OptionsResult::Run;
}

// The caller picks the stream, so the same text can serve a help request and a usage error.
// Defaults and limits are spelled out as plain text: a change to LongOptions, to a default or to a
// bound such as MaxProgramText or MaxOptionSeconds has to be repeated here by hand.
void printClientUsage(FILE* stream) {
  // Written with fputs, not fprintf, so a percent sign in the text would need no doubling.
  fputs(
      "usage: brantis-client [options] SESSION TARGET\n"
      "\n"
      "Joins the multicast session SESSION and restores its image to TARGET (a regular file,\n"
      "created or overwritten and sized to the image, or a block device), or with --validate\n"
      "compares TARGET with the image.\n"
      "\n"
      "Options:\n"
      "  -s, --server ADDRESS       the server's IPv4 address (default: a broadcast look-up)\n"
      "  -P, --resolver-port PORT   the server's look-up port (default 31527)\n"
      "  -p, --password TEXT        the session password (default: BRANTIS_PASSWORD, else empty)\n"
      "      --password-file FILE   read the password from the first line of FILE\n"
      "      --validate             compare TARGET with the image instead of writing it\n"
      "      --program TEXT         the text the server shows for this client (at most 44 bytes)\n"
      "      --lookup-timeout SECONDS give up the look-up of SESSION after this long (default\n"
      "                             0: look on without end, saying so every 30 s)\n"
      "  -t, --timeout SECONDS      connection, replies and recast rounds, not the look-up\n"
      "                             (default 30)\n"
      "      --busy-timeout SECONDS how long another running multicast is waited out (default 300)\n"
      "      --start-timeout SECONDS how long to wait for the multicast to start (default 0: as long\n"
      "                             as the server is connected)\n"
      "      --stall-timeout SECONDS once the multicast runs, give up when it brings nothing new\n"
      "                             (no data, no next pass) for this long (default 0: wait as long\n"
      "                             as the server is connected; a Busy client elsewhere or an\n"
      "                             operator's pause also holds the stream)\n"
      "  -q, --quiet                no progress and no notes; errors and the summary only\n"
      "      --json                 the summary as one JSON object on standard output, also when\n"
      "                             nothing was received; no progress display\n"
      "      --no-verify            do not check the written blocks against the server's image\n"
      "                             manifest (they are checked by default where it has one)\n"
      "      --expect-digest HEX    refuse the session, before anything is written, unless its\n"
      "                             image digest is HEX (64 hexadecimal digits)\n"
      "      --verify-media         once every block passed its check, flush TARGET and read it\n"
      "                             back from the device past the page cache, checking it again\n"
      "      --delta                before Ready, read TARGET and ask only for the blocks that\n"
      "                             differ from the image (pays when TARGET is close to the image:\n"
      "                             restored before, or an interrupted restore)\n"
      "  -h, --help                 this text\n"
      "      --version              print the version\n"
      "\n"
      "Test options (they make a poor receiver on purpose):\n"
      "      --test-drop-fraction F throw away this share (0 to below 1) of the data datagrams\n"
      "      --test-seed N          seed of the generator that picks them (default 1)\n"
      "      --test-write-delay-us N  slow the writer by N microseconds per datagram\n"
      "      --test-corrupt-block N flip a byte of block N in TARGET once, before its check\n"
      "      --test-corrupt-after-check N  flip a byte of block N in TARGET once it passed its\n"
      "                             check, before the read-back of --verify-media\n"
      "\n"
      "SECONDS are decimal, such as 0.5 or 30, up to 604800 (a week).\n"
      "\n"
      "The password is never shown or logged. Messages go to standard error, the summary line (or\n"
      "with --json the summary object) to standard output.\n"
      "\n"
      "Exit status:\n"
      "   0  TARGET holds the image (or, with --validate, matches it)\n"
      "   1  a local failure (memory, threads, sockets) or unusable session parameters\n"
      "   3  no such session: no server answered the look-up within --lookup-timeout, not one\n"
      "      look-up could be sent within it, or the server has no such session\n"
      "   4  refused: wrong password, or this machine is held back for a few seconds after\n"
      "      failed attempts\n"
      "   5  server gone: no connection, connection lost, or the server stopped making sense\n"
      "   6  the image is incomplete\n"
      "   7  --validate: TARGET differs from the image\n"
      "   8  TARGET could not be opened, sized, written, read or flushed, or is a block device\n"
      "      in use (mounted, swap, claimed)\n"
      "   9  the multicast ended with a non-zero result and the image is incomplete\n"
      "  10  timed out: another multicast kept running, the multicast did not start, or it\n"
      "      stalled (--stall-timeout)\n"
      "  11  interrupted by a signal\n"
      "  12  a block of TARGET failed its check against the image manifest twice (also on\n"
      "      the media, with --verify-media)\n"
      "  13  --expect-digest: the session's image digest differs, or the server has none\n"
      "  64  the command line is wrong\n",
      stream);
}

}  // namespace brantis
