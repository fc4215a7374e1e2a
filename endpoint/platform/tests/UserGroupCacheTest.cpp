#include "UserGroupCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "AgentGlobals.h"
#include "HostPaths.h"
#include "support/TestFiles.h"

namespace {

bool InPod() { return true; }

// The cache reads the host's files under /mnt/host of a fixture root, as inside a pod.
class UserGroupCacheFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    UserGroupCache::ResetForTesting();
    UserGroupCache::SetPodCheck(InPod);
    HostPaths::SetRoot(root_.Path());
  }
  void TearDown() override {
    HostPaths::SetRoot("");
    UserGroupCache::SetPodCheck(nullptr);
    UserGroupCache::ResetForTesting();
  }
  void Passwd(const std::string& text) { root_.Write("mnt/host/etc/passwd", text); }
  void Group(const std::string& text) { root_.Write("mnt/host/etc/group", text); }

  TempDir root_;
};

std::map<uint32_t, std::string> GroupsOf(uint32_t uid) {
  std::map<uint32_t, std::string> groups;
  EXPECT_EQ(UserGroupCache::GetUserGroups(uid, groups), 0) << uid;
  return groups;
}

TEST_F(UserGroupCacheFiles, SnapshotOfTheHostFiles) {
  Passwd(
      "alice:x:1000:100:Alice A:/home/alice:/bin/bash\n"
      "bob:x:1001:1001::/home/bob:/bin/sh\n"
      "alice2:x:1002:100:first:/old:/bin/false\n"
      "alice2:x:1002:1002:second:/new:/bin/zsh\n"
      "twin:x:1004:100::/t:/bin/sh\n"
      "twin:x:1003:100::/t:/bin/sh\n");
  Group(
      "users:x:100:bob,alice,nobody-here\n"
      "bob:x:1001:\n"
      "wheel:x:10:twin,alice\n"
      "staff:x:50:alice\n");
  UserGroupCache::Refresh();

  std::vector<UserGroupCache::UserEntry> users;
  UserGroupCache::GetUsers(users);
  struct Expected {
    uint32_t uid;
    const char* name;
    const char* home;
    const char* fullName;
    const char* shell;
    int64_t primaryGid;
  } expected[] = {
      {1000, "alice", "/home/alice", "Alice A", "/bin/bash", 100},
      {1001, "bob", "/home/bob", "", "/bin/sh", 1001},
      // The later entry of a uid replaces every field of the earlier one.
      {1002, "alice2", "/new", "second", "/bin/zsh", 1002},
      {1003, "twin", "/t", "", "/bin/sh", 100},
      {1004, "twin", "/t", "", "/bin/sh", 100},
  };
  ASSERT_EQ(users.size(), std::size(expected));
  for (size_t i = 0; i < users.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(users[i].uid, expected[i].uid);
    EXPECT_EQ(users[i].name, expected[i].name);
    EXPECT_EQ(users[i].home, expected[i].home);
    EXPECT_EQ(users[i].fullName, expected[i].fullName);
    EXPECT_EQ(users[i].shell, expected[i].shell);
    EXPECT_EQ(users[i].primaryGid, expected[i].primaryGid);
  }

  std::vector<UserGroupCache::GroupEntry> groups;
  UserGroupCache::GetGroups(groups);
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0].gid, 10u);
  EXPECT_EQ(groups[0].name, "wheel");
  EXPECT_EQ(groups[3].gid, 1001u);

  EXPECT_EQ(GroupsOf(1000),
            (std::map<uint32_t, std::string>{{10, "wheel"}, {50, "staff"}, {100, "users"}}));
  // The primary group counts only where its member list names the user.
  EXPECT_EQ(GroupsOf(1001), (std::map<uint32_t, std::string>{{100, "users"}}));
  // A shared name makes the lower uid the member.
  EXPECT_EQ(GroupsOf(1003), (std::map<uint32_t, std::string>{{10, "wheel"}}));
  std::map<uint32_t, std::string> untouched{{1, "kept"}};
  EXPECT_EQ(UserGroupCache::GetUserGroups(1004, untouched), StatusCode::NotFound);
  EXPECT_EQ(UserGroupCache::GetUserGroups(1002, untouched), StatusCode::NotFound);
  EXPECT_EQ(untouched.size(), 1u);

  std::string name;
  ASSERT_EQ(UserGroupCache::GetUserName(1002, name), 0);
  EXPECT_EQ(name, "alice2");
  ASSERT_EQ(UserGroupCache::GetGroupName(50, name), 0);
  EXPECT_EQ(name, "staff");

  auto snapshot = UserGroupCache::Current();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->passwdSource, root_.Path() + "/mnt/host/etc/passwd");
  EXPECT_EQ(snapshot->groupSource, root_.Path() + "/mnt/host/etc/group");
}

TEST_F(UserGroupCacheFiles, OversizedEntriesKeepTheEntriesAfterThem) {
  // The first fits after the buffer grows; the second fits no buffer and is stepped over.
  std::string grown(100000, 'g');
  std::string huge(1 << 20, 'h');
  Passwd(
      "first:x:1:1::/:/bin/sh\n"
      "grown:x:2:2:" +
      grown +
      ":/:/bin/sh\n"
      "huge:x:3:3:" +
      huge +
      ":/:/bin/sh\n"
      "after:x:4:4::/after:/bin/sh\n"
      "last:x:5:5::/:/bin/sh\n");
  std::string members;
  for (int i = 0; i < 40000; ++i) members += "member" + std::to_string(i) + ",";
  Group("crowd:x:7:" + members +
        "after\n"
        "later:x:8:after,last\n");
  UserGroupCache::Refresh();

  std::vector<UserGroupCache::UserEntry> users;
  UserGroupCache::GetUsers(users);
  std::vector<uint32_t> uids;
  for (const auto& user : users) uids.push_back(user.uid);
  EXPECT_EQ(uids, (std::vector<uint32_t>{1, 2, 4, 5}));
  ASSERT_EQ(users.size(), 4u);
  EXPECT_EQ(users[1].fullName, grown);
  EXPECT_EQ(users[2].home, "/after");

  std::vector<UserGroupCache::GroupEntry> groups;
  UserGroupCache::GetGroups(groups);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].name, "later");
  EXPECT_EQ(GroupsOf(5), (std::map<uint32_t, std::string>{{8, "later"}}));
}

TEST_F(UserGroupCacheFiles, MembershipCapStopsOnlyTheFullUser) {
  Passwd("full:x:1000:1000::/:/bin/sh\nnext:x:1001:1001::/:/bin/sh\n");
  std::string groups;
  for (uint32_t gid = 2000; gid < 2000 + UserGroupCache::kMaxMemberships; ++gid) {
    groups += "g" + std::to_string(gid) + ":x:" + std::to_string(gid) + ":full\n";
  }
  groups += "extra:x:3000:full,next\n";
  Group(groups);
  UserGroupCache::Refresh();

  auto full = GroupsOf(1000);
  EXPECT_EQ(full.size(), UserGroupCache::kMaxMemberships);
  EXPECT_EQ(full.count(3000), 0u);
  EXPECT_EQ(GroupsOf(1001), (std::map<uint32_t, std::string>{{3000, "extra"}}));
}

TEST_F(UserGroupCacheFiles, MissingPasswdFileFallsBackToTheSystem) {
  Group("staff:x:50:\n");
  UserGroupCache::Refresh();
  auto snapshot = UserGroupCache::Current();
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(snapshot->users.empty());
  EXPECT_EQ(snapshot->groups.size(), 1u);

  std::string name;
  ASSERT_EQ(UserGroupCache::GetUserName(0, name), 0);
  EXPECT_EQ(name, "root");
  EXPECT_EQ(UserGroupCache::GetUserName(4000000000u, name), StatusCode::NotFound);
}

TEST_F(UserGroupCacheFiles, LaterRefreshSeesNewUsersAndKeepsTheSources) {
  Passwd("one:x:1:1::/:/bin/sh\n");
  Group("");
  UserGroupCache::Refresh();
  auto first = UserGroupCache::Current();

  Passwd("one:x:1:1::/:/bin/sh\nfresh:x:4000000001:1::/:/bin/sh\n");
  std::string name;
  // Neither the snapshot nor this machine knows it yet.
  EXPECT_EQ(UserGroupCache::GetUserName(4000000001u, name), StatusCode::NotFound);
  // The pod answer of the first refresh holds for the process.
  UserGroupCache::SetPodCheck(nullptr);
  UserGroupCache::Refresh();
  ASSERT_EQ(UserGroupCache::GetUserName(4000000001u, name), 0);
  EXPECT_EQ(name, "fresh");
  EXPECT_NE(UserGroupCache::Current(), first);
  // The earlier snapshot lives on unchanged for whoever still holds it.
  EXPECT_EQ(first->users.size(), 1u);
}

TEST_F(UserGroupCacheFiles, RestrictedThreadNeverAsksTheSystem) {
  Passwd("one:x:1:1::/:/bin/sh\n");
  Group("g:x:5:one\n");
  auto onRestrictedThread = [](auto body) {
    std::thread thread([&] {
      UserGroupCache::skipSystemLookups = true;
      body();
    });
    thread.join();
  };
  std::string name;
  std::map<uint32_t, std::string> groups;
  onRestrictedThread([&] {
    EXPECT_EQ(UserGroupCache::GetUserName(1, name), StatusCode::NotFound);
    EXPECT_EQ(UserGroupCache::GetGroupName(5, name), StatusCode::NotFound);
    EXPECT_EQ(UserGroupCache::GetUserGroups(1, groups), StatusCode::NotFound);
  });
  EXPECT_FALSE(UserGroupCache::Current());
  EXPECT_FALSE(UserGroupCache::skipSystemLookups);

  // An ordinary thread builds the snapshot on its first lookup.
  ASSERT_EQ(UserGroupCache::GetUserName(1, name), 0);
  EXPECT_EQ(name, "one");
  EXPECT_TRUE(UserGroupCache::Current());
  onRestrictedThread([&] {
    std::string found;
    EXPECT_EQ(UserGroupCache::GetGroupName(5, found), 0);
    EXPECT_EQ(found, "g");
    // Root is known to this machine but not to the snapshot.
    EXPECT_EQ(UserGroupCache::GetUserName(0, found), StatusCode::NotFound);
    EXPECT_EQ(UserGroupCache::GetGroupName(0, found), StatusCode::NotFound);
  });
}

TEST_F(UserGroupCacheFiles, RefreshWhileOtherThreadsRead) {
  std::string passwd, group = "crowd:x:1:";
  for (uint32_t uid = 100; uid < 400; ++uid) {
    std::string user = "u" + std::to_string(uid);
    passwd += user + ":x:" + std::to_string(uid) + ":1::/home/" + user + ":/bin/sh\n";
    group += user + ",";
  }
  Passwd(passwd);
  Group(group + "\n");
  UserGroupCache::Refresh();

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      uint32_t uid = 100 + static_cast<uint32_t>(r);
      while (!stop.load()) {
        std::string name;
        std::map<uint32_t, std::string> groups;
        std::vector<UserGroupCache::UserEntry> users;
        if (UserGroupCache::GetUserName(uid, name) != 0 || name != "u" + std::to_string(uid)) {
          ++wrong;
        }
        if (UserGroupCache::GetUserGroups(uid, groups) != 0 || groups.size() != 1) ++wrong;
        UserGroupCache::GetUsers(users);
        if (users.size() != 300) ++wrong;
        uid = uid == 399 ? 100 : uid + 1;
      }
    });
  }
  std::vector<std::shared_ptr<const UserGroupCache>> published;
  for (int i = 0; i < 20; ++i) {
    UserGroupCache::Refresh();
    published.push_back(UserGroupCache::Current());
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  for (size_t i = 1; i < published.size(); ++i) EXPECT_NE(published[i], published[i - 1]);
}

TEST_F(UserGroupCacheFiles, ThePodFlagOfTheProcessChoosesTheHostFiles) {
  Passwd("podhost:x:4000000002:1::/:/bin/sh\n");
  Group("");
  const struct {
    bool inPod;
    bool readsHostFiles;
  } cases[] = {{false, false}, {true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inPod);
    UserGroupCache::ResetForTesting();
    UserGroupCache::SetPodCheck(nullptr);
    AgentGlobals::Instance().InKubernetes.Set(c.inPod);
    UserGroupCache::Refresh();
    AgentGlobals::Instance().InKubernetes.Set(false);
    std::string name;
    EXPECT_EQ(UserGroupCache::GetUserName(4000000002u, name) == 0, c.readsHostFiles);
    EXPECT_EQ(UserGroupCache::Current()->passwdSource.has_value(), c.readsHostFiles);
  }
}

// The machine's own name service.
class UserGroupCacheSystem : public ::testing::Test {
 protected:
  void SetUp() override { UserGroupCache::ResetForTesting(); }
  void TearDown() override { UserGroupCache::ResetForTesting(); }
};

TEST_F(UserGroupCacheSystem, NamesOfThisMachine) {
  std::string name;
  ASSERT_EQ(UserGroupCache::LookupUserName(0, name), 0);
  EXPECT_EQ(name, "root");
  ASSERT_EQ(UserGroupCache::LookupGroupName(0, name), 0);
  EXPECT_EQ(name, "root");
  EXPECT_EQ(UserGroupCache::LookupUserName(4000000000u, name), StatusCode::NotFound);
  EXPECT_EQ(UserGroupCache::LookupGroupName(4000000000u, name), StatusCode::NotFound);

  EXPECT_FALSE(UserGroupCache::Current());
  std::vector<UserGroupCache::UserEntry> users;
  UserGroupCache::GetUsers(users);
  auto snapshot = UserGroupCache::Current();
  ASSERT_TRUE(snapshot);
  EXPECT_FALSE(snapshot->passwdSource);
  ASSERT_FALSE(users.empty());
  EXPECT_EQ(users[0].uid, 0u);
  EXPECT_EQ(users[0].name, "root");
  EXPECT_EQ(users[0].primaryGid, 0);
  ASSERT_EQ(UserGroupCache::GetGroupName(0, name), 0);
  EXPECT_EQ(name, "root");
  std::vector<UserGroupCache::GroupEntry> groups;
  UserGroupCache::GetGroups(groups);
  EXPECT_EQ(groups.size(), snapshot->groups.size());
}

}  // namespace
