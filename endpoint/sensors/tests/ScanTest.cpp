#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "AlreadyRunning.h"
#include "DescriptorCaches.h"
#include "Event.h"
#include "EventSources.h"
#include "EventTime.h"
#include "support/ScratchDir.h"
#include "support/SinkCapture.h"

namespace {

using PlatformProcesses::OpenDescriptor;
using PlatformProcesses::ProcessInfo;

std::vector<ProcessInfo> gListed;

StatusCode Listed(std::vector<ProcessInfo>& list) {
  list = gListed;
  return StatusCode::Success;
}

// Far above this host's pids, so that nothing under /proc answers for them.
constexpr int64_t kBase = 2000000000;

ProcessInfo Entry(int64_t pid, int64_t parent, uint64_t start, std::vector<std::string> args = {}) {
  ProcessInfo info;
  info.pid = pid;
  info.threadGroupId = static_cast<uint64_t>(pid);
  info.parentPid = parent;
  info.startTime = start;
  info.startClockTicks = start - 1699990000;
  info.arguments = std::move(args);
  info.name = "p" + std::to_string(pid - kBase);
  info.sessionId = 7;
  info.processGroupId = 8;
  info.realUid = 1;
  info.effectiveUid = 2;
  info.realGid = 3;
  info.effectiveGid = 4;
  info.realUserName = "ru";
  info.effectiveUserName = "eu";
  info.permittedCapabilities = 0x2;
  info.workingDirectory = "/work";
  return info;
}

std::vector<std::pair<int32_t, int32_t>> gCalls;

class Scan : public ::testing::Test {
 protected:
  void SetUp() override {
    AlreadyRunning::SetLister(&Listed);
    EventSources::Instance().descriptors.Clear();
    gCalls.clear();
    SetHashes(false, false, false);
  }
  void TearDown() override {
    AlreadyRunning::SetLister(nullptr);
    SetHashes(false, false, false);
    EventSources::Instance().descriptors.Clear();
  }
  static void SetHashes(bool md5, bool sha1, bool sha256) {
    EventSources& sources = EventSources::Instance();
    WriteLocked hold(sources.settingsLock);
    sources.hashMd5 = md5;
    sources.hashSha1 = sha1;
    sources.hashSha256 = sha256;
  }
  static std::vector<std::shared_ptr<ProcessEvent>> Scanned() {
    std::vector<std::shared_ptr<ProcessEvent>> out;
    for (const auto& event : SinkCapture::Events())
      out.push_back(std::dynamic_pointer_cast<ProcessEvent>(event));
    return out;
  }
  SinkCapture sink_;
};

TEST_F(Scan, OneEventPerProcessInStartOrderParentsFirst) {
  gListed = {Entry(kBase + 5, kBase + 9, 1700000001, {"sleep", "10"}),
             Entry(kBase + 9, 1, 1700000001), Entry(kBase + 3, 1, 1700000000)};
  AlreadyRunning::ReportRunningProcesses(
      [](int32_t pid, int32_t tid) { gCalls.emplace_back(pid, tid); }, true);
  const auto events = Scanned();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]->GetPid(), kBase + 3);
  EXPECT_EQ(events[1]->GetPid(), kBase + 9) << "a parent of the same second comes first";
  EXPECT_EQ(events[2]->GetPid(), kBase + 5);
  EXPECT_EQ(gCalls.size(), 3u);

  const auto& first = events[0];
  EXPECT_EQ(first->GetOpcode(), 3u);
  // The start is taken from the clock ticks after boot, as the kernel stamps a fork.
  uint64_t startTicks = 0;
  ASSERT_TRUE(EventTime::BootToTicks(10000 * EventTime::ClockTickNs(), startTicks));
  EXPECT_EQ(first->GetTimestamp(), startTicks);
  EXPECT_FALSE(first->GetUniquePid().empty());
  EXPECT_NE(first->GetUniquePid(), events[1]->GetUniquePid());
  EXPECT_FALSE(first->HasArgs()) << "no arguments, like a kernel thread";
  EXPECT_EQ(first->GetArgsCount(), 0u);  // a new process event counts 0 arguments
  EXPECT_FALSE(first->HasCommandLine());
  EXPECT_EQ(first->GetTid(), static_cast<uint32_t>(kBase + 3));
  EXPECT_EQ(first->GetParentPid(), 1u);
  EXPECT_EQ(first->GetSessionId(), 7u);
  EXPECT_EQ(first->GetSessionLeaderPid(), 7u);
  EXPECT_EQ(first->GetGroupLeaderPid(), 8u);
  EXPECT_EQ(first->GetRuid(), 1u);
  EXPECT_EQ(first->GetEuid(), 2u);
  EXPECT_EQ(first->GetRgid(), 3u);
  EXPECT_EQ(first->GetEgid(), 4u);
  EXPECT_EQ(first->GetRealUserName(), "ru");
  EXPECT_EQ(first->GetEffectiveUserName(), "eu");
  EXPECT_EQ(first->GetProcessName(), "p3");
  EXPECT_EQ(first->GetCapPermitted(), TextList{"CAP_DAC_OVERRIDE"});
  EXPECT_EQ(first->GetWorkingDirectory().Text(), "/work");
  EXPECT_TRUE(first->HasPerformanceEntry());

  EXPECT_EQ(events[2]->GetCommandLine(), "sleep 10");
  EXPECT_EQ(events[2]->GetArgsCount(), 2u);
  EXPECT_EQ(events[2]->GetArgs(), (TextList{"sleep", "10"}));
}

TEST_F(Scan, ThreadsAreTrackedButNotReportedAndOnlyFilesAreKept) {
  ProcessInfo thread = Entry(kBase + 21, 1, 1700000000);
  thread.threadGroupId = kBase + 20;
  thread.openDescriptors = {{"file", "/var/log/a.log", 3},
                            {"directory", "/etc", 4},
                            {"socket", "socket:[1]", 5},
                            {"pipe", "pipe:[2]", 6}};
  gListed = {thread};
  AlreadyRunning::ReportRunningProcesses(nullptr, false);
  EXPECT_TRUE(SinkCapture::Events().empty());
  DescriptorCaches& caches = EventSources::Instance().descriptors;
  std::shared_ptr<DescriptorCaches::DescriptorCache> cache;
  ASSERT_TRUE(caches.table.Get(static_cast<int32_t>(kBase + 20), cache));
  std::string path;
  EXPECT_TRUE(cache->Get(3, path));
  EXPECT_EQ(path, "/var/log/a.log");
  EXPECT_TRUE(cache->Get(4, path));
  EXPECT_TRUE(cache->Get(DescriptorCaches::kWorkingDirectory, path));
  EXPECT_EQ(path, "/work");
  EXPECT_FALSE(cache->Contains(5));
  EXPECT_FALSE(cache->Contains(6));

  // Cleared afterwards for the Plexon-based watchers, also with nothing listed.
  caches.SetMountNamespace(1, 99);
  gListed.clear();
  AlreadyRunning::ReportRunningProcesses(nullptr, true);
  EXPECT_EQ(caches.table.Size(), 0u);
  EXPECT_EQ(caches.mountNamespaces.Size(), 0u);
  EXPECT_EQ(caches.mountNamespaceCounter, 0u);
}

TEST_F(Scan, ExecutableHashesAsConfigured) {
  ScratchDir dir;
  const std::string exe = dir.Path() + "/exe";
  std::ofstream(exe) << "abc";
  ProcessInfo info = Entry(kBase + 30, 1, 1700000000);
  info.executablePath = exe;
  gListed = {info};
  struct Case {
    bool md5, sha1, sha256;
  } cases[] = {{false, false, false}, {false, false, true}, {true, true, false}};
  for (const Case& c : cases) {
    SinkCapture::Clear();
    SetHashes(c.md5, c.sha1, c.sha256);
    AlreadyRunning::ReportRunningProcesses(nullptr, true);
    const auto events = Scanned();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->GetProcessPath().Text(), exe);
    EXPECT_EQ(events[0]->HasMd5(), c.md5);
    EXPECT_EQ(events[0]->HasSha1(), c.sha1);
    EXPECT_EQ(events[0]->HasSha256(), c.sha256);
    if (c.sha256) {
      EXPECT_EQ(events[0]->GetSha256(),
                "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    }
    if (c.md5) {
      EXPECT_EQ(events[0]->GetMd5(), "900150983cd24fb0d6963f7d28e17f72");
    }
  }
}

TEST(PreferMatchingPathTest, ChoosesThePathNamingTheLinksFile) {
  ScratchDir dir;
  const std::string a = dir.Path() + "/a", b = dir.Path() + "/b", link = dir.Path() + "/link";
  std::ofstream(a) << "a";
  std::ofstream(b) << "b";
  ASSERT_EQ(symlink(a.c_str(), link.c_str()), 0);
  struct Case {
    std::string link, candidate, tracked, chosen;
  } cases[] = {
      {link, a, a, a},                        // the same text
      {dir.Path() + "/none", a, b, b},         // the link cannot be read
      {link, b, a, a},                        // tracked names the link's file
      {link, a, b, a},                        // only the candidate does
      {link, b, dir.Path() + "/gone", dir.Path() + "/gone"},  // neither does
  };
  for (const Case& c : cases)
    EXPECT_EQ(PreferMatchingPath(c.link, c.candidate, c.tracked), c.chosen) << c.candidate;
}

}  // namespace
