#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "Exec.h"

namespace {

// As another user the command has that user's group and no supplementary group of the agent.
TEST(ExecUserTest, RunsAsNobodyWithoutTheAgentsGroups) {
  if (geteuid() != 0) GTEST_SKIP() << "changing user needs root";
  const char* words[] = {"/bin/sh", "-c", "id -u; id -g; id -G", nullptr};
  int32_t exitCode = -1;
  std::string out, err;
  bool killed = true;
  ASSERT_EQ(Exec::RunAsUser(const_cast<char* const*>(words), exitCode, out, err, 30, killed,
                            65534, 65534),
            0);
  EXPECT_EQ(exitCode, 0) << err;
  EXPECT_FALSE(killed);
  EXPECT_EQ(out, "65534\n65534\n65534\n");
}

}  // namespace
