#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "Event.h"
#include "HostPaths.h"
#include "UserGroupCache.h"

namespace {

bool InPod() { return true; }

// The cache serves the names of a fixture host's passwd and group files.
class ProcessEventNames : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/event-users-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    std::filesystem::create_directories(root_ + "/mnt/host/etc");
    std::ofstream(root_ + "/mnt/host/etc/passwd")
        << "root:x:0:0::/root:/bin/sh\nalice:x:1000:1000::/home/alice:/bin/sh\n";
    std::ofstream(root_ + "/mnt/host/etc/group") << "root:x:0:\nstaff:x:50:alice\n";
    HostPaths::SetRoot(root_);
    UserGroupCache::ResetForTesting();
    UserGroupCache::SetPodCheck(InPod);
    UserGroupCache::Refresh();
  }
  void TearDown() override {
    UserGroupCache::SetPodCheck(nullptr);
    UserGroupCache::ResetForTesting();
    HostPaths::SetRoot("");
    std::filesystem::remove_all(root_);
  }
  std::string root_;
};

constexpr uint32_t kUnknown = 4000000000u;

template <class Has, class Get>
std::optional<std::string> TextIfAssigned(Has has, Get get) {
  if (!has()) return std::nullopt;
  return get();
}

TEST_F(ProcessEventNames, UserNames) {
  const struct {
    const char* name;
    std::optional<uint32_t> ruid, euid;
    std::optional<std::string> real, effective;
  } cases[] = {
      {"both known", 1000, 0, "alice", "root"},
      {"real id unknown here and on this machine", kUnknown, 1000, std::nullopt, "alice"},
      {"no effective id", 0, std::nullopt, "root", std::nullopt},
      {"no ids at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessEvent event(false);
    // Stale names and process fields from an earlier resolution.
    event.SetRealUserName("ghost");
    event.SetEffectiveUserName("ghost");
    event.SetProcessRealUserName("ghost");
    event.SetProcessEffectiveUserName("ghost");
    event.SetProcessRealUserId(7);
    event.SetProcessEffectiveUserId(7);
    if (c.ruid) event.SetRuid(*c.ruid);
    if (c.euid) event.SetEuid(*c.euid);

    event.ResolveUserNames();

    EXPECT_EQ(TextIfAssigned([&] { return event.HasRealUserName(); },
                             [&] { return event.GetRealUserName(); }),
              c.real);
    EXPECT_EQ(TextIfAssigned([&] { return event.HasProcessRealUserName(); },
                             [&] { return event.GetProcessRealUserName(); }),
              c.real);
    EXPECT_EQ(TextIfAssigned([&] { return event.HasEffectiveUserName(); },
                             [&] { return event.GetEffectiveUserName(); }),
              c.effective);
    EXPECT_EQ(TextIfAssigned([&] { return event.HasProcessEffectiveUserName(); },
                             [&] { return event.GetProcessEffectiveUserName(); }),
              c.effective);
    // An id is mirrored whether or not it has a name.
    auto idIfAssigned = [](bool has, uint32_t id) {
      return has ? std::optional<uint32_t>(id) : std::nullopt;
    };
    EXPECT_EQ(idIfAssigned(event.HasProcessRealUserId(), event.GetProcessRealUserId()), c.ruid);
    EXPECT_EQ(idIfAssigned(event.HasProcessEffectiveUserId(), event.GetProcessEffectiveUserId()),
              c.euid);
    // A cleared name keeps its text but reads as unassigned.
    EXPECT_EQ(event.GetEffectiveUserName(), c.effective.value_or("ghost"));
  }
}

TEST_F(ProcessEventNames, GroupNames) {
  ProcessEvent event(false);
  event.SetRgid(50);
  event.SetEgid(kUnknown);
  event.SetEffectiveGroupName("ghost");
  event.SetProcessEffectiveGroupName("ghost");
  event.ResolveGroupNames();
  EXPECT_EQ(event.GetRealGroupName(), "staff");
  EXPECT_EQ(event.GetProcessRealGroupName(), "staff");
  EXPECT_EQ(event.GetProcessRealGroupId(), 50u);
  EXPECT_FALSE(event.HasEffectiveGroupName());
  EXPECT_FALSE(event.HasProcessEffectiveGroupName());
  ASSERT_TRUE(event.HasProcessEffectiveGroupId());
  EXPECT_EQ(event.GetProcessEffectiveGroupId(), kUnknown);

  // Without ids nothing stays named; user names are not touched by the group pass.
  ProcessEvent bare(false);
  bare.SetRealGroupName("ghost");
  bare.SetProcessRealGroupId(3);
  bare.SetRealUserName("kept");
  bare.ResolveGroupNames();
  EXPECT_FALSE(bare.HasRealGroupName());
  EXPECT_FALSE(bare.HasProcessRealGroupId());
  EXPECT_FALSE(bare.HasProcessRealGroupName());
  EXPECT_TRUE(bare.HasRealUserName());
}

}  // namespace
