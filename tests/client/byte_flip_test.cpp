/*
 * Runs flipByte on a small temporary file and reads the whole file back, to see that the chosen
 * byte is inverted and the others are unchanged. Past the end and on a read-only descriptor the
 * error comes back as the return value, and the file must stay as it was.
 */
#include "client/byte_flip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace brantis {
namespace {

struct FlipCase {
  const char* name;
  uint64_t position;
  int error;  // what flipByte returns; 0: the byte there is inverted, the others stay
};

constexpr uint64_t FileBytes = 64;

constexpr FlipCase FlipCases[] = {
    {"the first byte", 0, 0},
    {"a byte inside", 37, 0},
    {"the last byte", FileBytes - 1, 0},
    {"past the end", FileBytes, EIO},
};

std::vector<uint8_t> contents(int descriptor) {
  // Asks for one byte more than the file should have, so a file that grew gives 65 bytes and fails
  // the comparison.
  std::vector<uint8_t> bytes(FileBytes + 1);
  const ssize_t got = pread(descriptor, bytes.data(), bytes.size(), 0);
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

TEST(FlipByte, InvertsTheByteAtThePositionAndNothingElse) {
  for (const FlipCase& c : FlipCases) {
    SCOPED_TRACE(c.name);
    char pattern[] = "/tmp/brantis-flip-XXXXXX";
    const int descriptor = mkstemp(pattern);
    ASSERT_GE(descriptor, 0);
    unlink(pattern);
    std::vector<uint8_t> expected(FileBytes);
    for (uint64_t i = 0; i < FileBytes; ++i) {
      expected[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    ASSERT_EQ(pwrite(descriptor, expected.data(), expected.size(), 0), static_cast<ssize_t>(FileBytes));
    EXPECT_EQ(flipByte(descriptor, c.position), c.error);
    if (c.error == 0) {
      // ~ works on int, and the cast cuts the result back to a byte: position 37 holds 6 and
      // becomes 249.
      expected[c.position] = static_cast<uint8_t>(~expected[c.position]);
    }
    EXPECT_EQ(contents(descriptor), expected);
    close(descriptor);
  }
}

TEST(FlipByte, AReadOnlyDescriptorGivesTheWritesError) {
  char pattern[] = "/tmp/brantis-flip-XXXXXX";
  const int writable = mkstemp(pattern);
  ASSERT_GE(writable, 0);
  const uint8_t byte = 0x5A;
  ASSERT_EQ(pwrite(writable, &byte, 1, 0), 1);
  // Comes before the unlink because it opens the same file by name; writable stays open to read
  // the byte back.
  const int readOnly = open(pattern, O_RDONLY | O_CLOEXEC);
  unlink(pattern);
  ASSERT_GE(readOnly, 0);
  EXPECT_EQ(flipByte(readOnly, 0), EBADF);
  uint8_t after = 0;
  EXPECT_EQ(pread(writable, &after, 1, 0), 1);
  EXPECT_EQ(after, byte);
  close(readOnly);
  close(writable);
}

}  // namespace
}  // namespace brantis
