#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "PerfGroupManager.h"
#include "PerfProbeTables.h"
#include "support/FakeTraceFs.h"

namespace {

std::shared_ptr<Event> NoEventHandler(const RawRecord&, uint32_t) { return nullptr; }

// The agent's tables with a handler on every row, so that set-up's choices show as cleared ones.
ProbeSet EveryRowHandled() {
  ProbeSet set;
  set.leader = PerfProbeTables::Leader();
  set.process = PerfProbeTables::Process();
  set.file = PerfProbeTables::File();
  set.descriptor = PerfProbeTables::Descriptor();
  set.network = PerfProbeTables::Network();
  for (ProbeTable* table : {&set.leader, &set.process, &set.file, &set.descriptor, &set.network}) {
    for (auto& row : *table) row.handler = NoEventHandler;
  }
  return set;
}

std::unique_ptr<PerfGroupManager> FakeManager(FakeTraceFs& fs) {
  return std::make_unique<PerfGroupManager>(EveryRowHandled(), fs.System(), PerfApi::Host());
}

std::vector<std::string> HandledNames(const ProbeTable& table) {
  std::vector<std::string> names;
  for (const auto& row : table) {
    if (row.handler != nullptr) names.push_back(row.name);
  }
  return names;
}

TEST(PerfSetupTest, ChoosesOneSequenceProbeAndOneBindHash) {
  const struct {
    const char* functions;
    std::vector<std::string> kept;
    size_t count;
  } cases[] = {
      {"secure_tcp_seq\ninet_bind_hash\n", {"SECURE_TCP_SEQ", "INET_BIND_HASH"}, 27},
      {"secure_tcp_seq_and_ts_off\ninet_bind2_bucket_create\ntcp_sendpage [tls]\n",
       {"SECURE_TCP_SEQ_AND_TS_OFF", "INET_BIND_HASH_WITH_TB2"}, 28},
      {"secure_tcp_sequence_number\ntcp_sendpage.cold\n",
       {"SECURE_TCP_SEQUENCE_NUMBER", "INET_BIND_HASH"}, 28},
      {"secure_tcp_seq\nsecure_tcp_seq_and_ts_off\ntcp_sendpages\n",
       {"SECURE_TCP_SEQ_AND_TS_OFF", "INET_BIND_HASH"}, 27},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.functions);
    FakeTraceFs fs;
    fs.Dir().Put("tracing/available_filter_functions", c.functions);
    auto manager = FakeManager(fs);
    ASSERT_EQ(manager->Setup(), StatusCode::Success);
    std::vector<std::string> kept;
    for (const auto& name : HandledNames(manager->Probes().network)) {
      if (name.rfind("SECURE_TCP", 0) == 0 || name.rfind("INET_BIND_HASH", 0) == 0) kept.push_back(name);
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(manager->NetworkTableCount(), c.count);
    // Only the probes the manager made: one sequence probe, one bind hash.
    size_t sequenceProbes = 0;
    for (const auto& probe : manager->NetworkWatcher()->Probes()) {
      sequenceProbes += probe->Definition().find("secure_tcp_seq") != std::string::npos;
    }
    EXPECT_EQ(sequenceProbes, 1u);
    EXPECT_EQ(manager->NetworkWatcher()->Probes().size(), c.count - 3);
  }
}

TEST(PerfSetupTest, KernelFactsFromKallsymsAndRelease) {
  const struct {
    const char* extraSymbols;
    int32_t credUid;
    const char* release;
    bool oldCaps;
    bool legacy;
  } cases[] = {
      {"ffffffff82000000 D __cap_empty_set\n", 4, "4.19.0-26-amd64", true, false},
      {"ffffffff82000000 r __cap_empty_set\n", -1, "4.19.0-26-amd64", true, true},
      {"ffffffff82000000 T __cap_empty_set\n", -1, "4.19.0-25-amd64", false, false},
      {"", -1, "4.14.334-1", false, true},
      {"", -1, "4.14.333-1", false, false},
      {"", -1, "4.14.400", false, false},
      {"", -1, "5.10.0-30-amd64", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    FakeTraceFs fs;
    fs.Dir().Put("kallsyms", ReadWhole(fs.Dir() / "kallsyms") + c.extraSymbols);
    fs.credUid = c.credUid;
    fs.release = c.release;
    auto manager = FakeManager(fs);
    ASSERT_EQ(manager->Setup(), StatusCode::Success);
    EXPECT_EQ(manager->Facts().oldCapabilitySet, c.oldCaps);
    EXPECT_EQ(manager->Facts().legacyCredLayout, c.legacy);
    EXPECT_EQ(manager->Facts().credUidOffset, c.credUid);
    EXPECT_EQ(manager->Facts().inetReleaseAddress, 0xffffffffa1b2c3d4ull);
  }
}

TEST(PerfSetupTest, ExecveatAndOpenat2ShapeTheTables) {
  for (const bool execveat : {true, false}) {
    for (const bool openat2 : {true, false}) {
      SCOPED_TRACE(std::to_string(execveat) + std::to_string(openat2));
      FakeTraceFs fs;
      fs.execveat = execveat;
      if (openat2) {
        fs.Dir().Put("tracing/available_filter_functions", "secure_tcp_seq\ndo_sys_openat2\n");
      }
      auto manager = FakeManager(fs);
      ASSERT_EQ(manager->Setup(), StatusCode::Success);
      EXPECT_EQ(manager->ProcessTableCount(), execveat ? 16u : 14u);
      bool hasExecveat = false;
      for (const auto& probe : manager->ProcessWatcher()->Probes()) {
        hasExecveat |= probe->Definition().find("execveat") != std::string::npos;
      }
      EXPECT_EQ(hasExecveat, execveat);
      const auto& first = manager->DescriptorWatcher()->Probes()[0]->Definition();
      EXPECT_EQ(first.find("do_sys_openat2") != std::string::npos, openat2) << first;
      // The table's only execveat-less sys_ probe in the fixture: __x64_ chosen from kallsyms.
      EXPECT_NE(manager->FileWatcher()->Probes()[7]->Definition().find("__x64_sys_unlinkat"),
                std::string::npos);
    }
  }
}

TEST(PerfSetupTest, SetupFailures) {
  const struct {
    const char* what;
    std::function<void(FakeTraceFs&)> arrange;
    int32_t status;
  } cases[] = {
      {"no kallsyms", [](FakeTraceFs& fs) { std::filesystem::remove(fs.Dir() / "kallsyms"); },
       StatusCode::ExternalFailure},
      {"no filter functions",
       [](FakeTraceFs& fs) { std::filesystem::remove(fs.Root() + "/available_filter_functions"); },
       StatusCode::ExternalFailure},
      {"no sequence function",
       [](FakeTraceFs& fs) { fs.Dir().Put("tracing/available_filter_functions", "tcp_sendpage\n"); },
       StatusCode::ExternalFailure},
      {"inet_release only as a longer name",
       [](FakeTraceFs& fs) { fs.Dir().Put("kallsyms", "ffffffff81000000 T inet_release_sock\n"); },
       StatusCode::ExternalFailure},
      {"inet_release hidden",
       [](FakeTraceFs& fs) { fs.Dir().Put("kallsyms", "0000000000000000 T inet_release\n"); },
       StatusCode::ExternalFailure},
      {"inet_release all ones",
       [](FakeTraceFs& fs) { fs.Dir().Put("kallsyms", "ffffffffffffffff T inet_release\n"); },
       StatusCode::ExternalFailure},
      {"release unreadable without BTF",
       [](FakeTraceFs& fs) {
         fs.credUid = -1;
         fs.release = "";
       },
       StatusCode::Success},
      {"wrong file system", [](FakeTraceFs& fs) { fs.magic = 0x9fa0; }, StatusCode::CouldNotMountAFilesystem},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTraceFs fs;
    c.arrange(fs);
    auto manager = FakeManager(fs);
    EXPECT_EQ(manager->Setup(), c.status);
    EXPECT_TRUE(fs.writes.empty());
  }
}

TEST(PerfSetupTest, KernelReleaseFailureFailsWithoutBtfOffsets) {
  FakeTraceFs fs;
  fs.credUid = -1;
  auto system = fs.System();
  system->kernelRelease = [](std::string&) { return StatusCode(StatusCode::NotFound); };
  PerfGroupManager manager(EveryRowHandled(), system, PerfApi::Host());
  EXPECT_EQ(manager.Setup(), StatusCode::ExternalFailure);
}

TEST(PerfSetupTest, TraceFsFoundMountedOrRefused) {
  {
    // The first candidate with kprobe_events wins; nothing is mounted.
    FakeTraceFs fs;
    auto system = fs.System();
    system->tracefsCandidates = {fs.Dir() / "absent", fs.Root()};
    PerfGroupManager manager(EveryRowHandled(), system, PerfApi::Host());
    ASSERT_EQ(manager.Setup(), StatusCode::Success);
    EXPECT_EQ(manager.TraceFsRoot(), fs.Root());
    EXPECT_TRUE(fs.mounts.empty());
  }
  {
    FakeTraceFs fs;
    auto system = fs.System();
    system->tracefsCandidates = {fs.Dir() / "absent"};
    fs.mountResult = -1;
    PerfGroupManager manager(EveryRowHandled(), system, PerfApi::Host());
    EXPECT_EQ(manager.Setup(), StatusCode::CouldNotMountAFilesystem);
    EXPECT_EQ(fs.mounts, std::vector<std::string>{fs.Dir() / "debug"});
    EXPECT_TRUE(fs.unmounts.empty());
    EXPECT_TRUE(fs.writes.empty());
  }
  {
    // Mounted, but the kernel has no kprobe_events there either: unmounted again.
    FakeTraceFs fs;
    auto system = fs.System();
    system->tracefsCandidates = {fs.Dir() / "absent"};
    fs.mountResult = 0;
    PerfGroupManager manager(EveryRowHandled(), system, PerfApi::Host());
    EXPECT_EQ(manager.Setup(), StatusCode::NotSupported);
    EXPECT_EQ(fs.unmounts, std::vector<std::string>{fs.Dir() / "debug"});
  }
  {
    // A debugfs the manager mounted goes when the manager goes.
    FakeTraceFs fs;
    auto system = fs.System();
    system->tracefsCandidates = {fs.Dir() / "absent"};
    system->debugfsTracing = fs.Root();
    fs.mountResult = 0;
    {
      PerfGroupManager manager(EveryRowHandled(), system, PerfApi::Host());
      ASSERT_EQ(manager.Setup(), StatusCode::Success);
      EXPECT_TRUE(manager.MountedDebugfs());
      EXPECT_TRUE(fs.unmounts.empty());
    }
    EXPECT_EQ(fs.unmounts, std::vector<std::string>{fs.Dir() / "debug"});
  }
}

TEST(PerfSetupTest, LiveBtfGivesCredOffsets) {
  if (!std::filesystem::exists("/sys/kernel/btf/vmlinux")) {
    GTEST_SKIP() << "no kernel BTF on this host";
  }
  FakeTraceFs fs;
  auto system = fs.System();
  system->credOffsets = nullptr;
  PerfGroupManager manager(EveryRowHandled(), system, PerfApi::Host());
  ASSERT_EQ(manager.Setup(), StatusCode::Success);
  // uid follows the usage counter; cap_inheritable follows the eight ids and securebits.
  EXPECT_GE(manager.Facts().credUidOffset, 4);
  EXPECT_GE(manager.Facts().credCapInheritableOffset, manager.Facts().credUidOffset + 32);
  EXPECT_FALSE(manager.Facts().legacyCredLayout);
}

}  // namespace
