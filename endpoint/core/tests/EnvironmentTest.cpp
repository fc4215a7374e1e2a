#include "Environment.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "AgentGlobals.h"
#include "Version.h"

namespace {

// The version and banner are process-wide and the banner is made once, so one test walks the
// whole life: built-in version, derived version, banner, later versions.
TEST(EnvironmentTest, VersionAndBannerLife) {
  EXPECT_EQ(Environment::GetVersion(), "8.19.25");

  const std::string build = Environment::GetBuildBanner();
  const std::regex shape(
      "version: 8\\.19\\.25, compiled: "
      "(unknown|[A-Z][a-z]{2} [A-Z][a-z]{2} [1-9][0-9]? [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}), "
      "branch: [^,]+, commit: (unknown|[0-9a-f]{40})");
  EXPECT_TRUE(std::regex_match(build, shape)) << build;

  Environment::SetVersion("8.19.24+build7");
  EXPECT_EQ(Environment::GetVersion(), "8.19.24+build7");
  const std::string banner = Environment::GetVersionBanner();
  EXPECT_EQ(banner, "derived version: 8.19.24+build7, binary " + build);

  // Settled once: a later version changes the version text but not the banner.
  Environment::SetVersion(std::string(5000, 'v'));
  EXPECT_EQ(Environment::GetVersion(), std::string(4095, 'v'));
  EXPECT_EQ(Environment::GetVersionBanner(), banner);
  Environment::SetVersion("8.19.25");
}

TEST(EnvironmentTest, ArchitectureFollowsTheMachineWord) {
  std::string word;
  ASSERT_EQ(Environment::ArchitectureName(word), StatusCode::Success);
#if defined(__x86_64__)
  EXPECT_EQ(word, "x64");
#elif defined(__aarch64__)
  EXPECT_EQ(word, "arm64");
#endif
  EXPECT_EQ(Environment::Is64BitSystem(), word == "x64" || word == "arm64");
  EXPECT_EQ(Environment::GetArchitecture(), Environment::Is64BitSystem() ? "x86_64" : "x86");
}

TEST(EnvironmentTest, KubernetesFlagIsTheGuardedFlag) {
  LockedFlag& flag = AgentGlobals::Instance().InKubernetes;
  flag.Set(true);
  EXPECT_TRUE(Environment::IsInKubernetes());
  flag.Set(false);
  EXPECT_FALSE(Environment::IsInKubernetes());
}

struct ParseCase {
  const char* text;
  int32_t status;
  uint32_t major, minor, patch;
  const char* prerelease;  // null: absent
  const char* build;
};

TEST(VersionTest, ParseTable) {
  const ParseCase cases[] = {
      {"8.19.25", 0, 8, 19, 25, nullptr, nullptr},
      {"8.19.24+build7", 0, 8, 19, 24, nullptr, "build7"},
      {"1.2.3-rc1+b5", 0, 1, 2, 3, "rc1", "b5"},
      {"1.2.3-rc1", 0, 1, 2, 3, "rc1", nullptr},
      {"1.2.3-", 0, 1, 2, 3, "", nullptr},
      {"1.2.3+", 0, 1, 2, 3, nullptr, ""},
      {"0.0.4294967295", 0, 0, 0, 4294967295u, nullptr, nullptr},
      {"1.2.3+b-5", StatusCode::InvalidInput, 0, 0, 0, nullptr, nullptr},
      {"", StatusCode::InvalidInput, 0, 0, 0, nullptr, nullptr},
      {"1.2", StatusCode::InvalidInput, 0, 0, 0, nullptr, nullptr},
      {"1.2.3.4", StatusCode::InvalidInput, 0, 0, 0, nullptr, nullptr},
      {"1..2.3", StatusCode::InvalidInput, 0, 0, 0, nullptr, nullptr},
      {"1.x.3", StatusCode::InvalidInput, 0, 0, 0, nullptr, nullptr},
      {"1.2.4294967296", StatusCode::Overflow, 0, 0, 0, nullptr, nullptr},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    Version version;
    version.major = 77;
    version.build = "kept";
    const StatusCode status = Version::Parse(c.text, version);
    EXPECT_EQ(status, c.status);
    if (c.status != 0) {
      // Untouched on failure.
      EXPECT_EQ(version.major, 77u);
      EXPECT_EQ(version.build, std::optional<std::string>("kept"));
      continue;
    }
    EXPECT_EQ(version.major, c.major);
    EXPECT_EQ(version.minor, c.minor);
    EXPECT_EQ(version.patch, c.patch);
    EXPECT_EQ(version.prerelease.has_value(), c.prerelease != nullptr);
    if (c.prerelease) {
      EXPECT_EQ(*version.prerelease, c.prerelease);
    }
    EXPECT_EQ(version.build.has_value(), c.build != nullptr);
    if (c.build) {
      EXPECT_EQ(*version.build, c.build);
    }
    // Every accepted text prints back as it was read.
    EXPECT_EQ(Version::ToString(version), c.text);
  }
}

TEST(VersionTest, ParseReportsTheNumberParsersStatus) {
  Version version;
  EXPECT_NE(Version::Parse("1.2.03", version), StatusCode::Success);
  EXPECT_NE(Version::Parse("1", version), StatusCode::Success);
}

}  // namespace
