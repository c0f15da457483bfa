#include "protocol/sha256_digest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace brantis {
namespace {

std::string hex(const Sha256& digest) {
  char text[Sha256HexCapacity];
  sha256ToHex(digest, text);
  return text;
}

struct ZerosCase {
  const char* name;
  uint64_t length;
  const char* digest;
};

// Lengths around the page the zeros are streamed from and the manifest's block lengths; the
// digests were worked out by another SHA-256 over as many zero bytes.
constexpr ZerosCase ZerosCases[] = {
    {"nothing", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"one byte", 1, "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
    {"a byte short of a page", 4095, "2cae68411db14d6b340e650cd7e512a0d604379425f48e5a8ba846336777ff5c"},
    {"one page", 4096, "ad7facb2586fc6e966c004d7d1d16b024f5805ff7cb47c7a85dabd8b48892ca7"},
    {"a byte past a page", 4097, "b587fa297299ce9c602e58292b51379402bf7b1074f6b18679c2fb871c917ca8"},
    {"a byte short of a block", (1u << 20) - 1,
     "ca7ed0c4a8e67cbdc461c4cb0d286d2fabbd9f0c41a7f42b665f72ebaa8aec56"},
    {"one block", 1u << 20, "30e14955ebf1352266dc2ff8067e68104607e750abb9d3b36582b8af909fcb58"},
    {"three blocks and a few bytes", 3 * (1u << 20) + 5,
     "be58603025b9752289c4917b47da4d9290bbdd9c11d0d1a5213388cd7101432e"},
};

TEST(Sha256OfZeros, GivesTheDigestOfThatManyZeroBytes) {
  for (const ZerosCase& c : ZerosCases) {
    SCOPED_TRACE(c.name);
    Sha256 digest{};
    ASSERT_TRUE(sha256OfZeros(c.length, &digest));
    EXPECT_EQ(hex(digest), c.digest);
  }
}

}  // namespace
}  // namespace brantis
