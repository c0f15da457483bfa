#include "protocol/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace brantis {
namespace {

std::string hex(const uint8_t (&digest)[Md5DigestSize]) {
  char text[2 * Md5DigestSize + 1];
  for (size_t i = 0; i < Md5DigestSize; ++i) {
    std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
  }
  return text;
}

struct Vector {
  const char* name;
  const char* message;
  const char* digest;
};

// The test suite of RFC 1321, appendix A.5.
constexpr Vector ReferenceSuite[] = {
    {"Empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"OneLetter", "a", "0cc175b9c0f1b6a831c399e269772661"},
    {"Abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"MessageDigest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"Alphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"Alphanumerics", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"EightyDigits", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

class Md5Reference : public testing::TestWithParam<Vector> {};

TEST_P(Md5Reference, OneCallGivesTheReferenceDigest) {
  const Vector& vector = GetParam();
  uint8_t digest[Md5DigestSize];
  md5Digest(vector.message, std::strlen(vector.message), digest);
  EXPECT_EQ(hex(digest), vector.digest);
}

// Every split point, fed in pieces of every size, must give the digest of the whole: this
// walks the partial-block paths, including pieces that end exactly on a block boundary.
TEST_P(Md5Reference, AnySplitIntoPiecesGivesTheSameDigest) {
  const Vector& vector = GetParam();
  const size_t length = std::strlen(vector.message);
  for (size_t piece = 1; piece <= length; ++piece) {
    Md5 md5;
    for (size_t offset = 0; offset < length; offset += piece) {
      md5.update(vector.message + offset, length - offset < piece ? length - offset : piece);
    }
    uint8_t digest[Md5DigestSize];
    md5.finish(digest);
    ASSERT_EQ(hex(digest), vector.digest) << "pieces of " << piece;
  }
}

INSTANTIATE_TEST_SUITE_P(Rfc1321, Md5Reference, testing::ValuesIn(ReferenceSuite),
                         [](const testing::TestParamInfo<Vector>& test) {
                           return std::string(test.param.name);
                         });

struct PaddingCase {
  size_t length;
  const char* digest;
};

// Runs of 'a' whose length puts the padding and the bit count at the edge of one block or
// pushes them into a second block.
constexpr PaddingCase PaddingEdges[] = {
    {55, "ef1772b6dff9a122358552954ad0df65"},  {56, "3b0c8ac703f828b04c6c197006d17218"},
    {63, "b06521f39153d618550606be297466d5"},  {64, "014842d480b571495a4a0363793f7367"},
    {65, "c743a45e0d2e6a95cb859adae0248435"},  {119, "8a7bd0732ed6a28ce75f6dabc90e1613"},
    {120, "5f61c0ccad4cac44c75ff505e1f1e537"}, {128, "e510683b3f5ffe4093d021808bc6ff70"},
};

TEST(Md5, PaddingAtBlockEdges) {
  char message[128];
  std::memset(message, 'a', sizeof(message));
  for (const PaddingCase& edge : PaddingEdges) {
    uint8_t digest[Md5DigestSize];
    md5Digest(message, edge.length, digest);
    EXPECT_EQ(hex(digest), edge.digest) << edge.length << " bytes in one call";
    // 1 byte, then up to 63 to fill the buffer's first block, then the rest straight from
    // the caller's memory: the buffered and the direct paths meet at a block boundary.
    Md5 md5;
    md5.update(message, 1);
    const size_t fill = edge.length - 1 < 63 ? edge.length - 1 : 63;
    md5.update(message + 1, fill);
    md5.update(message + 1 + fill, edge.length - 1 - fill);
    md5.finish(digest);
    EXPECT_EQ(hex(digest), edge.digest) << edge.length << " bytes in pieces";
  }
}

TEST(Md5, ObjectIsReusableAfterFinish) {
  Md5 md5;
  md5.update("junk that must not leak into the next digest", 44);
  uint8_t digest[Md5DigestSize];
  md5.finish(digest);
  md5.update("abc", 3);
  md5.finish(digest);
  EXPECT_EQ(hex(digest), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, EmptyUpdatesChangeNothing) {
  Md5 md5;
  md5.update(nullptr, 0);
  md5.update("a", 1);
  md5.update(nullptr, 0);
  uint8_t digest[Md5DigestSize];
  md5.finish(digest);
  EXPECT_EQ(hex(digest), "0cc175b9c0f1b6a831c399e269772661");
}

}  // namespace
}  // namespace brantis
