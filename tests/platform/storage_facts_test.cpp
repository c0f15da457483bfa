// The facts of a target's place: a new file is measured by its folder, an existing one also
// counts what it already takes, and a folder that is not there is an error.
#include "platform/storage_facts.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace brantis {
namespace {

TEST(StorageFacts, AFileIsMeasuredWhereItIsOrWouldBe) {
  char folder[] = "/tmp/storage-facts-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/target.img";

  StorageFacts facts;
  ASSERT_EQ(queryStorage(path.c_str(), &facts), 0);
  EXPECT_FALSE(facts.exists);
  EXPECT_TRUE(facts.writable);
  EXPECT_GT(facts.freeBytes, 0u);
  EXPECT_EQ(facts.allocatedBytes, 0u);

  std::ofstream(path) << std::string(64 * 1024, 'x');
  ASSERT_EQ(queryStorage(path.c_str(), &facts), 0);
  EXPECT_TRUE(facts.exists);
  EXPECT_TRUE(facts.regularFile);
  EXPECT_GE(facts.allocatedBytes, 64u * 1024);

  ASSERT_EQ(queryStorage(folder, &facts), 0);
  EXPECT_FALSE(facts.regularFile);

  EXPECT_EQ(queryStorage((std::string(folder) + "/absent/target.img").c_str(), &facts), ENOENT);
  unlink(path.c_str());
  rmdir(folder);
}

}  // namespace
}  // namespace brantis
