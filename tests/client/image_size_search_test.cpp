// Learning the image size with one-byte data requests, against an answerer that knows the
// size: the first missing position is found for every size, with a bounded number of
// requests, and a failed request ends the search without a size.
#include "client/image_size_search.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace brantis {
namespace {

struct FakeImage {
  uint64_t size;
  uint32_t failAfter = UINT32_MAX;  // probes answered before every further one fails
  uint32_t probes = 0;
  bool presentEverywhere = false;

  static ProbeAnswer answer(void* context, uint64_t position) {
    auto* image = static_cast<FakeImage*>(context);
    if (image->probes++ >= image->failAfter) {
      return ProbeAnswer::Failed;
    }
    return image->presentEverywhere || position < image->size ? ProbeAnswer::Present : ProbeAnswer::PastEnd;
  }
};

TEST(ImageSizeSearch, FindsEverySizeWithinTheProbeBound) {
  const uint64_t sizes[] = {0,
                            1,
                            2,
                            3,
                            1463,
                            1464,
                            1465,
                            100000,
                            uint64_t{1} << 20,
                            (uint64_t{1} << 40) + 7,
                            uint64_t{1} << 63,
                            (uint64_t{1} << 63) + 1,
                            UINT64_MAX - 1,
                            UINT64_MAX};
  for (uint64_t size : sizes) {
    SCOPED_TRACE(size);
    FakeImage image{size};
    uint64_t found = 12345;
    ASSERT_TRUE(findImageSize(&FakeImage::answer, &image, &found));
    EXPECT_EQ(found, size);
    EXPECT_LE(image.probes, MaxSizeProbes);
  }
}

TEST(ImageSizeSearch, AnAnswererClaimingEveryPositionGivesTheLargestSize) {
  FakeImage image{0};
  image.presentEverywhere = true;
  uint64_t found = 0;
  ASSERT_TRUE(findImageSize(&FakeImage::answer, &image, &found));
  EXPECT_EQ(found, UINT64_MAX);
  EXPECT_LE(image.probes, MaxSizeProbes);
}

TEST(ImageSizeSearch, AFailedProbeEndsTheSearchWithoutASize) {
  for (uint32_t failAfter : {0u, 1u, 5u, 30u}) {
    SCOPED_TRACE(failAfter);
    FakeImage image{uint64_t{1} << 30, failAfter};
    uint64_t found = 777;
    EXPECT_FALSE(findImageSize(&FakeImage::answer, &image, &found));
    EXPECT_EQ(found, 777u);
    EXPECT_EQ(image.probes, failAfter + 1);
  }
}

}  // namespace
}  // namespace brantis
