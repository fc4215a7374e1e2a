#include "ServiceEntry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "ArtifactManager.h"
#include "Environment.h"
#include "Hash.h"
#include "HostPaths.h"
#include "KDSUtilities.h"
#include "QA.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/ScratchDir.h"

namespace {

constexpr uint64_t kSecond = 1000000000ull;

TEST(EntryClockJobTest, WarnsWhenTheClockGoesBackAndNotesJumpsOfMoreThanFiveSeconds) {
  FakeClock clock;
  const int64_t start = 1700000000;
  clock.Set(CLOCK_REALTIME, start * kSecond);
  LogCapture log;
  Entry::CheckClockJump(nullptr);
  struct Step {
    int64_t delta;
    const char* line;
  };
  const Step steps[] = {
      {1, nullptr},
      {-1, "The system clock went backwards"},
      {5, nullptr},
      {6, "The system clock advanced more than 5 seconds in an expected 1 second window"},
      {0, nullptr},
  };
  int64_t now = start;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.delta);
    log.Clear();
    const int64_t previous = now;
    now += step.delta;
    clock.Set(CLOCK_REALTIME, static_cast<uint64_t>(now) * kSecond);
    Entry::CheckClockJump(nullptr);
    if (step.line == nullptr) {
      EXPECT_TRUE(log.Lines().empty());
      continue;
    }
    ASSERT_EQ(log.Count(step.line), 1u);
    const std::string times = "(previous time=" + KDSUtilities::FormatTimestamp(previous, 0) +
                              ", now=" + KDSUtilities::FormatTimestamp(now, 0) + ")";
    EXPECT_EQ(log.Count(times), 1u) << log.Lines()[0];
  }
}

class AgentPackageVersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    original_ = Environment::GetVersion();
    HostPaths::SetRoot(root_.Path());
    mkdir((root_ / "opt").c_str(), 0755);
    mkdir((root_ / "opt/Norvane").c_str(), 0755);
    mkdir((root_ / "opt/Norvane/Agent").c_str(), 0755);
    mkdir((root_ / "usr").c_str(), 0755);
    mkdir((root_ / "usr/share").c_str(), 0755);
    mkdir((root_ / "usr/share/norvane-agent").c_str(), 0755);
    mkdir((root_ / "usr/share/norvane-agent/bin").c_str(), 0755);
    mkdir((root_ / "usr/share/norvane-agent/8.19.24").c_str(), 0755);
  }
  void TearDown() override {
    HostPaths::SetRoot("");
    Environment::SetVersion(original_);
  }

  ScratchDir root_;
  std::string original_;
};

TEST_F(AgentPackageVersionTest, AdoptsABuildOfThePrecedingPatchRelease) {
  ASSERT_EQ(original_, "8.19.25");
  struct Case {
    const char* what;
    std::string content;
    bool firstIsLink;
    const char* target;
    std::string expected;
  };
  const std::string longBuild = "8.19.24+build" + std::string(120, 'x');
  const Case cases[] = {
      {"second candidate, relative target", "8.19.24+build7\n", false, "../8.19.24/agent",
       "8.19.24+build7"},
      {"second candidate, absolute target", " 8.19.24+build7 \t\n", false,
       "/usr/share/norvane-agent/8.19.24/agent", "8.19.24+build7"},
      {"first candidate", "8.19.24-rc1+build9", true, "../../../usr/share/norvane-agent/8.19.24/agent",
       "8.19.24-rc1+build9"},
      {"same patch release", "8.19.25+build7", false, "../8.19.24/agent", "8.19.25"},
      {"no build part", "8.19.24\n", false, "../8.19.24/agent", "8.19.25"},
      {"other minor release", "8.18.24+build1", false, "../8.19.24/agent", "8.19.25"},
      {"too long", longBuild, false, "../8.19.24/agent", "8.19.25"},
      {"not a version", "eight+build", false, "../8.19.24/agent", "8.19.25"},
      {"target missing", "8.19.24+build7", false, "../8.19.24/gone", "8.19.25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Environment::SetVersion(original_);
    const std::string dir = root_ / "usr/share/norvane-agent/8.19.24/";
    unlink((dir + "package.version").c_str());
    unlink((dir + "agent").c_str());
    unlink((root_ / "opt/Norvane/Agent/norvane-agent").c_str());
    unlink((root_ / "usr/share/norvane-agent/bin/norvane-agent").c_str());
    root_.Put("usr/share/norvane-agent/8.19.24/package.version", c.content);
    root_.Put("usr/share/norvane-agent/8.19.24/agent", "#!/bin/sh\n", 0755);
    if (std::string(c.what) == "target missing") unlink((dir + "agent").c_str());
    // An absolute target names a host path, found below the fixture root.
    const std::string target = c.target;
    if (c.firstIsLink) {
      ASSERT_EQ(symlink(c.target, (root_ / "opt/Norvane/Agent/norvane-agent").c_str()), 0);
    } else {
      root_.Put("opt/Norvane/Agent/norvane-agent", "not a link");
      ASSERT_EQ(symlink(target.c_str(), (root_ / "usr/share/norvane-agent/bin/norvane-agent").c_str()), 0);
    }
    Entry::GetAgentPackageVersion();
    EXPECT_EQ(Environment::GetVersion(), c.expected);
  }
}

constexpr const char* kEntryQaCredential = "entry-wiring-credential";

std::string EntryQaCredentialDigest() {
  std::string hex;
  auto hash = PlatformHash::CreateSha256();
  EXPECT_EQ(hash->Update(kEntryQaCredential, strlen(kEntryQaCredential)), 0);
  EXPECT_EQ(hash->FinalHex(hex), 0);
  return hex;
}

// The service's artifact manager follows the process-wide QA mode, which a policy with the
// matching credential switches on after the manager was made.
TEST(EntryArtifactWiringTest, TheArtifactManagerFollowsTheQaMode) {
  ASSERT_EQ(QA::SetExpectedCredentialDigest(EntryQaCredentialDigest()), StatusCode::Success);
  QA::State.active.store(false);
  ArtifactManager manager;
  Entry::ConnectArtifactManager(manager);
  struct Step {
    const char* name;
    const char* credential;
    bool active;
  };
  const Step steps[] = {
      {"no QA policy yet", nullptr, false},
      {"wrong credential", "guess", false},
      {"matching credential", kEntryQaCredential, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.credential != nullptr) {
      QA::Section section;
      section.settings["cred"] = step.credential;
      EXPECT_EQ(QA::Configure(&section), StatusCode::Success);
    }
    EXPECT_EQ(QA::State.active.load(), step.active);
    EXPECT_EQ(manager.InQaMode(), step.active);
    // Intervals below 300 seconds hold only in QA mode.
    EXPECT_EQ(manager.MonitorSleepMs(120), step.active ? 120000u : 300000u);
  }
  QA::State.active.store(false);
  EXPECT_FALSE(manager.InQaMode());
  QA::SetExpectedCredentialDigest(QA::DefaultCredentialDigest());
}

}  // namespace
