#include "InstallPaths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/LogCapture.h"
#include "support/ScratchDir.h"

namespace {

mode_t InstallModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class InstallPathsTest : public ::testing::Test {
 protected:
  void SetUp() override { umask(022); }
  void TearDown() override { InstallLib::SetInstallRoot(""); }
  ScratchDir dir;
};

TEST_F(InstallPathsTest, DefaultsLieBelowTheVendorInstallDirectory) {
  InstallLib::SetInstallRoot("");
  EXPECT_EQ(InstallLib::GetInstallDirectory(), "/opt/Norvane/Zivededi/");
}

TEST_F(InstallPathsTest, OverrideRootCreatesOwnerOnlyStateAndCacheBelowIt) {
  const std::string root = dir / "above/inst/Zivededi";
  InstallLib::SetInstallRoot(root);
  EXPECT_EQ(InstallLib::GetInstallDirectory(), root + "/");

  struct Case {
    std::string (*getter)();
    const char* name;
  };
  for (const Case& c : {Case{InstallLib::GetStateDirectory, "state/"},
                        Case{InstallLib::GetCacheDirectory, "cache/"}}) {
    SCOPED_TRACE(c.name);
    const std::string path = c.getter();
    EXPECT_EQ(path, root + "/" + c.name);
    EXPECT_EQ(InstallModeOf(path), 0700u);
  }
  // The install directory and the vendor folder above it, made on the way, stay readable by
  // everybody, other parents do not.
  EXPECT_EQ(InstallModeOf(root), 0755u);
  EXPECT_EQ(InstallModeOf(dir / "above/inst"), 0755u);
  EXPECT_EQ(InstallModeOf(dir / "above"), 0700u);
}

TEST_F(InstallPathsTest, AnExistingDirectoryKeepsItsMode) {
  ASSERT_EQ(mkdir((dir / "state").c_str(), 0750), 0);
  InstallLib::SetInstallRoot(dir.Path() + "/");
  EXPECT_EQ(InstallLib::GetStateDirectory(), dir / "state/");
  EXPECT_EQ(InstallModeOf(dir / "state"), 0750u);
}

TEST_F(InstallPathsTest, CreationFailureStillAnswersThePath) {
  const std::string blocker = dir.Put("file", "x");
  InstallLib::SetInstallRoot(blocker);
  LogCapture capture({LogError});
  EXPECT_EQ(InstallLib::GetStateDirectory(), blocker + "/state/");
  EXPECT_EQ(capture.Count("Unable to create directory"), 1u);
}

}  // namespace
