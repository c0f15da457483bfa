/*
 * Turns the command line, the password's environment variable, an optional settings file and an
 * optional password file into one ServerOptions and an action: serve, show a text or refuse.
 * parseServerOptions runs a CommandLineReader, whose read() goes through these sources in a fixed
 * order; walk() comes first, since it sorts the words into options and positional indices that the
 * later steps use. Settings-file values yield to the command line, by way of given_ and the source
 * kept with a setting. Words marked as a possible password are wiped only after read() has
 * finished.
 */
#include "console/server_options.h"

#include <string.h>

#include <cstdarg>
#include <cstdio>

#include "console/option_table.h"
#include "console/settings_file.h"
#include "platform/memory.h"
#include "platform/wide_string.h"
#include "support/command_line.h"
#include "support/password_file.h"

namespace brantis {

namespace {

constexpr uint32_t TokenCapacity = 2048;
constexpr size_t LabelCapacity = 320;
// Room for quoteForMessage at its longest: 80 bytes, "...", two quotes and the terminator make 86.
constexpr size_t QuotedCapacity = 96;

// Formats the message at once, so the arguments may point to local buffers of the caller; text too
// long for options.message is cut. Returning Refuse lets a caller refuse in a single return
// statement. The attribute makes the compiler check the arguments against the format, which is
// parameter 3.
__attribute__((format(printf, 3, 4))) ServerAction refuse(ServerOptions& options, int status,
                                                          const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(options.message, sizeof options.message, format, arguments);
  va_end(arguments);
  options.exitStatus = status;
  return ServerAction::Refuse;
}

ServerAction outOfMemory(ServerOptions& options) {
  return refuse(options, static_cast<int>(ExitOutOfMemory), "out of memory while reading the command line");
}

// expected must be in lowercase, as only word is converted, and only A to Z. The last comparison
// holds just when both end together, so "--helpx" does not equal "--help".
bool equalsIgnoringCase(const char* word, const char* expected) {
  for (; *word != 0 && *expected != 0; ++word, ++expected) {
    const char lower = *word >= 'A' && *word <= 'Z' ? static_cast<char>(*word - 'A' + 'a') : *word;
    if (lower != *expected) {
      return false;
    }
  }
  return *word == *expected;
}

// "--password" and its abbreviations: brantis-client has such an option, this program has none,
// since every user may read a command line. They do not abbreviate --password-file either:
// the next word may well be a password, and it must not end up in a message as a file name.
bool isPasswordName(const char* name, size_t length) {
  // Matches from "pas" to "password". The shorter "pa" goes to findOption, and so does
  // "password-", which has 9 bytes. The upper bound also keeps memcmp within the literal.
  return length >= 3 && length <= 8 && memcmp(name, "password", length) == 0;
}

// explicit_bzero, because a compiler may drop a plain memset of memory that is not read again. The
// word is left empty, so wiping it a second time does nothing more.
void wipeWord(char* word) { explicit_bzero(word, strlen(word)); }

void wipeWide(char16_t* text) {
  if (text != nullptr) {
    explicit_bzero(text, wideLength(text) * sizeof(char16_t));
  }
}

// One reading of the command line. The words are classified in one pass to the end, also
// after a refusal, so that the password's words are known and can be wiped whatever happens.
class CommandLineReader {
 public:
  // Keeps references and the argv pointer only: argv and options must outlive the reader.
  CommandLineReader(int argc, char** argv, ServerOptions& options)
      : argc_(argc), argv_(argv), options_(options), settings_(options.settings) {}
  ~CommandLineReader() {
    release(positional_);
    release(filePasswordFile_);
  }
  CommandLineReader(const CommandLineReader&) = delete;
  CommandLineReader& operator=(const CommandLineReader&) = delete;

  ServerAction read(const char* environmentPassword);
  void wipePasswordWords();

 private:
  bool isOptionWord(const char* word) const;
  ServerAction walk();
  ServerAction takeOption(const OptionSpec& spec, const char* value, bool inlineValue);
  ServerAction refuseUnknown(int index, const char* name, size_t length, bool ambiguous);
  ServerAction checkValue(const OptionSpec& spec, const char* value, size_t length, const char* label);
  bool apply(const OptionSpec& spec, const char* value, size_t length, SettingSource from);
  ServerAction takePositional();
  ServerAction takeArguments(uint32_t count, char16_t* const* arguments);
  ServerAction takePassword(const char* environmentPassword);
  ServerAction takeSettingsFile();
  ServerAction takePasswordFile();

  int argc_;
  char** argv_;
  ServerOptions& options_;
  ServerSettings& settings_;
  // argv indices of the positional words, in their order.
  int* positional_ = nullptr;
  uint32_t positionalCount_ = 0;
  // An unknown "--" word where argument 3 would stand: perhaps a password, never shown.
  int hiddenWord_ = -1;
  // An attempt at a --password option: its word, and the next one when it had no '='.
  int passwordAttempt_ = -1;
  // Indexed by OptionId and set by takeOption alone. A second use of an option is refused, a
  // positional word for the same setting clashes with it, and a settings-file value gives way to
  // it.
  bool given_[OptionCount] = {};
  // Points into argv and is not owned. The settings file's choice is kept apart in
  // filePasswordFile_, because only takePasswordFile decides which of the two counts.
  const char* passwordFile_ = nullptr;
  const char* configPath_ = nullptr;
  char* filePasswordFile_ = nullptr;
};

// The stages depend on their order. Positional words and the environment are stored before the
// settings file is read, so that its values can yield to what is already set. The password file
// comes last, when both places that may name it have been read. An outcome other than Serve skips
// the remaining stages.
ServerAction CommandLineReader::read(const char* environmentPassword) {
  // The lone word keeps being a help request in any case, as it always was.
  if (argc_ == 2 && (equalsIgnoringCase(argv_[1], "--help") || equalsIgnoringCase(argv_[1], "-h"))) {
    return ServerAction::ShowHelp;
  }
  // walk() stores at most argc_ - 1 indices, since it starts behind the program name.
  positional_ = static_cast<int*>(allocate(static_cast<size_t>(argc_ > 0 ? argc_ : 1) * sizeof(int)));
  if (positional_ == nullptr) {
    return outOfMemory(options_);
  }
  ServerAction outcome = walk();
  if (outcome == ServerAction::Serve) {
    outcome = takePositional();
  }
  if (outcome == ServerAction::Serve) {
    outcome = takePassword(environmentPassword);
  }
  if (outcome == ServerAction::Serve) {
    outcome = takeSettingsFile();
  }
  if (outcome == ServerAction::Serve) {
    outcome = takePasswordFile();
  }
  // Checked last, because either side may come from the settings file. An empty expectedDigest
  // means that no digest was asked for.
  if (outcome == ServerAction::Serve && settings_.expectedDigest[0] != 0 && !settings_.manifest) {
    outcome = refuse(options_, ExitUsageError,
                     "--expect-digest needs the image manifest, which --no-manifest (or manifest = no) "
                     "turns off");
  }
  return outcome;
}

// Words beginning with "--" are options; "-h" too, where the image name would stand (later it
// is an argument: a session or password "-h" keeps working). Other words beginning with '-'
// stay arguments, a negative auto start among them.
bool CommandLineReader::isOptionWord(const char* word) const {
  // A bare "--" has no third character and so is no option word; walk() takes the first one as the
  // end of the options.
  return (word[0] == '-' && word[1] == '-' && word[2] != 0) ||
         (strcmp(word, "-h") == 0 && positionalCount_ == 0);
}

// Keeps the first outcome other than Serve: when --version stands before an unknown option, the
// version is shown and the later word is only classified.
ServerAction CommandLineReader::walk() {
  ServerAction outcome = ServerAction::Serve;
  bool optionsEnded = false;
  for (int index = 1; index < argc_; ++index) {
    const char* word = argv_[index];
    if (!optionsEnded && strcmp(word, "--") == 0) {
      optionsEnded = true;
      continue;
    }
    if (optionsEnded || !isOptionWord(word)) {
      positional_[positionalCount_++] = index;
      continue;
    }
    // "-h" has no second dash and is looked up as "help". In "--packet-size=1400" the name is 11
    // bytes long and the value starts behind the '='.
    const char* name = word[1] == '-' ? word + 2 : "help";
    const char* equals = strchr(name, '=');
    const size_t nameLength = equals != nullptr ? static_cast<size_t>(equals - name) : strlen(name);
    bool ambiguous = false;
    const OptionSpec* spec = nullptr;
    if (isPasswordName(name, nameLength)) {
      passwordAttempt_ = index;
    } else {
      spec = findOption(name, nameLength, &ambiguous);
    }
    // The count covers the words before this one: after an image and a session name it is 2, and 2
    // + 1 is the password's position.
    if (spec == nullptr && passwordAttempt_ != index && positionalCount_ + 1 == ArgumentPassword) {
      hiddenWord_ = index;
    }
    // The value is what follows '=', or else the next word, whatever it looks like (so that
    // --auto-start -3 works).
    const char* value = equals != nullptr ? equals + 1 : nullptr;
    const bool takesValue = spec != nullptr && spec->kind != ValueKind::Switch;
    // Only a known option that takes a value uses up the next word, by advancing index; after an
    // unknown option or a switch, the next word is classified on its own. With no word left, value
    // stays null and takeOption refuses the option.
    if (takesValue && value == nullptr && index + 1 < argc_) {
      value = argv_[++index];
    }
    if (outcome == ServerAction::Serve) {
      outcome = spec == nullptr ? refuseUnknown(index, name, nameLength, ambiguous)
                                : takeOption(*spec, value, equals != nullptr);
    }
  }
  return outcome;
}

// The order of the cases matters: the two that may involve a password return before the word is
// quoted.
ServerAction CommandLineReader::refuseUnknown(int index, const char* name, size_t length, bool ambiguous) {
  if (index == passwordAttempt_) {
    return refuse(options_, ExitUsageError,
                  "there is no --password option: every user may read the command line; give the password "
                  "with --password-file FILE or in %s",
                  PasswordEnvironmentVariable);
  }
  if (index == hiddenWord_) {
    return refuse(options_, ExitUsageError,
                  "an unknown option stands where argument 3, the password, would (not shown, in case it is "
                  "one); a password that begins with \"--\" needs \"--\" before the arguments");
  }
  // The word up to its '=': an unknown option's value is not shown.
  char quoted[QuotedCapacity];
  // The 2 stands for the leading "--": in "--foo=bar" the name has 3 bytes, and 5 bytes, "--foo",
  // are quoted.
  quoteForMessage(argv_[index], length + 2, quoted, sizeof quoted);
  if (ambiguous) {
    char names[LabelCapacity];
    listAbbreviated(name, length, names, sizeof names);
    return refuse(options_, ExitUsageError, "ambiguous option %s: it may be %s", quoted, names);
  }
  return refuse(options_, ExitUsageError, "unknown option %s", quoted);
}

ServerAction CommandLineReader::takeOption(const OptionSpec& spec, const char* value, bool inlineValue) {
  const auto id = static_cast<uint32_t>(spec.id);
  if (given_[id]) {
    return refuse(options_, ExitUsageError, "--%s is given twice", spec.name);
  }
  given_[id] = true;
  if (spec.kind == ValueKind::Switch) {
    if (inlineValue) {
      return refuse(options_, ExitUsageError, "--%s takes no value", spec.name);
    }
    switch (spec.id) {
      case OptionId::Help:
        return ServerAction::ShowHelp;
      case OptionId::Version:
        return ServerAction::ShowVersion;
      case OptionId::Check:
        settings_.check = true;
        return ServerAction::Serve;
      case OptionId::NoManifest:
        settings_.manifest = false;
        return ServerAction::Serve;
      // A switch without a case above lands here and turns adaptive pacing on, so a new switch
      // needs a case of its own.
      default:
        settings_.adaptivePacing = true;
        return ServerAction::Serve;
    }
  }
  if (value == nullptr) {
    return refuse(options_, ExitUsageError, "--%s needs a value", spec.name);
  }
  char label[LabelCapacity];
  snprintf(label, sizeof label, "--%s", spec.name);
  const size_t length = strlen(value);
  const ServerAction checked = checkValue(spec, value, length, label);
  if (checked != ServerAction::Serve) {
    return checked;
  }
  return apply(spec, value, length, SettingSource::Option) ? ServerAction::Serve : outOfMemory(options_);
}

// Serves options and settings-file lines alike; label tells where the value stood. An empty value
// is sorted out first, so that it is reported as missing instead of being quoted as "".
ServerAction CommandLineReader::checkValue(const OptionSpec& spec, const char* value, size_t length,
                                           const char* label) {
  if (length == 0 && !takesEmptyValue(spec.kind)) {
    return refuse(options_, ExitUsageError, "%s needs a value", label);
  }
  const char* problem = valueProblem(spec.kind, value, length);
  if (problem != nullptr) {
    char quoted[QuotedCapacity];
    quoteForMessage(value, length, quoted, sizeof quoted);
    return refuse(options_, ExitUsageError, "%s: %s %s", label, quoted, problem);
  }
  return ServerAction::Serve;
}

// Stores a checked value. What the settings file gives yields to the command line.
bool CommandLineReader::apply(const OptionSpec& spec, const char* value, size_t length, SettingSource from) {
  const bool fromFile = from == SettingSource::SettingsFile;
  switch (spec.id) {
    case OptionId::PasswordFile:
      if (!fromFile) {
        passwordFile_ = value;
        return true;
      }
      // The SettingsFile behind value is a local of takeSettingsFile and is gone when
      // takePasswordFile opens the path, hence the copy. There is one copy at most, as a repeated
      // key is refused before it gets here.
      filePasswordFile_ = static_cast<char*>(allocate(length + 1));
      if (filePasswordFile_ == nullptr) {
        return false;
      }
      memcpy(filePasswordFile_, value, length);
      filePasswordFile_[length] = 0;
      return true;
    case OptionId::Config:
      configPath_ = value;
      return true;
    case OptionId::AdaptivePacing:
      // Only the settings file leads here, since takeOption finishes a switch itself. valueProblem
      // lets nothing but yes or no through, so what is not "yes" means no.
      if (!given_[static_cast<uint32_t>(spec.id)]) {
        settings_.adaptivePacing = length == 3 && memcmp(value, "yes", 3) == 0;
      }
      return true;
    case OptionId::Events:
      // When the command line gave the option, the file's value counts as applied without being
      // stored. The next cases follow the same pattern.
      return (fromFile && given_[static_cast<uint32_t>(spec.id)]) || settings_.storeEventsPath(value, length);
    case OptionId::StateDir:
      return (fromFile && given_[static_cast<uint32_t>(spec.id)]) ||
             settings_.storeStateFolder(value, length);
    case OptionId::ControlSocket:
    case OptionId::ControlGroup:
      return (fromFile && given_[static_cast<uint32_t>(spec.id)]) ||
             settings_.storeControl(spec.id, value, length);
    case OptionId::ExpectDigest:
      if (!(fromFile && given_[static_cast<uint32_t>(spec.id)])) {
        // The result is not needed, since valueProblem has accepted the digest; the call stores it
        // in lowercase.
        readDigestValue(value, length, settings_.expectedDigest);
      }
      return true;
    case OptionId::Manifest:
      // The file's key and the command-line switch have different ids, so the test looks at
      // NoManifest instead of spec.id.
      if (!given_[static_cast<uint32_t>(OptionId::NoManifest)]) {
        settings_.manifest = length == 3 && memcmp(value, "yes", 3) == 0;
      }
      return true;
    default:
      // Asks for the source instead of given_, because a positional word outranks the file just as
      // an option does. An empty positional word leaves the source at Default, and the file's
      // value is then stored.
      if (fromFile && settings_.source(spec.position) != SettingSource::Default) {
        return true;
      }
      return settings_.storeUtf8(spec.position, value, length, from);
  }
}

// The positional words go through the positional form's own tokenizer, from a command-line
// text rebuilt from them alone, so that each means exactly what it means without options.
ServerAction CommandLineReader::takePositional() {
  auto** words = static_cast<const char**>(allocate((positionalCount_ + 1) * sizeof(const char*)));
  if (words == nullptr) {
    return outOfMemory(options_);
  }
  // The rebuilt text starts with the program name, as a real command line does; in the vector that
  // comes back, index 0 is argument 1.
  words[0] = argv_[0];
  for (uint32_t k = 0; k < positionalCount_; ++k) {
    words[k + 1] = argv_[positional_[k]];
  }
  char16_t* commandLine = buildCommandLineText(static_cast<int>(positionalCount_ + 1), words);
  release(words);
  if (commandLine == nullptr) {
    return outOfMemory(options_);
  }
  char16_t token[TokenCapacity];
  uint32_t count = 0;
  ArgumentVector arguments = nullptr;
  beginCommandLine(commandLine);
  const ServerAction outcome = splitCommandLine(token, TokenCapacity, &count, &arguments) == 0
                                   ? takeArguments(count, arguments)
                                   : outOfMemory(options_);
  // The tokenizer is given null before the text it was working on is wiped and released.
  beginCommandLine(nullptr);
  // Every copy of the password the tokenizer made goes: the text, the work buffer, the vector's.
  explicit_bzero(token, sizeof token);
  // With fewer arguments the vector has no entry for the password.
  if (count >= ArgumentPassword) {
    wipeWide(arguments[ArgumentPassword - 1]);
  }
  wipeWide(commandLine);
  release(commandLine);
  freeArgumentVector(count, &arguments);
  return outcome;
}

ServerAction CommandLineReader::takeArguments(uint32_t count, char16_t* const* arguments) {
  // Comes before anything is stored, so a usage request wins over a clash between arguments and
  // options.
  if (isUsageRequest(count, arguments)) {
    return ServerAction::ShowUsage;
  }
  // Words beyond the last known position are ignored.
  const uint32_t used = count < PositionalArgumentCount ? count : PositionalArgumentCount;
  for (uint32_t position = 1; position <= used; ++position) {
    const char16_t* word = arguments[position - 1];
    // An empty argument keeps the default, as it always did, and leaves the setting to an option.
    if (word[0] == 0) {
      continue;
    }
    const OptionSpec& spec = optionAtPosition(position);
    // The password is left out here, because takePassword weighs its sources together and has its
    // own message.
    if (position != ArgumentPassword && given_[static_cast<uint32_t>(spec.id)]) {
      return refuse(options_, ExitUsageError, "argument %u and --%s give the same setting; give it one way",
                    position, spec.name);
    }
    if (!settings_.store(position, word, SettingSource::Position)) {
      return outOfMemory(options_);
    }
  }
  return ServerAction::Serve;
}

ServerAction CommandLineReader::takePassword(const char* environmentPassword) {
  const bool byPosition = settings_.source(ArgumentPassword) == SettingSource::Position;
  const bool byFile = passwordFile_ != nullptr;
  const bool byEnvironment = environmentPassword != nullptr && environmentPassword[0] != 0;
  // Each way counts as 1, so a sum of 2 or 3 is refused, even when the passwords are the same. A
  // password-file key in the settings file is not counted: it is read later and yields to all
  // three.
  if (static_cast<int>(byPosition) + static_cast<int>(byFile) + static_cast<int>(byEnvironment) > 1) {
    return refuse(options_, ExitUsageError, "the password is given %s; give it one way only",
                  byPosition && byFile && byEnvironment
                      ? "as argument 3, by --password-file and in BRANTIS_PASSWORD"
                  : !byPosition ? "by --password-file and in BRANTIS_PASSWORD"
                  : byFile      ? "as argument 3 and by --password-file"
                                : "as argument 3 and in BRANTIS_PASSWORD");
  }
  // An empty variable is set by mistake more often than on purpose; where it would be the
  // password, it is refused rather than taken for a session open to anyone.
  if (environmentPassword != nullptr && !byEnvironment && !byPosition && !byFile) {
    return refuse(options_, ExitUsageError,
                  "%s is set but empty; put the password in it, or unset it for a session without a password",
                  PasswordEnvironmentVariable);
  }
  // Storing it with the source Environment later keeps takePasswordFile from using the settings
  // file's password-file.
  if (byEnvironment && !settings_.storeUtf8(ArgumentPassword, environmentPassword,
                                            strlen(environmentPassword), SettingSource::Environment)) {
    return outOfMemory(options_);
  }
  return ServerAction::Serve;
}

// Without --config no settings file is read. Reading stops at the first bad line, and Serve is
// returned only when next() reports the end.
ServerAction CommandLineReader::takeSettingsFile() {
  if (configPath_ == nullptr) {
    return ServerAction::Serve;
  }
  char path[LabelCapacity];
  // This copy is for messages only; load() gets the path as it was given.
  printableText(configPath_, strlen(configPath_), path, sizeof path);
  SettingsFile file;
  const char* problem = "";
  if (!file.load(configPath_, &problem)) {
    return refuse(options_, ExitUnreadableFile, "cannot read the settings file %s: %s", path, problem);
  }
  // Points into argv, which must therefore stay in place as long as the settings are used.
  settings_.settingsFile = configPath_;
  // The line where each key first stood; 0 means not seen, which relies on lines being counted
  // from 1.
  uint32_t firstLine[OptionCount] = {};
  SettingsEntry entry{};
  const char* reason = "";
  for (;;) {
    const SettingsLine line = file.next(&entry, &reason);
    if (line == SettingsLine::End) {
      return ServerAction::Serve;
    }
    if (line == SettingsLine::Malformed) {
      return refuse(options_, ExitUsageError, "%s:%u: %s", path, entry.line, reason);
    }
    const OptionSpec* spec = findSettingKey(entry.key, entry.keyLength);
    if (spec == nullptr) {
      char quoted[QuotedCapacity];
      quoteForMessage(entry.key, entry.keyLength, quoted, sizeof quoted);
      return refuse(
          options_, ExitUsageError, "%s:%u: unknown setting %s%s", path, entry.line, quoted,
          isPasswordName(entry.key, entry.keyLength) ? " (name a password file with password-file)" : "");
    }
    const auto id = static_cast<uint32_t>(spec->id);
    if (firstLine[id] != 0) {
      return refuse(options_, ExitUsageError, "%s:%u: %s is set twice (first on line %u)", path, entry.line,
                    spec->name, firstLine[id]);
    }
    firstLine[id] = entry.line;
    // The path takes at most 319 bytes, and two colons, a space and up to 10 digits take 13, which
    // leaves 51 for the key's name before the terminator.
    char label[LabelCapacity + 64];
    snprintf(label, sizeof label, "%s:%u: %s", path, entry.line, spec->name);
    // Checked before apply decides whether the value counts, so a wrong value is refused even when
    // the command line overrides it.
    const ServerAction checked = checkValue(*spec, entry.value, entry.valueLength, label);
    if (checked != ServerAction::Serve) {
      return checked;
    }
    if (!apply(*spec, entry.value, entry.valueLength, SettingSource::SettingsFile)) {
      return outOfMemory(options_);
    }
  }
}

ServerAction CommandLineReader::takePasswordFile() {
  const char* path = passwordFile_;
  SettingSource from = SettingSource::Option;
  // The settings file's choice counts only while no password is set; argument 3 or the environment
  // variable has already changed the source from Default.
  if (path == nullptr && settings_.source(ArgumentPassword) == SettingSource::Default) {
    path = filePasswordFile_;
    from = SettingSource::SettingsFile;
  }
  if (path == nullptr) {
    return ServerAction::Serve;
  }
  char shown[LabelCapacity];
  printableText(path, strlen(path), shown, sizeof shown);
  const PasswordFileRead read = readPasswordFile(path);
  // Only a warning, and written before the problem is looked at, so that it is there even when the
  // file is then refused.
  if (read.othersMayRead) {
    snprintf(options_.warning, sizeof options_.warning,
             "other users may read the password file %s; make it private with chmod 600 %s", shown, shown);
  }
  switch (read.problem) {
    case PasswordFileProblem::None:
      break;
    case PasswordFileProblem::Unreadable:
      return refuse(options_, ExitUnreadableFile, "cannot read the password file %s: %s", shown, read.reason);
    case PasswordFileProblem::Empty:
      return refuse(options_, ExitUnreadableFile,
                    "the password file %s gives no password: its first line is empty", shown);
    case PasswordFileProblem::HoldsNul:
      return refuse(options_, ExitUnreadableFile,
                    "the password file %s holds a NUL byte in its first line; is this a password file?",
                    shown);
  }
  // strlen covers the whole line, since a line holding a NUL byte was refused above.
  const size_t length = strlen(read.line);
  const bool stored = settings_.storeUtf8(ArgumentPassword, read.line, length, from);
  // The line is wiped before its memory is released, whether or not storing it worked.
  explicit_bzero(read.line, length);
  release(read.line);
  return stored ? ServerAction::Serve : outOfMemory(options_);
}

void CommandLineReader::wipePasswordWords() {
  // The test also covers a positional_ that was not allocated, as the count is then 0. The index
  // leads back to the word in argv itself, which is where it has to be overwritten.
  if (positionalCount_ >= ArgumentPassword) {
    wipeWord(argv_[positional_[ArgumentPassword - 1]]);
  }
  if (hiddenWord_ >= 0) {
    wipeWord(argv_[hiddenWord_]);
  }
  if (passwordAttempt_ >= 0) {
    wipeWord(argv_[passwordAttempt_]);
    if (passwordAttempt_ + 1 < argc_) {
      wipeWord(argv_[passwordAttempt_ + 1]);
    }
  }
}

}  // namespace

// Wiping waits until read() is done, because the words are used in place until then, and it
// follows whatever the action is, help and refusals included. environmentPassword may be null;
// otherwise it is overwritten where it stands, so it must be writable, and is left empty.
ServerAction parseServerOptions(int argc, char** argv, char* environmentPassword, ServerOptions& options) {
  CommandLineReader reader(argc, argv, options);
  const ServerAction action = reader.read(environmentPassword);
  reader.wipePasswordWords();
  if (environmentPassword != nullptr) {
    wipeWord(environmentPassword);
  }
  return action;
}

}  // namespace brantis
