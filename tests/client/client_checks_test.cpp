// The receiver's judgement of its target's room: a file needs a folder or file it may write
// and room for the image beside what it already takes; a device is judged when it is opened.
#include "client/client_checks.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace brantis {
namespace {

struct RoomCase {
  const char* what;
  StorageFacts facts;
  uint64_t imageSize;
  FindingSeverity severity;
};

TEST(ClientChecks, AFileTargetNeedsWriteAccessAndRoomForTheImage) {
  constexpr uint64_t MiB = 1 << 20;
  const RoomCase cases[] = {
      {"a new file with room", {false, false, true, 0, 10 * MiB}, 10 * MiB, FindingSeverity::Ok},
      {"a new file a byte short", {false, false, true, 0, 10 * MiB - 1}, 10 * MiB, FindingSeverity::Blocking},
      {"an old file's blocks are reused",
       {true, true, true, 4 * MiB, 6 * MiB},
       10 * MiB,
       FindingSeverity::Ok},
      {"an old file and too little room",
       {true, true, true, 4 * MiB, 5 * MiB},
       10 * MiB,
       FindingSeverity::Blocking},
      {"a folder that may not be written",
       {false, false, false, 0, 100 * MiB},
       MiB,
       FindingSeverity::Blocking},
      {"a file that may not be written", {true, true, false, MiB, 100 * MiB}, MiB, FindingSeverity::Blocking},
      {"a block device", {true, false, true, 0, 0}, 100 * MiB, FindingSeverity::Ok},
      {"an empty image", {false, false, true, 0, 0}, 0, FindingSeverity::Ok},
      {"room beyond counting", {true, true, true, UINT64_MAX, UINT64_MAX}, 10 * MiB, FindingSeverity::Ok},
  };
  for (const RoomCase& test : cases) {
    SCOPED_TRACE(test.what);
    EXPECT_EQ(judgeTargetRoom(test.facts, test.imageSize), test.severity);
  }
}

}  // namespace
}  // namespace brantis
