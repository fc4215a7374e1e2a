#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "CaptureSettings.h"
#include "EnrichFixture.h"
#include "EnrichUtils.h"
#include "EventOptions.h"
#include "FileObject.h"
#include "FileObjectInMemoryCache.h"
#include "NestedEvents.h"
#include "PerfProcessEnrich.h"

namespace {

using Details = EnrichTest;

TEST_F(Details, KubernetesCgroupPaths) {
  const std::string id(64, 'a');
  const struct {
    const char* name;
    std::string path;
    int32_t status;
    std::string pod, container;
  } cases[] = {
      {"cgroupfs layout", "/kubepods/besteffort/pod1a2b3c4d-0000-1111-2222-333344445555/" + id, 0,
       "1a2b3c4d-0000-1111-2222-333344445555", id},
      {"systemd layout",
       "/kubepods.slice/kubepods-burstable.slice/"
       "kubepods-burstable-pod1a2b3c4d_0000_1111_2222_333344445555.slice/cri-containerd-" +
           id + ".scope",
       0, "1a2b3c4d-0000-1111-2222-333344445555", id},
      {"32 hex digits", "/kubepods/pod0123456789abcdef0123456789abcdef/" + id, 0,
       "01234567-89ab-cdef-0123-456789abcdef", id},
      {"no pod", "/system.slice/cron.service", -18, "old", "old"},
      {"empty path", "", 0, "old", "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessEvent entry(false);
    entry.CgroupPath = c.path;
    entry.PodUid = "old";
    entry.Event::ContainerId = "old";
    EXPECT_EQ(EnrichUtils::DecodeKubernetesCgroup(&entry), c.status);
    EXPECT_EQ(entry.PodUid, c.pod);
    EXPECT_EQ(entry.Event::ContainerId, c.container);
  }
}

TEST_F(Details, CgroupLinesTriedFromProcfs) {
  const std::string pod = "/kubepods/pod11112222-3333-4444-5555-666677778888/" + std::string(64, 'c');
  const struct {
    const char* name;
    std::string content;
    int32_t status;
    std::string podUid;
  } cases[] = {
      {"cpu line never tried", "4:cpu,cpuacct:" + pod + "\n0::/init.scope\n", -7, ""},
      {"pids line", "4:cpu,cpuacct:/x\n3:pids:" + pod + "\n", 0, "11112222-3333-4444-5555-666677778888"},
      {"unified line", "0::" + pod + "\n", 0, "11112222-3333-4444-5555-666677778888"},
      {"no lines", "", -7, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteProcFile(40, "cgroup", c.content);
    ProcessEvent entry(false);
    entry.SetPid(40);
    EXPECT_EQ(EnrichUtils::EnrichContainerFromProcfs(&entry), c.status);
    EXPECT_EQ(entry.PodUid, c.podUid);
  }
  ProcessEvent missing(false);
  missing.SetPid(41);
  EXPECT_NE(EnrichUtils::EnrichContainerFromProcfs(&missing), 0);
  EXPECT_EQ(EnrichUtils::EnrichContainerFromProcfs(nullptr), -5);
}

TEST_F(Details, LxcContainerName) {
  const struct {
    std::string path;
    std::optional<std::string> name;
  } cases[] = {
      {"/lxc.payload.web01/system.slice", "web01"},
      {"/lxc.monitor.web01", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    ProcessEvent entry(false);
    entry.CgroupPath = c.path;
    EnrichUtils::EnrichLxcContainer(&entry);
    EXPECT_EQ(entry.HasContainerName(), c.name.has_value()) << c.path;
    if (c.name) {
      EXPECT_EQ(entry.GetContainerName(), *c.name);
      EXPECT_EQ(entry.GetContainerId(), *c.name);
    }
  }
}

TEST_F(Details, SeventeenExecsKeepTheFirstAndTheLatestImages) {
  ASSERT_EQ(Run(Fork(50, 1)), 0);
  for (int i = 0; i < 18; ++i) ASSERT_EQ(Run(Exec(50, "/bin/p" + std::to_string(i), {"p"})), 0);
  // 18 execs: the fork's image had neither path nor arguments, so 17 images precede the last.
  const auto previous = Live(50)->GetPrevious();
  ASSERT_EQ(previous.size(), 16u);
  EXPECT_EQ(previous.front().GetPath().Text(), "/bin/p0");
  EXPECT_EQ(previous[1].GetPath().Text(), "/bin/p2");
  EXPECT_EQ(previous.back().GetPath().Text(), "/bin/p16");
  EXPECT_EQ(Live(50)->GetProcessPath().Text(), "/bin/p17");

  ProcessEvent bare(false);
  EnrichUtils::RecordPreviousImage(&bare);
  EXPECT_FALSE(bare.HasPrevious()) << "no path and no arguments: no image";
}

TEST_F(Details, ProcStat) {
  uint64_t procStart = 0;
  ASSERT_EQ(EnrichUtils::ProcStartTimeToTicks(12345, procStart), 0);
  const struct {
    const char* name;
    uint32_t tty;
    bool eventSaysEnough;
    std::optional<uint64_t> knownStart;
    std::optional<uint32_t> major, minor;
    bool interactive;
    uint64_t start;
    std::optional<uint32_t> groupLeader;
  } cases[] = {
      {"no terminal", 0, false, std::nullopt, std::nullopt, std::nullopt, false, procStart, 77},
      {"pseudo-terminal 136:5", (136u << 8) | 5, false, std::nullopt, 136, 5, true, procStart, 77},
      {"a known start is kept", 0, false, 42, std::nullopt, std::nullopt, false, 42, 77},
      {"the event says enough", (136u << 8) | 5, true, 42, std::nullopt, std::nullopt, false, 42,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteStat(60, "bash", 1, 77, 60, c.tty, 12345);
    ProcessEvent entry(false), event(false);
    event.SetPid(60);
    if (c.eventSaysEnough) {
      event.SetInteractive(false);
      event.SetGroupLeaderPid(60);
    }
    if (c.knownStart) entry.SetStartTime(*c.knownStart);
    EnrichUtils::EnrichFromProcStat(&entry, &event);
    EXPECT_EQ(entry.HasTtyCharDeviceMajor(), c.major.has_value());
    if (c.major) {
      EXPECT_EQ(entry.GetTtyCharDeviceMajor(), *c.major);
      EXPECT_EQ(entry.GetTtyCharDeviceMinor(), *c.minor);
    }
    EXPECT_EQ(entry.HasInteractive() && entry.GetInteractive(), c.interactive);
    EXPECT_EQ(entry.GetStartTime(), c.start);
    EXPECT_EQ(entry.HasGroupLeaderPid(), c.groupLeader.has_value());
  }
}

TEST_F(Details, SupplementalGroupsFromTheUserCache) {
  const struct {
    const char* name;
    std::optional<uint32_t> uid;
    std::optional<std::vector<std::string>> groups;
  } cases[] = {
      {"member of two groups, ascending ids", 1000, std::vector<std::string>{"wheel", "staff"}},
      {"member of none", 1001, std::vector<std::string>{}},
      {"unknown user", 4242, std::nullopt},
      {"no user id", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessEvent entry(false), event(false);
    event.SetPid(61);
    if (c.uid) entry.SetProcessEffectiveUserId(*c.uid);
    EnrichUtils::EnrichFromProcStat(&entry, &event);
    ASSERT_EQ(entry.HasSupplementalGroups(), c.groups.has_value());
    if (!c.groups) continue;
    std::vector<std::string> names;
    for (const auto& group : entry.GetSupplementalGroups()) names.push_back(group.GetName());
    EXPECT_EQ(names, *c.groups);
  }
}

TEST_F(Details, EnvironmentOnlyWithACaptureList) {
  WriteProcFile(70, "environ", std::string("PATH=/bin\0TOKEN=x\0LANG=C\0", 25));
  ProcessEvent event(false);
  event.SetPid(70);
  ProcessEvent without(false);
  EnrichUtils::CaptureEnvironment(&without, &event);
  EXPECT_FALSE(without.HasEnvironmentVariables());

  CaptureSettings::SetEnvironmentNames({"LANG", "PATH"});
  ProcessEvent with(false);
  EnrichUtils::CaptureEnvironment(&with, &event);
  ASSERT_TRUE(with.HasEnvironmentVariables());
  const TextList captured = with.GetEnvironmentVariables();
  EXPECT_EQ(captured.size(), 2u);
  for (const auto& entry : captured) EXPECT_EQ(entry.find("TOKEN"), std::string::npos);

  // eBPF-mode events bring their environment along: no read.
  ASSERT_EQ(Run(Fork(70, 1)), 0);
  EXPECT_TRUE(Live(70)->HasEnvironmentVariables());
  auto ebpf = Fork(71, 1);
  ebpf->CaptureSource = 2;
  WriteProcFile(71, "environ", std::string("LANG=C\0", 7));
  ASSERT_EQ(Run(ebpf), 0);
  EXPECT_FALSE(Live(71)->HasEnvironmentVariables());
}

TEST_F(Details, ExecutableHashesOfSwitchedOnKinds) {
  const std::string path = root_->Put("bin-tool", "abc");
  EventOptions::Global().HashSha256.Set(true);
  ASSERT_EQ(Run(Fork(80, 1)), 0);
  auto exec = Exec(80, path, {"tool"});
  ASSERT_EQ(Run(exec), 0);
  EXPECT_EQ(exec->GetSha256(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(exec->HasMd5());
  EXPECT_EQ(exec->GetProcessName(), "bin-tool");

  EventOptions::Global().HashSha256.Set(false);
  auto again = Exec(80, path, {"tool"});
  ASSERT_EQ(Run(again), 0);
  EXPECT_FALSE(again->HasSha256()) << "digests of the previous image are cleared";
}

// Each digest bit of the option byte asks for its own digest; the bits beyond them ask for none.
TEST(FileObjects, TheOptionByteChoosesTheDigests) {
  ScratchDir dir;
  const std::string path = dir.Put("f", "abc");
  const struct {
    uint8_t options;
    bool md5, sha1, sha256;
  } cases[] = {
      {FileHashOptions::Md5, true, false, false},
      {FileHashOptions::Sha1, false, true, false},
      {FileHashOptions::Sha256, false, false, true},
      {FileHashOptions::Choose(true, false, true), true, false, true},
      {FileHashOptions::Option16 | FileHashOptions::Option64 | FileHashOptions::Option128, false,
       false, false},
      {FileHashOptions::Sha1 | FileHashOptions::Option128, false, true, false},
  };
  for (const auto& c : cases) {
    FileObject object(path);
    FileInfo info;
    ASSERT_EQ(object.GetInfoWithHashes(c.options, info), 0);
    EXPECT_EQ(info.size, 3u);
    const FileHashes hashes = info.hashes.value_or(FileHashes{});
    EXPECT_EQ(hashes.md5, c.md5 ? "900150983cd24fb0d6963f7d28e17f72" : "") << int(c.options);
    EXPECT_EQ(hashes.sha1, c.sha1 ? "a9993e364706816aba3e25717850c26c9cd0d89d" : "")
        << int(c.options);
    EXPECT_EQ(hashes.sha256,
              c.sha256 ? "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" : "")
        << int(c.options);
    EXPECT_EQ(object.HashRuns(), c.md5 || c.sha1 || c.sha256 ? 1u : 0u) << int(c.options);
  }
}

TEST(FileObjects, DigestsRedoneWhenTheFileChanges) {
  ScratchDir dir;
  const std::string path = dir.Put("f", "abc");
  FileObjectInMemoryCache cache(4);
  std::shared_ptr<FileObject> object, same;
  EXPECT_EQ(cache.Get(dir / "missing", object), -14);
  ASSERT_EQ(cache.Get(path, object), 0);
  ASSERT_EQ(cache.Get(path, same), 0);
  EXPECT_EQ(object, same);
  FileInfo info;
  ASSERT_EQ(object->GetInfoWithHashes(FileHashOptions::Md5, info), 0);
  ASSERT_TRUE(info.hashes.has_value());
  EXPECT_EQ(info.hashes->md5, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_TRUE(info.hashes->sha256.empty());
  ASSERT_EQ(object->GetInfoWithHashes(FileHashOptions::Md5, info), 0);
  EXPECT_EQ(object->HashRuns(), 1u);
  dir.Put("f", "abcd");
  ASSERT_EQ(object->GetInfoWithHashes(FileHashOptions::Md5, info), 0);
  EXPECT_EQ(info.hashes->md5, "e2fc714c4727ee9395f324cd2e7f331f");
  EXPECT_EQ(object->HashRuns(), 2u);
  EXPECT_EQ(info.size, 4u);
}

}  // namespace
