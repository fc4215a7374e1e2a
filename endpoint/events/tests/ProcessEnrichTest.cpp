#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "EnrichFixture.h"
#include <unistd.h>

#include "EnrichUtils.h"
#include "EnrichmentCommon.h"
#include "PlatformTime.h"
#include "PerfProcessEnrich.h"
#include "support/LogCapture.h"

namespace {

using namespace ProcessOpcode;
using Events = std::vector<std::shared_ptr<ProcessEvent>>;

class ProcessEnrich : public EnrichTest {
 protected:
  // Runs the events in order; the statuses they gave.
  std::vector<int32_t> Script(const Events& events) {
    std::vector<int32_t> statuses;
    for (const auto& event : events) statuses.push_back(Run(event));
    return statuses;
  }
  static std::string IdOf(int32_t pid, uint64_t ticks) {
    return EnrichmentCommon::MakeProcessEntityId(pid, ticks);
  }
  // A cached parent: pid 100, a bash login shell of alice.
  void CacheParent() {
    auto fork = Fork(100, 1, kTicks - 50000000);
    fork->SetRuid(1000);
    fork->SetEuid(1000);
    fork->SetRgid(1000);
    fork->SetEgid(1000);
    ASSERT_EQ(Run(fork), 0);
    ASSERT_EQ(Run(Exec(100, "/usr/bin/bash", {"bash", "-l"}, kTicks - 40000000)), 0);
  }
};

TEST_F(ProcessEnrich, ForkOfAnUncachedParent) {
  auto fork = Fork(200, 100);
  fork->SetUniquePid(std::string("carried"));
  ASSERT_EQ(Run(fork), 0);
  EXPECT_EQ(fork->GetUniquePid(), IdOf(200, kTicks)) << "a fork's id is always made afresh";
  EXPECT_EQ(fork->GetStartTime(), kTicks);
  EXPECT_FALSE(fork->HasPrevious());
  EXPECT_FALSE(fork->HasUniqueParentPid());
  auto live = Live(200);
  ASSERT_TRUE(live);
  EXPECT_EQ(live, entry_);
  EXPECT_EQ(live->GetUniquePid(), IdOf(200, kTicks));
  EXPECT_EQ(live->GetId(), fork->GetId()) << "the entry keeps the id of the event that made it";
}

TEST_F(ProcessEnrich, ForkOfACachedParentStartsAsItsCopy) {
  CacheParent();
  auto fork = Fork(200, 100);
  ASSERT_EQ(Run(fork), 0);
  EXPECT_EQ(fork->GetPid(), 200);
  EXPECT_EQ(fork->GetParentPid(), 100u);
  EXPECT_EQ(fork->GetUniquePid(), IdOf(200, kTicks));
  EXPECT_EQ(fork->GetUniqueParentPid(), Live(100)->GetUniquePid());
  EXPECT_EQ(fork->GetProcessPath().Text(), "/usr/bin/bash");
  EXPECT_EQ(fork->GetArgs(), (TextList{"bash", "-l"}));
  EXPECT_EQ(fork->GetCommandLine(), "bash -l");
  EXPECT_EQ(fork->GetRealUserName(), "alice");
  EXPECT_EQ(fork->GetParentProcessName(), "bash");
  EXPECT_EQ(fork->GetParentProcessPath().Text(), "/usr/bin/bash");
  EXPECT_EQ(fork->GetParentCommandLine(), "bash -l");
  EXPECT_EQ(fork->GetParentArgsCount(), 2u);
  ASSERT_FALSE(fork->GetProcessAncestry().empty());
  EXPECT_EQ(fork->GetProcessAncestry().front(), Live(100)->GetUniquePid());
  EXPECT_FALSE(fork->HasPrevious()) << "the parent's previous images are not the child's";
  EXPECT_EQ(fork->GetStartTime(), kTicks);
  ASSERT_TRUE(fork->HasSupplementalGroups());
  ASSERT_EQ(fork->GetSupplementalGroups().size(), 2u);
  EXPECT_EQ(fork->GetSupplementalGroups()[0].GetName(), "wheel");
  EXPECT_EQ(fork->GetSupplementalGroups()[1].GetName(), "staff");
}

// The scan reports running processes; the kernel's late fork or exec of the same image is
// already reported, a different image is a real exec, and a retired entry never suppresses.
TEST_F(ProcessEnrich, ScannedAndRetiredEntries) {
  const struct {
    const char* name;
    Events events;
    std::vector<int32_t> statuses;
  } cases[] = {
      {"scan then late fork", {Scan(300, 1, "/usr/sbin/cron"), Fork(300, 1)}, {0, -264}},
      {"scan then exec of the same path",
       {Scan(300, 1, "/usr/sbin/cron"), Exec(300, "/usr/sbin/cron", {"cron"})}, {0, -264}},
      {"scan then exec of another path",
       {Scan(300, 1, "/usr/sbin/cron"), Exec(300, "/bin/sh", {"sh"})}, {0, 0}},
      {"exit, then the pid forks again",
       {Fork(300, 1), Event(Termination, 300), Fork(300, 1, kTicks + 20000000)}, {0, 0, 0}},
      {"exit, then the pid execs", {Fork(300, 1), Event(Termination, 300), Exec(300, "/bin/ls", {"ls"})},
       {0, 0, 0}},
      {"scan, exit, then a fork", {Scan(300, 1, "/usr/sbin/cron"), Event(Termination, 300), Fork(300, 1)},
       {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache_.LiveEntries().Clear();
    cache_.RetiredEntries().Clear();
    std::vector<std::shared_ptr<ProcessCacheEntry>> entries;
    std::vector<int32_t> statuses;
    for (const auto& event : c.events) {
      statuses.push_back(Run(event));
      entries.push_back(entry_);
    }
    EXPECT_EQ(statuses, c.statuses);
    const bool replaced = c.events.size() == 3;
    if (replaced) {
      EXPECT_NE(entries[2], entries[0]) << "a retired entry is replaced by a new one";
      EXPECT_EQ(Live(300), entries[2]);
      EXPECT_EQ(Retired(300), entries[0]) << "the old entry stays retired";
    }
  }
}

TEST_F(ProcessEnrich, ExecOfProcSelfExeKeepsTheCachedPath) {
  CacheParent();
  auto exec = Exec(100, "/proc/self/exe", {"bash", "-c", "true"});
  ASSERT_EQ(Run(exec), 0);
  EXPECT_EQ(exec->GetProcessPath().Text(), "/usr/bin/bash");
  EXPECT_EQ(exec->GetProcessName(), "bash");
  ASSERT_EQ(exec->GetPrevious().size(), 1u);
  EXPECT_EQ(exec->GetPrevious()[0].GetArgs(), (TextList{"bash", "-l"}));
}

TEST_F(ProcessEnrich, CommandLineOfAnExec) {
  const struct {
    const char* name;
    bool withArgs;
    TextList args;
    std::string expected;
  } cases[] = {
      {"arguments joined", true, {"ls", "-l", "/tmp"}, "ls -l /tmp"},
      {"an empty list gives the empty text", true, {}, ""},
      {"no arguments keep the command line", false, {}, "from the fork"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache_.LiveEntries().Clear();
    auto fork = Fork(400, 1);
    fork->SetCommandLine(std::string("from the fork"));
    ASSERT_EQ(Run(fork), 0);
    auto exec = Event(ProcessOpcode::Exec, 400);
    exec->SetProcessPath(FileSystemPath("/bin/ls"));
    if (c.withArgs) exec->SetArgs(c.args);
    ASSERT_EQ(Run(exec), 0);
    EXPECT_EQ(exec->GetCommandLine(), c.expected);
  }
}

TEST_F(ProcessEnrich, StatusesOfOpcodes) {
  const struct {
    uint32_t opcode;
    int32_t status;
    bool registered;
  } cases[] = {
      {Creation, -37, false},     {StillRunning, -37, false}, {RemoteThread, -37, false},
      {GetTask, -37, false},      {0, -37, false},            {99, -37, false},
      {Unshare, -205, false},     {SessionIdChange, 0, true}, {MemfdCreate, 0, true},
      {Shmget, 0, true},          {Ptrace, 0, true},          {LoadModule, 0, true},
      {UidChange, 0, true},       {GidChange, 0, true},       {Io, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opcode);
    cache_.LiveEntries().Clear();
    EXPECT_EQ(Run(Event(c.opcode, 500)), c.status);
    EXPECT_EQ(static_cast<bool>(Live(500)), c.registered);
  }
  std::shared_ptr<ProcessCacheEntry> none;
  EXPECT_EQ(EnrichProcessEvent(cache_, nullptr, none), -37);
}

TEST_F(ProcessEnrich, ExitCompletesTheEventThenLeavesTheLiveTable) {
  CacheParent();
  auto exit = Event(Termination, 100, kTicks + 7);
  exit->SetExitCode(3);
  ASSERT_EQ(Run(exit), 0);
  EXPECT_EQ(exit->GetEndTime(), kTicks + 7);
  EXPECT_EQ(exit->GetProcessPath().Text(), "/usr/bin/bash") << "completed from the entry";
  EXPECT_EQ(exit->GetExitCode(), 3u);
  EXPECT_FALSE(Live(100));
  ASSERT_TRUE(Retired(100));
  EXPECT_EQ(Retired(100)->GetEndTime(), kTicks + 7);
}

TEST_F(ProcessEnrich, TerminalOutputOnlyOnIoEvents) {
  ASSERT_EQ(Run(Fork(600, 1)), 0);
  auto io = Event(Io, 600);
  io->SetIoType(std::string("tty"));
  io->SetIoData(std::string("secret typing"));
  io->SetTtyWinsizeRows(24);
  ASSERT_EQ(Run(io), 0);
  EXPECT_EQ(io->GetIoData(), "secret typing");
  EXPECT_EQ(io->GetTtyWinsizeRows(), 24u);
  auto change = Event(UidChange, 600);
  change->SetRuid(0);
  ASSERT_EQ(Run(change), 0);
  EXPECT_FALSE(change->HasIoData());
  EXPECT_FALSE(change->HasIoType());
  EXPECT_FALSE(change->HasTtyWinsizeRows());
  EXPECT_EQ(change->GetRealUserName(), "root");
  EXPECT_EQ(Live(600)->GetIoData(), "secret typing") << "the entry keeps them";
}

// Names an event brings (the scan's, read from procfs) give way to the cache's: a known id gets
// its name, an unknown one none, whichever opcode resolved it.
TEST_F(ProcessEnrich, CarriedNamesGiveWayToTheCachesNames) {
  const struct {
    const char* name;
    uint32_t opcode;
    uint32_t uid, gid;
    const char* user;  // nullptr: none
    const char* group;
  } cases[] = {
      {"fork, unknown ids", ProcessOpcode::Fork, 4242, 4242, nullptr, nullptr},
      {"exec, unknown ids", ProcessOpcode::Exec, 4242, 4242, nullptr, nullptr},
      {"scan, unknown ids", AlreadyRunning, 4242, 4242, nullptr, nullptr},
      {"uid change, unknown id", UidChange, 4242, 0, nullptr, nullptr},
      {"gid change, unknown id", GidChange, 0, 4242, nullptr, nullptr},
      {"exec, known ids", ProcessOpcode::Exec, 1000, 50, "alice", "staff"},
      {"scan, known ids", AlreadyRunning, 1001, 1001, "bob", "bob"},
      {"gid change, known id", GidChange, 0, 1001, nullptr, "bob"},
  };
  int32_t pid = 800;
  for (const auto& c : cases) {
    ++pid;
    ASSERT_EQ(Run(Fork(pid, 1)), 0) << c.name;
    auto event = c.opcode == ProcessOpcode::Fork ? Fork(pid + 1000, 1) : Event(c.opcode, pid);
    if (c.opcode == ProcessOpcode::Exec) event = Exec(pid, "/usr/bin/id", {"id"});
    const bool users = c.opcode != GidChange;
    const bool groups = c.opcode != UidChange;
    if (users) {
      event->SetRuid(c.uid);
      event->SetEuid(c.uid);
      event->SetRealUserName(std::string("carried"));
      event->SetEffectiveUserName(std::string("carried"));
      event->SetProcessRealUserName(std::string("carried"));
      event->SetProcessEffectiveUserName(std::string("carried"));
    }
    if (groups) {
      event->SetRgid(c.gid);
      event->SetEgid(c.gid);
      event->SetRealGroupName(std::string("carried"));
      event->SetEffectiveGroupName(std::string("carried"));
      event->SetProcessRealGroupName(std::string("carried"));
      event->SetProcessEffectiveGroupName(std::string("carried"));
    }
    ASSERT_EQ(Run(event), 0) << c.name;
    if (users) {
      ASSERT_EQ(event->HasRealUserName(), c.user != nullptr) << c.name;
      EXPECT_EQ(event->HasEffectiveUserName(), c.user != nullptr) << c.name;
      EXPECT_EQ(event->HasProcessRealUserName(), c.user != nullptr) << c.name;
      EXPECT_EQ(event->HasProcessEffectiveUserName(), c.user != nullptr) << c.name;
      EXPECT_EQ(event->GetProcessRealUserId(), c.uid) << c.name;
      if (c.user != nullptr) {
        EXPECT_EQ(event->GetRealUserName(), c.user) << c.name;
        EXPECT_EQ(event->GetProcessEffectiveUserName(), c.user) << c.name;
      }
    }
    if (groups) {
      ASSERT_EQ(event->HasRealGroupName(), c.group != nullptr) << c.name;
      EXPECT_EQ(event->HasEffectiveGroupName(), c.group != nullptr) << c.name;
      EXPECT_EQ(event->HasProcessRealGroupName(), c.group != nullptr) << c.name;
      EXPECT_EQ(event->HasProcessEffectiveGroupName(), c.group != nullptr) << c.name;
      EXPECT_EQ(event->GetProcessEffectiveGroupId(), c.gid) << c.name;
      if (c.group != nullptr) {
        EXPECT_EQ(event->GetEffectiveGroupName(), c.group) << c.name;
        EXPECT_EQ(event->GetProcessRealGroupName(), c.group) << c.name;
      }
    }
  }
}

TEST_F(ProcessEnrich, UnshareInAPodMakesTheNextExecDecodeAgain) {
  SetKubernetes(true);
  WriteProcFile(700, "cgroup",
                "0::/kubepods/burstable/pod0d1e2f3a-1111-2222-3333-444455556666/"
                "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789\n");
  ASSERT_EQ(Run(Fork(700, 1)), 0);
  ASSERT_EQ(Run(Event(Unshare, 700)), -205);
  ASSERT_TRUE(Live(700)->HasHasContainerInfo());
  EXPECT_FALSE(Live(700)->GetHasContainerInfo());
  ASSERT_EQ(Run(Exec(700, "/bin/app", {"app"})), 0);
  EXPECT_TRUE(Live(700)->GetHasContainerInfo());
  EXPECT_EQ(Live(700)->PodUid, "0d1e2f3a-1111-2222-3333-444455556666");
}

TEST_F(ProcessEnrich, AttestationTokenStaysInTheEntry) {
  SetKubernetes(true);
  LogCapture log;
  ASSERT_EQ(Run(Fork(800, 1)), 0);
  auto exec = Exec(800, "/usr/bin/env", {"env", "EXEC_ID=tok-4f9a2c", "sh", "-c", "id"});
  ASSERT_EQ(Run(exec), 0);
  EXPECT_EQ(Live(800)->AttestationToken, "tok-4f9a2c");
  EXPECT_EQ(log.Count("tok-4f9a2c"), 0u);
  for (const std::string& arg : exec->GetArgs()) EXPECT_EQ(arg.find("tok-4f9a2c"), std::string::npos);
  EXPECT_EQ(exec->GetCommandLine().find("tok-4f9a2c"), std::string::npos);
  EXPECT_EQ(exec->GetArgsCount(), 5u);

  auto other = Exec(801, "/usr/bin/env", {"env", "LANG=C", "sh"});
  ASSERT_EQ(Run(other), 0);
  EXPECT_TRUE(Live(801)->AttestationToken.empty());
  EXPECT_EQ(log.Count("Found envvar => LANG=C"), 1u);
}

TEST_F(ProcessEnrich, TrustedParentMarksItsChildren) {
  const struct {
    const char* name;
    bool trusted, trustedDescendant;
    bool expected;
  } cases[] = {
      {"trusted parent", true, false, true},
      {"descendant of a trusted one", false, true, true},
      {"neither", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache_.LiveEntries().Clear();
    ASSERT_EQ(Run(Fork(900, 1)), 0);
    Live(900)->SetTrusted(c.trusted);
    Live(900)->SetTrustedDescendant(c.trustedDescendant);
    auto child = Fork(901, 900);
    ASSERT_EQ(Run(child), 0);
    EXPECT_EQ(child->HasTrustedDescendant() && child->GetTrustedDescendant(), c.expected);
  }
}

TEST_F(ProcessEnrich, AttachSetsTheCreationTime) {
  auto event = Event(ProcessOpcode::Fork, 1000, kTicks + 5);
  std::shared_ptr<ProcessCacheEntry> handle;
  EnrichmentCommon::AttachCacheEntry(cache_, event, handle);
  EXPECT_FALSE(handle);
  EXPECT_EQ(event->GetEventCreated(), kTicks + 5);
  ASSERT_EQ(EnrichProcessEvent(cache_, event, handle), 0);
  auto next = Event(ProcessOpcode::Exec, 1000, kTicks + 9);
  next->SetEventCreated(1);
  std::shared_ptr<ProcessCacheEntry> found;
  EnrichmentCommon::AttachCacheEntry(cache_, next, found);
  EXPECT_EQ(found, handle);
  EXPECT_EQ(next->GetEventCreated(), 1u);
}

TEST(ProcessEnrichCommon, AgentUninstall) {
  const struct {
    const char* path;
    const char* line;
    bool expected;
  } cases[] = {
      {"/opt/norvane/norvane-endpoint", "norvane-endpoint uninstall --force", true},
      {"/opt/ostrel/ostrel-sentinel", "x uninstall", true},
      {"/opt/norvane/norvane-endpoint", "norvane-endpoint run", false},
      {"/usr/bin/uninstall", "uninstall", false},
  };
  for (const auto& c : cases) {
    auto event = MakeProcessEvent(true);
    event->SetProcessPath(FileSystemPath(c.path));
    event->SetCommandLine(std::string(c.line));
    EXPECT_EQ(EnrichmentCommon::IsAgentUninstallProcess(event), c.expected) << c.path << " " << c.line;
  }
  auto file = MakeFileEvent(true);
  file->SetProcessPath(FileSystemPath("/opt/norvane/norvane-endpoint"));
  file->SetCommandLine(std::string("uninstall"));
  EXPECT_FALSE(EnrichmentCommon::IsAgentUninstallProcess(file));
}

}  // namespace

namespace {

// A fork stamped with its kernel time and the scan's procfs start time of the same process
// (the same instant, cut to the clock tick) name one entity, wherever in the second it falls.
TEST(EntityIds, ForkAndScanAgree) {
  const uint64_t tickNs = 1000000000ull / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
  uint64_t bootWall = 0;
  ASSERT_EQ(TimeUtils::BootRelativeToWallClock(bootWall, 0), 0);
  // Boot-relative starts just after and just before a wall-clock second, and in between.
  const uint64_t base = 5000ull * 1000000000ull - bootWall % 1000000000ull;
  for (uint64_t offset : std::initializer_list<uint64_t>{1000, tickNs / 2, tickNs - 1000, 500000000,
                          999999000}) {
    const uint64_t sinceBoot = base + offset;
    uint64_t forkWall = 0;
    ASSERT_EQ(TimeUtils::BootRelativeToWallClock(forkWall, sinceBoot), 0);
    const uint64_t forkTicks = forkWall / 100 + EnrichmentCommon::kTicksTo1970;
    uint64_t scanTicks = 0;
    ASSERT_EQ(EnrichUtils::ProcStartTimeToTicks(sinceBoot / tickNs, scanTicks), 0);
    EXPECT_EQ(EnrichmentCommon::MakeProcessEntityId(42, forkTicks),
              EnrichmentCommon::MakeProcessEntityId(42, scanTicks))
        << "offset " << offset;
  }
  EXPECT_NE(EnrichmentCommon::MakeProcessEntityId(42, 134000000000000000ull),
            EnrichmentCommon::MakeProcessEntityId(43, 134000000000000000ull));
}

}  // namespace
