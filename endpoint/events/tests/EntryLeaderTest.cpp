#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "EnrichFixture.h"
#include "EnrichUtils.h"
#include "EntryEvaluation.h"
#include "PerfProcessEnrich.h"

namespace {

using Fill = std::function<void(ProcessEvent&)>;

class Leaders : public EnrichTest {
 protected:
  std::shared_ptr<ProcessCacheEntry> Cached(int32_t pid, const std::string& id,
                                            const Fill& setup = nullptr) {
    auto entry = std::make_shared<ProcessCacheEntry>();
    entry->SetPid(pid);
    entry->SetUniquePid(id);
    if (setup) setup(*entry);
    EXPECT_EQ(cache_.Insert(entry), 0);
    return entry;
  }
};

TEST_F(Leaders, SessionLeader) {
  const struct {
    const char* name;
    bool leaderCached;
    bool leaderRetired;
    uint32_t sessionId;
    std::optional<std::string> leaderName;  // expected session-leader name of the target
    bool sameAsProcess;                     // a leader not found leaves the inherited flag
  } cases[] = {
      {"the process leads its own session", false, false, 50, "self", true},
      {"a cached leader", true, false, 40, "sshd", false},
      {"a retired leader is not found", true, true, 40, "inherited", true},
      {"an uncached leader", false, false, 40, "inherited", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache_.LiveEntries().Clear();
    cache_.RetiredEntries().Clear();
    if (c.leaderCached) {
      auto leader = Cached(40, "leader", [](ProcessEvent& e) {
        e.SetProcessName(std::string("sshd"));
        e.SetStartTime(11);
      });
      if (c.leaderRetired) {
        WriteLocked locked(cache_.Lock());
        ASSERT_EQ(cache_.Terminate(40, leader), 0);
      }
    }
    ProcessEvent target(false);
    target.SetPid(50);
    target.SetUniquePid(std::string("t50"));
    target.SetProcessName(std::string("self"));
    target.SetSessionId(c.sessionId);
    target.SetSessionLeaderProcessName(std::string("inherited"));
    target.SetSessionLeaderSameAsProcess(true);
    EnrichUtils::EnrichSessionLeader(cache_, &target);
    EXPECT_EQ(target.GetSessionLeaderProcessName(), c.leaderName);
    EXPECT_EQ(target.GetSessionLeaderSameAsProcess(), c.sameAsProcess);
  }
}

TEST_F(Leaders, GroupLeaderNotCachedClearsTheBlock) {
  for (bool withPid : {true, false}) {
    ProcessEvent target(false);
    target.SetPid(50);
    if (withPid) target.SetGroupLeaderPid(77);
    target.SetGroupLeaderProcessName(std::string("from the parent"));
    target.SetGroupLeaderUniquePid(std::string("g"));
    target.SetGroupLeaderArgs(TextList{"a"});
    EnrichUtils::EnrichGroupLeader(cache_, &target);
    EXPECT_FALSE(target.HasGroupLeaderPid());
    EXPECT_FALSE(target.HasGroupLeaderProcessName());
    EXPECT_FALSE(target.HasGroupLeaderUniquePid());
    EXPECT_FALSE(target.HasGroupLeaderArgs());
  }
}

// A child starts as a copy of its parent, which led its session: the child's copy of the flag
// must not survive, as the leader is another process with another entity id.
TEST_F(Leaders, ChildOfASessionLeaderIsNotTheLeader) {
  auto fork = Fork(120, 1);
  fork->SetSessionId(120);
  ASSERT_EQ(Run(fork), 0);
  EXPECT_TRUE(fork->GetSessionLeaderSameAsProcess());
  auto child = Fork(121, 120, kTicks + 100);
  child->SetSessionId(120);
  ASSERT_EQ(Run(child), 0);
  EXPECT_EQ(child->GetSessionLeaderPid(), 120u);
  EXPECT_EQ(child->GetSessionLeaderUniquePid(), Live(120)->GetUniquePid());
  EXPECT_FALSE(child->GetSessionLeaderSameAsProcess());
}

TEST_F(Leaders, EntryLeaderParentOnlyWhenLive) {
  for (bool parentLive : {true, false}) {
    SCOPED_TRACE(parentLive);
    cache_.LiveEntries().Clear();
    if (parentLive) Cached(30, "p30", [](ProcessEvent& e) { e.SetStartTime(99); });
    Cached(31, "e31", [](ProcessEvent& e) { e.SetParentPid(30); });
    ProcessEvent target(false);
    target.SetPid(32);
    target.SetEntryLeaderPid(31);
    EnrichUtils::EnrichEntryLeader(cache_, &target);
    EXPECT_EQ(target.GetEntryLeaderUniquePid(), "e31");
    EXPECT_EQ(target.HasEntryLeaderParentPid(), parentLive);
    EXPECT_EQ(target.HasEntryLeaderParentUniquePid(), parentLive);
    if (parentLive) {
      EXPECT_EQ(target.GetEntryLeaderParentStartTime(), 99u);
    }
  }
}

TEST_F(Leaders, ParentAndItsGroupLeader) {
  Cached(20, "g20", [](ProcessEvent& e) { e.SetStartTime(5); });
  Cached(21, "p21", [](ProcessEvent& e) {
    e.SetGroupLeaderPid(20);
    e.SetProcessName(std::string("make"));
    e.SetWorkingDirectory(FileSystemPath("/src"));
    e.SetProcessRealUserId(1000);  // real user name absent
  });
  ProcessEvent target(false);
  target.SetPid(22);
  target.SetParentPid(21);
  target.SetParentRealUserName(std::string("stale"));
  target.SetParentRealUserId(7);
  target.SetParentEffectiveUserId(8);
  EnrichUtils::EnrichParent(cache_, &target);
  EXPECT_EQ(target.GetParentProcessName(), "make");
  EXPECT_EQ(target.GetUniqueParentPid(), "p21");
  EXPECT_EQ(target.GetParentWorkingDirectory().Text(), "/src");
  EXPECT_FALSE(target.HasParentRealUserName()) << "a name the parent lacks is cleared";
  EXPECT_EQ(target.GetParentRealUserId(), 1000u);
  EXPECT_EQ(target.GetParentEffectiveUserId(), 8u) << "an id the parent lacks stays";
  EXPECT_EQ(target.GetParentGroupLeaderPid(), 20u);
  EXPECT_EQ(target.GetParentGroupLeaderUniquePid(), "g20");
  EXPECT_EQ(target.GetParentGroupLeaderStartTime(), 5u);
}

class EntryType : public Leaders {};

struct EntryCase {
  const char* name;
  Fill process;
  std::optional<std::string> type;
  std::optional<uint32_t> leader;
};

Fill Leading(uint32_t pid, const char* name, const char* parentName, uint32_t ppid = 300,
              std::optional<std::pair<uint32_t, uint32_t>> tty = std::nullopt) {
  return [=](ProcessEvent& e) {
    e.SetPid(static_cast<int32_t>(pid));
    e.SetSessionId(pid);
    e.SetParentPid(ppid);
    if (name) e.SetProcessName(std::string(name));
    if (parentName) e.SetParentProcessName(std::string(parentName));
    if (tty) {
      e.SetTtyCharDeviceMajor(tty->first);
      e.SetTtyCharDeviceMinor(tty->second);
    }
  };
}

TEST_F(EntryType, DirectRulesAndInheritance) {
  // Related processes: 300 a shell whose entry is sshd (itself), 310 one without entry type.
  Cached(300, "e300", [](ProcessEvent& e) {
    e.SetEntryLeaderPid(300);
    e.SetEntryLeaderEntryMetaType(std::string("sshd"));
  });
  Cached(310, "e310", [](ProcessEvent& e) { e.SetEntryLeaderPid(310); });
  Cached(320, "e320", [](ProcessEvent& e) {
    e.SetEntryLeaderPid(320);
    e.SetEntryLeaderEntryMetaType(std::string("container"));
  });
  const std::pair<uint32_t, uint32_t> pty{136, 2}, console{4, 1}, serial{4, 64};
  const EntryCase cases[] = {
      {"shell under sshd", Leading(500, "bash", "sshd"), "sshd", 500},
      {"sshd under sshd inherits", Leading(500, "sshd", "sshd"), "sshd", 300},
      {"ssm on a pseudo-terminal", Leading(500, "bash", "ssm-session-worker", 300, pty), "ssm", 500},
      {"ssm without a terminal inherits", Leading(500, "bash", "ssm-session-worker"), "sshd", 300},
      {"login on a console", Leading(500, "login", "init", 300, console), "console", 500},
      {"login on a pseudo-terminal", Leading(500, "login", "init", 300, pty), "sshd", 300},
      {"serial line first", Leading(500, "bash", "sshd", 300, serial), "terminal", 500},
      {"parent is init", Leading(500, "bash", "systemd", 1), "init", 500},
      {"runc is exempt", Leading(500, "runc", "containerd-shim"), "sshd", 300},
      {"runtime parent by prefix", Leading(500, "app", "containerd-shim-runc-v2"), "container", 500},
      {"runtime as first parent argument",
       [](ProcessEvent& e) {
         Leading(500, "app", "other")(e);
         e.SetParentArgs(TextList{"runc", "init"});
       },
       "container", 500},
      {"related leader without type writes nothing", Leading(500, "bash", "x", 310), std::nullopt,
       std::nullopt},
      {"not leading: inherits from the parent",
       [](ProcessEvent& e) {
         Leading(500, "bash", "bash", 300)(e);
         e.SetSessionId(320);
       },
       "sshd", 300},
      {"not leading, parent unknown: the session's",
       [](ProcessEvent& e) {
         Leading(500, "bash", "bash", 999)(e);
         e.SetSessionId(320);
       },
       "container", 320},
      {"nothing related: unknown, itself", Leading(500, "bash", "bash", 999), "unknown", 500},
      {"pid 1", Leading(1, "systemd", nullptr, 0), std::nullopt, std::nullopt},
      {"kernel thread", Leading(500, "kworker", "kthreadd", 2), std::nullopt, std::nullopt},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessEvent process(false);
    c.process(process);
    EntryEvaluation::Evaluate(cache_, &process);
    EXPECT_EQ(process.HasEntryLeaderEntryMetaType(), c.type.has_value());
    if (c.type) {
      EXPECT_EQ(process.GetEntryLeaderEntryMetaType(), *c.type);
    }
    EXPECT_EQ(process.HasEntryLeaderPid(), c.leader.has_value());
    if (c.leader) {
      EXPECT_EQ(process.GetEntryLeaderPid(), *c.leader);
    }
  }
}

TEST_F(EntryType, SshClientAddress) {
  const struct {
    const char* name;
    std::string environ;
    std::optional<std::string> address;
  } cases[] = {
      {"IPv4 and ports", std::string("HOME=/root\0SSH_CONNECTION=10.0.0.5 51022 10.0.0.1 22\0", 52),
       "10.0.0.5"},
      {"IPv6", std::string("SSH_CONNECTION=fe80::1 5 ::1 22\0", 31), "fe80::1"},
      {"not an address", std::string("SSH_CONNECTION=nowhere 1 2 3\0", 29), std::nullopt},
      {"the first entry decides",
       std::string("SSH_CONNECTION=bad\0SSH_CONNECTION=10.0.0.9 1 2 3\0", 50), std::nullopt},
      {"no such variable", std::string("SSH_CONNECTIONS=10.0.0.5 1\0", 27), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteProcFile(600, "environ", c.environ);
    ProcessEvent process(false);
    Leading(600, "bash", "sshd")(process);
    EntryEvaluation::Evaluate(cache_, &process);
    EXPECT_EQ(process.GetEntryLeaderEntryMetaType(), "sshd");
    EXPECT_EQ(process.HasEntryLeaderEntryMetaSourceIpAddress(), c.address.has_value());
    if (c.address) {
      EXPECT_EQ(process.GetEntryLeaderEntryMetaSourceIpAddress(), *c.address);
    }
  }
}

TEST(EntryTypeNames, CodesAndNames) {
  EXPECT_EQ(EntryEvaluation::EntryTypeCode("ssm"), 2u);
  EXPECT_EQ(EntryEvaluation::EntryTypeCode("bogus"), 6u);
  EXPECT_STREQ(EntryEvaluation::EntryTypeName(3), "container");
}

}  // namespace
