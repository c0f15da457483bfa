// The acknowledgement rule: one acknowledgement per announcement and one per end of pass,
// however often the server repeats them, and a pass range that never reaches beyond what was
// announced, what was sent, or the image.
#include "client/pass_tracker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace brantis {
namespace {

// One call to the tracker and its expected outcome. For an announcement, position is where the
// range starts; for an end of pass, it is where sending stopped. The pass range is compared only
// when an end of pass is handled.
struct Step {
  enum Kind { Announce, PassEnd } kind;
  uint64_t position;
  uint64_t length;  // announcements only
  bool handled;     // acknowledged (announcement) or closing the pass (end of pass)
  uint64_t passStart = 0;
  uint64_t passEnd = 0;
};

TEST(PassTracker, AcknowledgesEachAnnouncementAndEachPassEndOnce) {
  constexpr uint64_t ImageSize = 10000;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The expected pass ends at the smallest of the announced end, the position in the end of pass
  // and the image size, but never before its start. Announcing 5000 bytes at 9000 gives 14000, cut
  // to 10000. A start of 20000 lies past the image, so the pass is the empty 20000 to 20000. In
  // the last case a plain sum would wrap to 4999, below the start, and wrongly leave the pass
  // empty.
  const Case cases[] = {
      {"repeats within a pass are not acknowledged again",
       {{Step::Announce, 0, 4000, true},
        {Step::Announce, 0, 4000, false},
        {Step::PassEnd, 4000, 0, true, 0, 4000},
        {Step::PassEnd, 4000, 0, false},
        {Step::Announce, 4000, 6000, true},
        {Step::Announce, 4000, 6000, false},
        {Step::PassEnd, 10000, 0, true, 4000, 10000}}},
      {"the same range again after its pass is a new pass",
       {{Step::Announce, 1464, 2928, true},
        {Step::PassEnd, 4392, 0, true, 1464, 4392},
        {Step::Announce, 1464, 2928, true},
        {Step::PassEnd, 4392, 0, true, 1464, 4392}}},
      {"another range while a pass is open replaces it",
       {{Step::Announce, 0, 100, true},
        {Step::Announce, 200, 100, true},
        {Step::PassEnd, 300, 0, true, 200, 300}}},
      {"an end of pass before any announcement is not ours",
       {{Step::PassEnd, 500, 0, false}, {Step::Announce, 0, 500, true}}},
      {"a pass that ended early covers only what was sent",
       {{Step::Announce, 0, 8000, true}, {Step::PassEnd, 2928, 0, true, 0, 2928}}},
      {"an announcement past the image is cut at its end",
       {{Step::Announce, 9000, 5000, true}, {Step::PassEnd, 14000, 0, true, 9000, 10000}}},
      {"an announcement wholly past the image gives an empty pass",
       {{Step::Announce, 20000, 100, true}, {Step::PassEnd, 20100, 0, true, 20000, 20000}}},
      {"an end of pass below the start gives an empty pass",
       {{Step::Announce, 5000, 100, true}, {Step::PassEnd, 10, 0, true, 5000, 5000}}},
      {"a length that would wrap saturates",
       {{Step::Announce, 5000, UINT64_MAX, true}, {Step::PassEnd, UINT64_MAX, 0, true, 5000, 10000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // State carries over from step to step within a case, so the order of the steps matters; each
    // case starts with a new tracker.
    PassTracker tracker;
    int index = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(index++);
      if (step.kind == Step::Announce) {
        EXPECT_EQ(tracker.onAnnouncement(step.position, step.length), step.handled);
        // A repeated announcement is not acknowledged again, but it must leave the pass open.
        EXPECT_TRUE(tracker.passOpen());
        continue;
      }
      ByteRange pass{1, 1};
      EXPECT_EQ(tracker.onPassEnd(step.position, ImageSize, &pass), step.handled);
      // Holds for unhandled ends too: a repeated end, or one before any announcement, must not
      // open a pass.
      EXPECT_FALSE(tracker.passOpen());
      if (step.handled) {
        EXPECT_EQ(pass.start, step.passStart);
        EXPECT_EQ(pass.end, step.passEnd);
      }
    }
  }
}

}  // namespace
}  // namespace brantis
