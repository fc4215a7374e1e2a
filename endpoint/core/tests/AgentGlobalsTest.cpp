#include "AgentGlobals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <string>
#include <thread>

#include "CacheRegistry.h"
#include "CapabilityNames.h"
#include "RunningStats.h"
#include "SnapshotDate.h"

namespace {

TEST(LockedStringTest, ReaderSeesOldOrNewTextNeverAMixture) {
  LockedString text;
  const std::string a(4096, 'a');
  const std::string b(8192, 'b');
  text.Set(a);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) text.Set(i % 2 ? a : b);
    stop = true;
  });
  int mixed = 0;
  while (!stop) {
    const std::string seen = text.Get();
    if (seen != a && seen != b) ++mixed;
  }
  writer.join();
  EXPECT_EQ(mixed, 0);
}

TEST(LockedStringTest, SetFromItsOwnCopyKeepsTheText) {
  LockedString text;
  text.Set(std::string("host-1"));
  text.Set(text.Get());
  EXPECT_EQ(text.Get(), "host-1");
  LockedStringList list;
  EXPECT_TRUE(list.Get().empty());
  list.Set({"10.0.0.1", "fe80::1"});
  EXPECT_EQ(list.Get(), (std::vector<std::string>{"10.0.0.1", "fe80::1"}));
}

TEST(AgentGlobalsTest, HostIsolationStartsAsNotInEffectAskingForIsolation) {
  const HostIsolationFlags flags = AgentGlobals::Instance().HostIsolation.Get();
  EXPECT_FALSE(flags.configurationInEffect);
  EXPECT_TRUE(flags.configurationIsolates);
  EXPECT_FALSE(flags.isolated);
}

TEST(AppliedPolicyStateTest, EmptyUntilSetAndAgentRevisionAloneCanChange) {
  const AppliedPolicyState before = AppliedPolicyState::Get();
  EXPECT_EQ(before.policyId, "");
  EXPECT_EQ(before.agentRevision, "");
  EXPECT_EQ(before.cloud, 0);
  EXPECT_EQ(before.billable, 0);

  AppliedPolicyState state;
  state.policyId = "p-1";
  state.policyName = "Default";
  state.responseStatus = "success";
  state.integrationRevision = "3";
  state.agentRevision = "7";
  state.clusterName = "c";
  state.clusterUuid = "cu";
  state.licenseUuid = "lu";
  state.cloud = 1;
  state.billable = 1;
  AppliedPolicyState::Set(state);

  // The agent connection's update of the revision alone.
  AppliedPolicyState copy = AppliedPolicyState::Get();
  copy.agentRevision = "8";
  AppliedPolicyState::Set(copy);

  const AppliedPolicyState after = AppliedPolicyState::Get();
  EXPECT_EQ(after.agentRevision, "8");
  EXPECT_EQ(after.policyId, "p-1");
  EXPECT_EQ(after.policyName, "Default");
  EXPECT_EQ(after.responseStatus, "success");
  EXPECT_EQ(after.integrationRevision, "3");
  EXPECT_EQ(after.clusterName, "c");
  EXPECT_EQ(after.clusterUuid, "cu");
  EXPECT_EQ(after.licenseUuid, "lu");
  EXPECT_EQ(after.cloud, 1);
  EXPECT_EQ(after.billable, 1);
  AppliedPolicyState::Set(AppliedPolicyState());
}

TEST(AppliedArtifactsStateTest, CopiesComeFromOneApplication) {
  AppliedArtifactsState::SetUser("u1", {{"user-rules", "aa"}});
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      const std::string n = std::to_string(i);
      AppliedArtifactsState::SetGlobal(n, {{"rules", n}, {"model", n}});
    }
    stop = true;
  });
  int torn = 0;
  while (!stop) {
    std::string version;
    AppliedArtifactsState::Digests digests{{"left", "over"}};
    AppliedArtifactsState::GetGlobal(version, digests);
    if (version.empty()) continue;
    if (digests.size() != 2 || digests["rules"] != version || digests["model"] != version) ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0);

  std::string version;
  AppliedArtifactsState::Digests digests;
  AppliedArtifactsState::GetUser(version, digests);
  EXPECT_EQ(version, "u1");
  EXPECT_EQ(digests, (AppliedArtifactsState::Digests{{"user-rules", "aa"}}));
}

TEST(DataStreamsTest, LookUpByKind) {
  // Without a table nothing is written.
  std::string type = "t", dataset = "d", ns = "n";
  DataStreams::Get(15, type, dataset, ns);
  EXPECT_EQ(type + dataset + ns, "tdn");

  DataStreams::Publish(DataStreams::MakeDefaultTable("prod"));
  struct Case {
    int32_t kind;
    const char* type;
    const char* dataset;
    const char* ns;
  };
  const Case cases[] = {
      {1, "logs", "endpoint.alerts", "prod"},
      {2, "logs", "endpoint.events.file", "prod"},
      {5, "logs", "endpoint.events.process", "prod"},
      {11, "metrics", "endpoint.policy", "prod"},
      {13, ".logs", "endpoint.diagnostic.collection", "prod"},
      {15, ".logs", "endpoint.heartbeat", "prod"},
      // Kinds the table lacks leave the outputs as they were.
      {3, "", "", ""},
      {0, "", "", ""},
      {16, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::string t, d, n;
    DataStreams::Get(c.kind, t, d, n);
    EXPECT_EQ(t, c.type);
    EXPECT_EQ(d, c.dataset);
    EXPECT_EQ(n, c.ns);
  }

  DataStreams::Publish(DataStreams::MakeDefaultTable(""));
  DataStreams::Get(12, type, dataset, ns);
  EXPECT_EQ(ns, "default");
  DataStreams::Publish(nullptr);
}

TEST(DataStreamsTest, ReaderKeepsTheTableItCopiedWhileANewOneIsPublished) {
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    for (int i = 0; i < 500; ++i) DataStreams::Publish(DataStreams::MakeDefaultTable(i % 2 ? "a" : "b"));
    stop = true;
  });
  int bad = 0;
  while (!stop) {
    std::string t, d, n;
    DataStreams::Get(10, t, d, n);
    if (!n.empty() && (t != "metrics" || d != "endpoint.metadata" || (n != "a" && n != "b"))) ++bad;
  }
  publisher.join();
  EXPECT_EQ(bad, 0);
  DataStreams::Publish(nullptr);
}

TEST(CacheRegistryTest, RegisterOnceUnregisterAnything) {
  int cacheA = 0, cacheB = 0;
  CacheRegistry::Register(nullptr);
  EXPECT_FALSE(CacheRegistry::IsRegistered(nullptr));
  CacheRegistry::Register(&cacheA);
  CacheRegistry::Register(&cacheA);
  EXPECT_TRUE(CacheRegistry::IsRegistered(&cacheA));
  CacheRegistry::Unregister(&cacheB);
  CacheRegistry::Unregister(nullptr);
  EXPECT_TRUE(CacheRegistry::IsRegistered(&cacheA));
  // One entry: a single removal takes it away.
  CacheRegistry::Unregister(&cacheA);
  EXPECT_FALSE(CacheRegistry::IsRegistered(&cacheA));
}

TEST(RunningStatsTest, WelfordOverKnownSamples) {
  RunningStats stats;
  RunningStats::Snapshot snapshot;
  stats.GetSnapshot(snapshot);
  EXPECT_EQ(snapshot.count, 0u);
  EXPECT_EQ(snapshot.variance, 0);

  stats.AddSample(3);
  stats.GetSnapshot(snapshot);
  EXPECT_EQ(snapshot.count, 1u);
  EXPECT_EQ(snapshot.mean, 3);
  EXPECT_EQ(snapshot.variance, 0);
  EXPECT_EQ(snapshot.standardDeviation, 0);

  RunningStats eight;
  for (double x : {2.0, 4.0, 4.0, 4.0, 5.0, 5.0, 7.0, 9.0}) eight.AddSample(x);
  eight.GetSnapshot(snapshot);
  EXPECT_EQ(snapshot.count, 8u);
  EXPECT_DOUBLE_EQ(snapshot.mean, 5);
  EXPECT_EQ(snapshot.minimum, 2);
  EXPECT_EQ(snapshot.maximum, 9);
  EXPECT_EQ(snapshot.last, 9);
  EXPECT_DOUBLE_EQ(snapshot.m2, 32);
  EXPECT_DOUBLE_EQ(snapshot.variance, 32.0 / 7);
  EXPECT_DOUBLE_EQ(snapshot.standardDeviation, std::sqrt(32.0 / 7));

  RunningStats same;
  for (int i = 0; i < 3; ++i) same.AddSample(1.5);
  same.GetSnapshot(snapshot);
  EXPECT_EQ(snapshot.variance, 0);
  EXPECT_EQ(snapshot.standardDeviation, 0);
}

TEST(CapabilityNamesTest, TableAndMask) {
  EXPECT_STREQ(CapabilityNames::kNames[0], "CAP_CHOWN");
  EXPECT_STREQ(CapabilityNames::kNames[21], "CAP_SYS_ADMIN");
  EXPECT_STREQ(CapabilityNames::kNames[39], "CAP_BPF");
  EXPECT_STREQ(CapabilityNames::kNames[40], "CAP_CHECKPOINT_RESTORE");
  for (int i = 41; i < 64; ++i) EXPECT_EQ(CapabilityNames::kNames[i], std::to_string(i));

  std::vector<std::string> names{"stale"};
  CapabilityNames::FromMask((1ull << 0) | (1ull << 21), names);
  EXPECT_EQ(names, (std::vector<std::string>{"CAP_CHOWN", "CAP_SYS_ADMIN"}));
  CapabilityNames::FromMask(1ull << 63, names);
  EXPECT_EQ(names, (std::vector<std::string>{"63"}));
  CapabilityNames::FromMask(0, names);
  EXPECT_TRUE(names.empty());
}

}  // namespace

namespace {

TEST(SnapshotDateTest, OnlyTextsStartingWithARealDateAreTaken) {
  AgentGlobals& globals = AgentGlobals::Instance();
  const char* refused[] = {"", "2024-1-05", "2024/01/05", "24-01-05", "2024-02-30", "2024-13-01",
                           "2024-00-10", "latest"};
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Cache::IsValidDate(text), StatusCode::InvalidInput);
    EXPECT_FALSE(globals.SnapshotDateKnown.Get());
    EXPECT_EQ(globals.TargetSnapshot.Get(), "");
  }
  ASSERT_EQ(Cache::IsValidDate("2024-02-29-rc1"), 0);
  EXPECT_TRUE(globals.SnapshotDateKnown.Get());
  EXPECT_EQ(globals.TargetSnapshot.Get(), "2024-02-29-rc1");
  const time_t stored = static_cast<time_t>(globals.SnapshotDate.Get());
  std::tm local{};
  ASSERT_NE(localtime_r(&stored, &local), nullptr);
  EXPECT_EQ(local.tm_year, 124);
  EXPECT_EQ(local.tm_mon, 1);
  EXPECT_EQ(local.tm_mday, 29);
  EXPECT_EQ(local.tm_hour, 0);
}

}  // namespace
