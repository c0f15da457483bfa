// The password file as both programs read it: the first line alone, without its line end and
// with the rest of the block wiped; every file that gives no password refused with its
// problem, whatever kind of file it is, and a file others may read told apart.
#include "support/password_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/memory.h"

namespace brantis {
namespace {

class PasswordFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(mkdtemp(folder_), nullptr); }

  void TearDown() override {
    for (const std::string& path : made_) {
      unlink(path.c_str());
    }
    rmdir((std::string(folder_) + "/folder").c_str());
    rmdir(folder_);
  }

  std::string file(const char* name, const std::string& text, mode_t mode = 0600) {
    const std::string path = std::string(folder_) + "/" + name;
    made_.push_back(path);
    FILE* stream = fopen(path.c_str(), "wb");
    if (stream == nullptr) {
      ADD_FAILURE() << path;
      return path;
    }
    EXPECT_EQ(fwrite(text.data(), 1, text.size(), stream), text.size());
    fclose(stream);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  char folder_[40] = "/tmp/brantis-password-file-XXXXXX";
  std::vector<std::string> made_;
};

TEST_F(PasswordFileTest, TakesTheFirstLineAndRefusesWhatGivesNoPassword) {
  const std::string fifo = std::string(folder_) + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  made_.push_back(fifo);
  const std::string folder = std::string(folder_) + "/folder";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string longLine(MaxPasswordFileBytes + 100, 'p');
  struct Case {
    const char* name;
    std::string path;
    PasswordFileProblem problem;
    const char* text;    // the password, or a part of the reason for an unreadable file
    bool othersMayRead;  // only where the file's mode is known
  };
  const Case cases[] = {
      {"a line feed", file("lf", "secret words\nsecond\n"), PasswordFileProblem::None, "secret words", false},
      {"a carriage return and line feed", file("crlf", "secret\r\nsecond\r\n"), PasswordFileProblem::None,
       "secret", false},
      {"a carriage return alone", file("cr", "secret\rsecond"), PasswordFileProblem::None, "secret", false},
      {"no line end", file("bare", "secret"), PasswordFileProblem::None, "secret", false},
      {"a file others may read", file("open", "secret\n", 0644), PasswordFileProblem::None, "secret", true},
      {"an empty file", file("empty", ""), PasswordFileProblem::Empty, "", false},
      {"an empty first line", file("blank", "\nsecret\n"), PasswordFileProblem::Empty, "", false},
      {"a NUL byte", file("nul", std::string("se\0cret\n", 8)), PasswordFileProblem::HoldsNul, "", false},
      {"a FIFO", fifo, PasswordFileProblem::Unreadable, "it is a FIFO, not a regular file", false},
      {"a character device", "/dev/zero", PasswordFileProblem::Unreadable,
       "it is a character device, not a regular file", false},
      {"a folder", folder, PasswordFileProblem::Unreadable, "Is a directory", false},
      {"a missing file", std::string(folder_) + "/absent", PasswordFileProblem::Unreadable,
       "No such file or directory", false},
      // A regular file whose read fails (even for root, who may open any file).
      {"an unreadable file", "/proc/self/mem", PasswordFileProblem::Unreadable, "Input/output error", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PasswordFileRead read = readPasswordFile(c.path.c_str());
    EXPECT_EQ(read.problem, c.problem);
    if (c.problem == PasswordFileProblem::None) {
      ASSERT_NE(read.line, nullptr);
      EXPECT_STREQ(read.line, c.text);
      EXPECT_EQ(read.othersMayRead, c.othersMayRead);
      // What followed the first line is wiped: the block holds the password alone.
      struct stat status {};
      ASSERT_EQ(stat(c.path.c_str(), &status), 0);
      for (auto at = static_cast<off_t>(strlen(read.line)); at < status.st_size; ++at) {
        ASSERT_EQ(read.line[at], 0) << at;
      }
      release(read.line);
    } else {
      EXPECT_EQ(read.line, nullptr);
      if (c.problem == PasswordFileProblem::Unreadable) {
        EXPECT_NE(std::string(read.reason).find(c.text), std::string::npos) << read.reason;
      }
    }
  }
  const PasswordFileRead cut = readPasswordFile(file("long", longLine).c_str());
  ASSERT_NE(cut.line, nullptr);
  EXPECT_EQ(std::string(cut.line), longLine.substr(0, MaxPasswordFileBytes)) << "a bounded read";
  release(cut.line);
}

}  // namespace
}  // namespace brantis
