// The files brantis-server reads its settings from: the lines of a settings file, how its
// settings yield to the command line and what in it is refused (with the file and line), and
// the password file (its first line, the warning for a file others may read).
#include "console/settings_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "console/scratch_folder.h"
#include "console/server_options.h"
#include "console/server_options_support.h"

namespace brantis {
namespace {

// "key=value@line" for every setting, then "malformed@line: reason" or "end".
std::string linesOf(const std::string& text) {
  SettingsFile file;
  // assign gets the size, so a NUL byte inside the text reaches the reader instead of ending it.
  EXPECT_TRUE(file.assign(text.data(), text.size()));
  std::string result;
  SettingsEntry entry{};
  const char* reason = "";
  // Bounds the calls to next at 100, so a reader that does not get to the end gives "no end"
  // instead of hanging the test.
  for (int guard = 0; guard < 100; ++guard) {
    switch (file.next(&entry, &reason)) {
      case SettingsLine::Setting:
        // Key and value come as a pointer and a length, and the strings are made from both,
        // without counting on a NUL after them.
        result += std::string(entry.key, entry.keyLength) + "=" +
                  std::string(entry.value, entry.valueLength) + "@" + std::to_string(entry.line) + " ";
        break;
      case SettingsLine::End:
        return result + "end";
      case SettingsLine::Malformed:
        return result + "malformed@" + std::to_string(entry.line) + ": " + reason;
    }
  }
  return result + "no end";
}

TEST(SettingsFile, LinesGiveKeysAndValues) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "end"},
      {"image = /srv/disk.zev\n", "image=/srv/disk.zev@1 end"},
      {"image=/srv/disk.zev", "image=/srv/disk.zev@1 end"},
      {"\n# a comment\n  \t\ntcp-port = 4000   # the control port\n", "tcp-port=4000@4 end"},
      {"session-name = Lab 3\r\nauto-start=-2\r\n", "session-name=Lab 3@1 auto-start=-2@2 end"},
      {"session-name = Lab#3\n", "session-name=Lab#3@1 end"},
      {"multicast-address =\n", "multicast-address=@1 end"},
      {"events = a=b\n", "events=a=b@1 end"},
      {"\xEF\xBB\xBFimage = x\n", "image=x@1 end"},
      {"image = x\njust words\n", "image=x@1 malformed@2: expected \"key = value\""},
      {"= value\n", "malformed@1: no key before \"=\""},
      {std::string("image = a\0b\n", 12), "malformed@1: the line holds a NUL byte; is this a settings file?"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(linesOf(text), expected) << text;
  }
}

// A value in matching quotes is the text inside them, a '#' or a quote of it included; the
// quotes of a value that does not open with one are its text.
TEST(SettingsFile, AQuotedValueIsTheTextInsideItsQuotes) {
  // The closing quote is one of the same kind with nothing but blanks or a comment after it. In "a
  // "b" c" the quotes around b are followed by text, so both belong to the value, and the last one
  // closes it. In "Room" 1 the second quote is followed by 1 and no other comes, so the line is
  // malformed. A # right after the closing quote opens a comment even without a blank.
  const std::pair<std::string, std::string> cases[] = {
      {"session-name = \"Room1\"\n", "session-name=Room1@1 end"},
      {"session-name = 'Room1'\n", "session-name=Room1@1 end"},
      {"session-name = \"  Room 1 \"  \n", "session-name=  Room 1 @1 end"},
      {"session-name = \"Room1\" # the first floor\n", "session-name=Room1@1 end"},
      {"session-name = \"Room1\"# the first floor\n", "session-name=Room1@1 end"},
      {"session-name = \"Room #1\"\n", "session-name=Room #1@1 end"},
      {"session-name = \"\"\n", "session-name=@1 end"},
      {"session-name = ''\n", "session-name=@1 end"},
      {"session-name = \"Bob's room\"\n", "session-name=Bob's room@1 end"},
      {"session-name = 'say \"hi\"'\n", "session-name=say \"hi\"@1 end"},
      {"session-name = \"a \"b\" c\"\n", "session-name=a \"b\" c@1 end"},
      {"session-name = Bob's room\n", "session-name=Bob's room@1 end"},
      {"session-name = Room\"1\"\n", "session-name=Room\"1\"@1 end"},
      {"session-name = \"Room1\n", "malformed@1: the quote that opens the value is not closed"},
      {"session-name = 'Room1\"\n", "malformed@1: the quote that opens the value is not closed"},
      {"session-name = \"\n", "malformed@1: the quote that opens the value is not closed"},
      {"session-name = \"Room\" 1\n", "malformed@1: the quote that opens the value is not closed"},
      {"image = x\r\nsession-name = \"Room1\"\r\n", "image=x@1 session-name=Room1@2 end"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(linesOf(text), expected) << text;
  }
}

// A folder of its own for the files of a test, removed with everything in it.
class SettingsFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch_.made()); }
  // The default mode lets only the owner read the file, so a password file written this way draws
  // no warning.
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    return scratch_.write(name, text, mode);
  }

  // A null environment means that the variable is not set, an empty one that it is set to nothing;
  // the two have different results. The call inside is qualified because this method hides
  // brantis::parse.
  static ServerAction parse(const std::vector<std::string>& words, ServerOptions& options,
                            const char* environment = nullptr) {
    Arguments arguments(words);
    std::string variable = environment != nullptr ? environment : "";
    return brantis::parse(arguments, options, environment != nullptr ? variable.data() : nullptr);
  }

  ScratchFolder scratch_{"brantis-settings"};
  const std::string& folder_ = scratch_.folder();
};

TEST_F(SettingsFiles, TheFileGivesWhatTheCommandLineDoesNot) {
  ServerOptions options;
  const std::string password = write("pw", "file secret\r\nsecond line\n");
  const std::string config = write("server.conf",
                                   "image = /srv/disk\n"
                                   "session-name = From File\n"
                                   "tcp-port = 4000\n"
                                   "packet-delay = 0.002\n"
                                   "adaptive-pacing = yes\n"
                                   "events = /run/events\n"
                                   "password-file = " +
                                       password + "\n");
  // The command line gives the port and the events path, one with an equals sign and one as a
  // separate word, and both win over the file. The rest comes from the file.
  ASSERT_EQ(parse({"--config", config, "--tcp-port=5000", "--events", "-"}, options), ServerAction::Serve)
      << options.message;
  const ServerSettings& settings = options.settings;
  EXPECT_EQ(utf8(settings.text(ArgumentFileName)), "/srv/disk");
  EXPECT_EQ(settings.source(ArgumentFileName), SettingSource::SettingsFile);
  EXPECT_EQ(utf8(settings.text(ArgumentSessionName)), "From File");
  EXPECT_EQ(utf8(settings.text(ArgumentTcpPort)), "5000");
  EXPECT_EQ(settings.source(ArgumentTcpPort), SettingSource::Option);
  EXPECT_EQ(utf8(settings.text(ArgumentPacketDelay)), "0.002");
  // Only the first line of the password file counts, without its CR. The source is the settings
  // file because that is where password-file was given.
  EXPECT_EQ(utf8(settings.text(ArgumentPassword)), "file secret");
  EXPECT_EQ(settings.source(ArgumentPassword), SettingSource::SettingsFile);
  EXPECT_TRUE(settings.adaptivePacing);
  EXPECT_STREQ(settings.eventsPath, "-");
  EXPECT_STREQ(options.warning, "");
}

TEST_F(SettingsFiles, TheStateFolderComesFromTheFileUnlessTheCommandLineGivesIt) {
  const std::string config = write("server.conf", "image = /srv/disk\nstate-dir = /var/lib/from-file\n");
  // The third case puts the option ahead of --config: the command line wins by its rank, not by
  // coming last. With neither, the folder stays null.
  const struct {
    std::vector<std::string> words;
    const char* folder;
  } cases[] = {
      {{"--config", config}, "/var/lib/from-file"},
      {{"--config", config, "--state-dir", "/srv/state"}, "/srv/state"},
      {{"--state-dir=/srv/state", "--config", config}, "/srv/state"},
      {{"img"}, nullptr},
  };
  for (const auto& [words, folder] : cases) {
    SCOPED_TRACE(words.back());
    ServerOptions options;
    ASSERT_EQ(parse(words, options), ServerAction::Serve) << options.message;
    if (folder == nullptr) {
      EXPECT_EQ(options.settings.stateFolder, nullptr);
    } else {
      EXPECT_STREQ(options.settings.stateFolder, folder);
    }
  }
}

TEST_F(SettingsFiles, TheControlSocketAndGroupComeFromTheFileUnlessTheCommandLineGivesThem) {
  const std::string config =
      write("server.conf", "image = /srv/disk\ncontrol-socket = /run/from-file\ncontrol-group = staff\n");
  // An empty --control-group on the command line still counts as given: it overrides staff and
  // leaves the group null. Socket and group are settled one by one, so a case can take one from
  // each place.
  const struct {
    std::vector<std::string> words;
    const char* socket;
    const char* group;
  } cases[] = {
      {{"--config", config}, "/run/from-file", "staff"},
      {{"--config", config, "--control-socket", "/run/given"}, "/run/given", "staff"},
      {{"--control-group=wheel", "--config", config}, "/run/from-file", "wheel"},
      {{"--config", config, "--control-group", ""}, "/run/from-file", nullptr},
      {{"img", "--control-socket=/tmp/lab.sock"}, "/tmp/lab.sock", nullptr},
      {{"img"}, nullptr, nullptr},
  };
  for (const auto& [words, socket, group] : cases) {
    SCOPED_TRACE(words.back());
    ServerOptions options;
    ASSERT_EQ(parse(words, options), ServerAction::Serve) << options.message;
    const char* const given[] = {options.settings.controlSocket, options.settings.controlGroup};
    const char* const expected[] = {socket, group};
    for (size_t index = 0; index < 2; ++index) {
      if (expected[index] == nullptr) {
        EXPECT_EQ(given[index], nullptr);
      } else {
        EXPECT_STREQ(given[index], expected[index]);
      }
    }
  }
}

TEST_F(SettingsFiles, TheManifestSettingsComeFromTheFileUnlessTheCommandLineGivesThem) {
  const std::string lower(64, 'c');
  // 2 + 62 = 64 digits in uppercase; the case that uses it expects the digest to be kept in
  // lowercase.
  const std::string upper = "AB" + std::string(62, 'F');
  // With neither place saying anything, the manifest is on and no digest is expected. The file
  // says it as manifest = yes or no, the command line as --no-manifest.
  const struct {
    const char* what;
    std::string file;
    std::vector<std::string> words;
    bool manifest;
    std::string digest;  // empty: none expected
  } cases[] = {
      {"neither", "", {}, true, ""},
      {"off by the command line", "", {"--no-manifest"}, false, ""},
      {"off by the file", "manifest = no\n", {}, false, ""},
      {"on by the file", "manifest = yes\n", {}, true, ""},
      {"the command line's off over the file's on", "manifest = yes\n", {"--no-manifest"}, false, ""},
      {"a lowercase digest by the command line", "", {"--expect-digest", lower}, true, lower},
      {"an uppercase digest by the file",
       "expect-digest = " + upper + "\n",
       {},
       true,
       "ab" + std::string(62, 'f')},
      {"the command line's digest over the file's",
       "expect-digest = " + upper + "\n",
       {"--expect-digest=" + lower},
       true,
       lower},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    // A case without file text still gets a settings file, an empty one, which is accepted and
    // sets nothing.
    std::vector<std::string> words{"img", "--config", write("server.conf", test.file)};
    words.insert(words.end(), test.words.begin(), test.words.end());
    ServerOptions options;
    ASSERT_EQ(parse(words, options), ServerAction::Serve) << options.message;
    EXPECT_EQ(options.settings.manifest, test.manifest);
    EXPECT_EQ(std::string(options.settings.expectedDigest), test.digest);
  }
  // A digest to expect and no manifest to have it from, however each is given.
  const std::string offFile = write("off.conf", "manifest = no\n");
  const std::string digestFile = write("digest.conf", "expect-digest = " + lower + "\n");
  // In each case one half of the conflict comes from the file and the other from the command line,
  // so it shows only once the two are merged. The message names --expect-digest even when the file
  // gave the digest.
  const std::vector<std::string> refused[] = {
      {"img", "--config", offFile, "--expect-digest", lower},
      {"img", "--config", digestFile, "--no-manifest"},
  };
  for (const std::vector<std::string>& words : refused) {
    SCOPED_TRACE(words[2]);
    ServerOptions options;
    ASSERT_EQ(parse(words, options), ServerAction::Refuse);
    EXPECT_EQ(options.exitStatus, ExitUsageError);
    EXPECT_NE(std::string(options.message).find("--expect-digest needs the image manifest"),
              std::string::npos);
  }
}

TEST_F(SettingsFiles, ArgumentsAndTheEnvironmentOverrideTheFile) {
  ServerOptions options;
  // The password file named here does not exist. Had parse tried to read it, the outcome would be
  // a refusal; BRANTIS_PASSWORD ranks above it, so it is left alone.
  const std::string config = write("server.conf",
                                   "image = /srv/disk\nsession-name = From File\nadaptive-pacing = no\n"
                                   "password-file = /no/such/file\n");
  ASSERT_EQ(parse({"img", "Lab", "--config=" + config, "--adaptive-pacing"}, options, "env secret"),
            ServerAction::Serve)
      << options.message;
  EXPECT_EQ(utf8(options.settings.text(ArgumentFileName)), "img");
  EXPECT_EQ(utf8(options.settings.text(ArgumentSessionName)), "Lab");
  EXPECT_EQ(utf8(options.settings.text(ArgumentPassword)), "env secret");
  EXPECT_EQ(options.settings.source(ArgumentPassword), SettingSource::Environment);
  EXPECT_TRUE(options.settings.adaptivePacing);
}

TEST_F(SettingsFiles, WhatTheFileGetsWrongIsRefusedWithItsLine) {
  // check, config and no-manifest are not settings of the file; the manifest is turned off with
  // manifest = no. A repeated key is refused instead of letting the last one win, and the message
  // gives the first line too. A bad value is quoted in the message, but not the one after
  // password, which would give the secret away.
  const std::pair<std::string, std::string> cases[] = {
      {"image = x\ncolour = red\n", ":2: unknown setting \"colour\""},
      {"check = yes\n", ":1: unknown setting \"check\""},
      {"config = other.conf\n", ":1: unknown setting \"config\""},
      {"password = secret\n", ":1: unknown setting \"password\" (name a password file with password-file)"},
      {"tcp-port = 1\n\ntcp-port = 2\n", ":3: tcp-port is set twice (first on line 1)"},
      {"tcp-port = abc\n", ":1: tcp-port: \"abc\" is not a port number (0 to 65535)"},
      {"auto-start =\n", ":1: auto-start needs a value"},
      {"adaptive-pacing = maybe\n", ":1: adaptive-pacing: \"maybe\" is neither yes nor no"},
      {"image x\n", ":1: expected \"key = value\""},
      {"manifest = off\n", ":1: manifest: \"off\" is neither yes nor no"},
      {"no-manifest = yes\n", ":1: unknown setting \"no-manifest\""},
      {"expect-digest = 12ab\n", ":1: expect-digest: \"12ab\" is not 64 hexadecimal digits"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const std::string config = write("bad.conf", text);
    ServerOptions options;
    ASSERT_EQ(parse({"img", "--config", config}, options), ServerAction::Refuse);
    EXPECT_EQ(options.exitStatus, ExitUsageError);
    EXPECT_EQ(std::string(options.message), config + expected);
    EXPECT_EQ(std::string(options.message).find("secret"), std::string::npos);
  }
}

TEST_F(SettingsFiles, APasswordFileOthersMayReadIsUsedWithAWarning) {
  ServerOptions options;
  // Mode 0644 lets the group and others read the file. That gives a warning with its name and the
  // command to close it, while the password is used all the same. The text has no line end, and
  // the first line does not need one.
  const std::string path = write("pw", "secret", 0644);
  ASSERT_EQ(parse({"img", "--password-file", path}, options), ServerAction::Serve) << options.message;
  EXPECT_EQ(utf8(options.settings.text(ArgumentPassword)), "secret");
  EXPECT_EQ(options.settings.source(ArgumentPassword), SettingSource::Option);
  const std::string warning = options.warning;
  EXPECT_NE(warning.find(path), std::string::npos) << warning;
  EXPECT_NE(warning.find("chmod 600"), std::string::npos) << warning;
}

TEST_F(SettingsFiles, ThePasswordFileGivesItsFirstLineWhole) {
  // Unlike an unquoted setting, a password keeps the blanks around it; only the line end goes, CR
  // included. The last text has a NUL, but after the first line, where it does no harm; its
  // length, 13, is given so that the literal does not end there.
  const std::pair<std::string, std::string> cases[] = {
      {"pass word\n", "pass word"},
      {"  spaces kept  \r\nrest", "  spaces kept  "},
      {"caf\xC3\xA9\n", "caf\xC3\xA9"},
      {std::string("first\n\0second", 13), "first"},
  };
  for (const auto& [text, password] : cases) {
    SCOPED_TRACE(text);
    const std::string path = write("pw", text);
    ServerOptions options;
    ASSERT_EQ(parse({"img", "--password-file=" + path}, options), ServerAction::Serve) << options.message;
    EXPECT_EQ(utf8(options.settings.text(ArgumentPassword)), password);
    EXPECT_STREQ(options.warning, "");
  }
}

struct RefusedSource {
  const char* what;
  // The settings file's text ("" for none), with PW standing for the password file's name.
  std::string config;
  // The password file's text; with fifo, a FIFO holding it.
  std::string password;
  bool fifo;
  // Words after the image's name, with PW as above; BRANTIS_PASSWORD (null: not set).
  std::vector<std::string> words;
  const char* environment;
  int status;
  std::string message;  // with PW as above
};

// The search goes on behind the inserted path, so letters PW in the path itself are not replaced
// again, which could go on for ever. BRANTIS_PASSWORD holds no PW and stays as it is.
std::string withPath(std::string text, const std::string& path) {
  for (size_t at = text.find("PW"); at != std::string::npos; at = text.find("PW", at + path.size())) {
    text.replace(at, 2, path);
  }
  return text;
}

// A password source that is the one in effect but gives no password is refused with the
// reason; so is a file that is not a regular one, whose reading could wait for ever.
TEST_F(SettingsFiles, APasswordSourceThatGivesNoPasswordIsRefused) {
  // The source that ranks highest is the one judged: an empty BRANTIS_PASSWORD is refused even
  // though the settings file names a password file with a password in it. A file at fault ends
  // with ExitUnreadableFile, an empty variable or setting with ExitUsageError. The FIFO and device
  // cases check that the kind of file matters before its content: /dev/zero has no end and no line
  // end, and /dev/null would pass for an empty settings file.
  const RefusedSource cases[] = {
      {"an empty password file",
       "",
       "",
       false,
       {"--password-file", "PW"},
       nullptr,
       ExitUnreadableFile,
       "the password file PW gives no password: its first line is empty"},
      {"a first line without a password",
       "",
       "\r\nsecret\n",
       false,
       {"--password-file", "PW"},
       nullptr,
       ExitUnreadableFile,
       "the password file PW gives no password: its first line is empty"},
      {"a NUL byte in the first line",
       "",
       std::string("sec\0ret\n", 8),
       false,
       {"--password-file", "PW"},
       nullptr,
       ExitUnreadableFile,
       "the password file PW holds a NUL byte in its first line; is this a password file?"},
      {"an empty password file named by the settings file",
       "password-file = PW\n",
       "",
       false,
       {},
       nullptr,
       ExitUnreadableFile,
       "the password file PW gives no password: its first line is empty"},
      {"an empty password-file value in the settings file",
       "password-file =\n",
       "",
       false,
       {},
       nullptr,
       ExitUsageError,
       ":1: password-file needs a value"},
      {"an empty BRANTIS_PASSWORD",
       "",
       "",
       false,
       {"Lab"},
       "",
       ExitUsageError,
       "BRANTIS_PASSWORD is set but empty; put the password in it, or unset it"},
      {"an empty BRANTIS_PASSWORD over the settings file's password file",
       "password-file = PW\n",
       "secret\n",
       false,
       {},
       "",
       ExitUsageError,
       "BRANTIS_PASSWORD is set but empty"},
      {"a password FIFO",
       "",
       "secret\n",
       true,
       {"--password-file", "PW"},
       nullptr,
       ExitUnreadableFile,
       "cannot read the password file PW: it is a FIFO, not a regular file"},
      {"a settings FIFO",
       "",
       "image = x\n",
       true,
       {"--config", "PW"},
       nullptr,
       ExitUnreadableFile,
       "cannot read the settings file PW: it is a FIFO, not a regular file"},
      {"/dev/zero",
       "",
       "",
       false,
       {"--password-file", "/dev/zero"},
       nullptr,
       ExitUnreadableFile,
       "cannot read the password file /dev/zero: it is a character device, not a regular file"},
      {"/dev/full",
       "",
       "",
       false,
       {"--password-file", "/dev/full"},
       nullptr,
       ExitUnreadableFile,
       "cannot read the password file /dev/full: it is a character device, not a regular file"},
      {"/dev/null as the settings file",
       "",
       "",
       false,
       {"--config", "/dev/null"},
       nullptr,
       ExitUnreadableFile,
       "cannot read the settings file /dev/null: it is a character device, not a regular file"},
  };
  for (const RefusedSource& test : cases) {
    SCOPED_TRACE(test.what);
    std::string path = folder_ + "/pw";
    int fifoEnd = -1;
    if (test.fifo) {
      // Held open at both ends with the text inside, so that a reader that opens it does
      // not wait: it would read the text and take it.
      path = scratch_.path("pw");
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      // On Linux, O_RDWR opens a FIFO without waiting for another party. With O_NONBLOCK a text
      // too large for the pipe would give a short or failed write, which the assertion below
      // catches.
      fifoEnd = open(path.c_str(), O_RDWR | O_NONBLOCK);
      ASSERT_GE(fifoEnd, 0);
      ASSERT_EQ(::write(fifoEnd, test.password.data(), test.password.size()),
                static_cast<ssize_t>(test.password.size()));
    } else {
      path = write("pw", test.password);
    }
    std::vector<std::string> words{"img"};
    for (const std::string& word : test.words) {
      words.push_back(withPath(word, path));
    }
    if (!test.config.empty()) {
      words.push_back("--config=" + write("server.conf", withPath(test.config, path)));
    }
    ServerOptions options;
    // Not a fatal check, so the FIFO is closed and the name removed even after a failure.
    EXPECT_EQ(parse(words, options, test.environment), ServerAction::Refuse);
    EXPECT_EQ(options.exitStatus, test.status);
    // Only a part is looked for, since a message about a line of the settings file begins with
    // that file's path, which the table leaves out.
    EXPECT_NE(std::string(options.message).find(withPath(test.message, path)), std::string::npos)
        << options.message;
    // The password in the table must not show up in a message, whatever was refused.
    EXPECT_EQ(std::string(options.message).find("secret"), std::string::npos) << options.message;
    if (fifoEnd >= 0) {
      close(fifoEnd);
    }
    // The next case uses the same name, and mkfifo fails on one that exists.
    unlink(path.c_str());
  }
}

TEST_F(SettingsFiles, AFileThatCannotBeReadIsNamedWithTheReason) {
  ServerOptions options;
  const std::string config = write("server.conf", "image = x\n", 0);
  // Mode 0 does not keep root from reading, and the refusal would not come; the test then has
  // nothing to check.
  if (access(config.c_str(), R_OK) == 0) {
    GTEST_SKIP() << "this user reads files without read permission (root)";
  }
  ASSERT_EQ(parse({"--config", config}, options), ServerAction::Refuse);
  EXPECT_EQ(options.exitStatus, ExitUnreadableFile);
  EXPECT_EQ(std::string(options.message), "cannot read the settings file " + config + ": Permission denied");
}

TEST_F(SettingsFiles, ASettingsFileAboveItsBoundIsRefused) {
  ServerOptions options;
  // One byte above the bound. The text is a single comment line, which would set nothing if it
  // were read, so the check on the message shows that the size was the reason; "File too large" is
  // the system's text for EFBIG.
  const std::string config = write("big.conf", std::string(SettingsFile::MaxBytes + 1, '#'));
  ASSERT_EQ(parse({"--config", config}, options), ServerAction::Refuse);
  EXPECT_EQ(options.exitStatus, ExitUnreadableFile);
  EXPECT_NE(std::string(options.message).find("File too large"), std::string::npos) << options.message;
}

}  // namespace
}  // namespace brantis
