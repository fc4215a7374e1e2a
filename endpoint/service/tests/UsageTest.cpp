#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "Environment.h"
#include "Usage.h"

namespace {

std::string Golden() {
  std::ifstream file(NORVANE_TEST_DATA_DIR "/usage.txt", std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  std::string golden = text.str();
  const std::string marker = "@VERSION@";
  size_t at = golden.find(marker);
  if (at != std::string::npos) golden.replace(at, marker.size(), Environment::GetVersion());
  return golden;
}

TEST(Usage, PrintsTheHelpScreen) {
  std::string golden = Golden();
  ASSERT_FALSE(golden.empty());
  testing::internal::CaptureStdout();
  Usage::PrintUsage();
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, golden);
  // Commands and words that the screen keeps to itself.
  for (const char* hidden : {" qa", "verify", "    stop", "--rollback", "--keepstate", "-l "}) {
    EXPECT_EQ(printed.find(hidden), std::string::npos) << hidden;
  }
}

}  // namespace
