#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CloudTestPeer.h"
#include "support/LogCapture.h"
#include "ReputationLookups.h"

namespace {

Value::Map CloudAlertFrom(const std::string& json) {
  Value::Map alert;
  EXPECT_EQ(alert.ParseJson(json, false), StatusCode::Success) << json;
  return alert;
}

const char* const kCloudAlert =
    R"({"process":{"name":"evil","executable":"/tmp/evil"},"file":{"path":"/tmp/evil"},)"
    R"("rule":{"id":"r1"}})";

struct RequestFor {
  int32_t source;
  std::string ruleId;
  bool diagnostic;
};

void FillCloudRequest(CloudServices& cloud, ReputationRequest& request, const RequestFor& what,
                      const char* json = kCloudAlert) {
  cloud.BuildRequest(request, what.source, what.ruleId, CloudAlertFrom(json), what.diagnostic);
}

TEST(CloudServicesConfigure, ReputationUrlGivesBaseAndLookupPath) {
  CloudTestPeer peer;
  const std::string fallback = peer.server->Url();
  struct Case {
    std::string url;
    std::string base;
    std::string path;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"https://rep.example:8443/api/", "https://rep.example:8443", "/api/", false},
      {"https://rep.example/v1/alerts-lookup/rules/", "https://rep.example", "/v1/alerts-lookup/",
       false},
      {"https://rep.example/v1/alerts-lookup/", "https://rep.example", "/v1/alerts-lookup/",
       false},
      {"https://rep.example/x/rules/y/rules/", "https://rep.example", "/x/rules/y/", false},
      {"https://rep.example/rules", "https://rep.example", "/rules", false},
      {"https://rep.example", fallback, "/v1/alerts-lookup/", false},
      {"https://", fallback, "/v1/alerts-lookup/", false},
      {"rep.example/api/", fallback, "/v1/alerts-lookup/", true},
      {"", fallback, "/v1/alerts-lookup/", false},
  };
  for (const Case& c : cases) {
    CloudServices cloud(peer.Environment());
    PolicyCloudServices settings = CloudSettingsFor(peer);
    settings.reputationUrl = "https://other.example/first/";
    cloud.Configure(&settings);
    settings.reputationUrl = c.url;
    LogCapture log({LogError});
    EXPECT_EQ(cloud.Configure(&settings), StatusCode::Success);
    EXPECT_EQ(cloud.BaseUrl(), c.base) << c.url;
    EXPECT_EQ(cloud.LookupPath(), c.path) << c.url;
    EXPECT_EQ(log.Count("Invalid cloud reputation url: " + c.url), c.logged ? 1u : 0u) << c.url;
  }
}

TEST(CloudServicesConfigure, HeadersFollowEachPolicyAndAuthLeavesWhenEmpty) {
  CloudTestPeer peer;
  CloudServices cloud(peer.Environment());
  PolicyCloudServices settings = CloudSettingsFor(peer);
  settings.reputationAuth = "secret-token";
  cloud.Configure(&settings);
  HttpClient::HeaderMap expected = {{"Norvane-License-UUID", "lic-1"},
                                    {"Norvane-Cluster-UUID", "cluster-1"},
                                    {"Norvane-Cluster-Name", "prod"},
                                    {"Auth", "secret-token"}};
  EXPECT_EQ(cloud.Headers(), expected);

  settings.reputationAuth.clear();
  settings.clusterName.clear();
  cloud.Configure(&settings);
  expected.erase("Auth");
  expected["Norvane-Cluster-Name"] = "";
  EXPECT_EQ(cloud.Headers(), expected);

  // Without a section the previous configuration stays.
  EXPECT_EQ(cloud.Configure(nullptr), StatusCode::Success);
  EXPECT_EQ(cloud.Headers(), expected);
}

TEST(CloudServicesConfigure, CachesSurviveUnchangedCapacitiesOnly) {
  CloudTestPeer peer;
  CloudServices cloud(peer.Environment());
  EXPECT_EQ(cloud.CacheSet(), nullptr);
  PolicyCloudServices settings = CloudSettingsFor(peer);
  cloud.Configure(&settings);
  const auto first = cloud.CacheSet();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->ProductionCapacity(), 1204u);
  EXPECT_EQ(first->DiagnosticCapacity(), 1024u);
  settings.licenseUuid = "lic-2";
  cloud.Configure(&settings);
  EXPECT_EQ(cloud.CacheSet(), first);
  settings.diagnosticCacheSize = 10;
  cloud.Configure(&settings);
  EXPECT_NE(cloud.CacheSet(), first);
  const auto second = cloud.CacheSet();
  settings.productionCacheSize = 20;
  cloud.Configure(&settings);
  EXPECT_NE(cloud.CacheSet(), second);
  EXPECT_EQ(cloud.CacheSet()->ProductionCapacity(), 20u);
}

TEST(ReputationCacheKey, BuildKeySortsPairsAndJoinsWithNul) {
  using Pairs = ReputationCacheSet::Pairs;
  struct Case {
    Pairs pairs;
    std::string key;
  };
  const auto joined = [](std::initializer_list<const char*> parts) {
    std::string key;
    for (const char* part : parts) key += std::string(part) + '\0';
    key.pop_back();
    return key;
  };
  const std::vector<Case> cases = {
      {{{"SRC", "rules"}, {"KEY", "r1"}}, joined({"KEY", "r1", "SRC", "rules"})},
      {{{"SRC", "behavior"}}, joined({"SRC", "behavior"})},
      {{{"b", "2"}, {"a.b", "1"}, {"a", "0"}, {"SRC", "x"}},
       joined({"SRC", "x", "a", "0", "a.b", "1", "b", "2"})},
      {{{"f", ""}, {"SRC", ""}}, joined({"SRC", "", "f", ""})},
  };
  for (const Case& c : cases) EXPECT_EQ(ReputationCacheSet::BuildKey(c.pairs), c.key);
}

TEST(ReputationCacheKey, RuleAlertPairsCarryTheRuleAndSource) {
  CloudTestPeer peer;
  CloudServices cloud(peer.Environment());
  ReputationRequest request;
  FillCloudRequest(cloud, request, {AlertSourceRules, "r1", false});
  ReputationCacheSet::Pairs pairs;
  ASSERT_EQ(ReputationCacheSet::BuildPairs(request, {}, pairs), StatusCode::Success);
  EXPECT_EQ(ReputationCacheSet::BuildKey(pairs), std::string("KEY\0r1\0SRC\0rules", 16));
  EXPECT_NE(ReputationCacheSet::BuildPairs(request, {"process.missing"}, pairs),
            StatusCode::Success);
}

class ReputationLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ReputationLookups::ResetForTests();

    FillCloudSettings(settings, peer);
    settings.reputationAuth = "auth-token";
    cloud = std::make_unique<CloudServices>(peer.Environment());
    cloud->Configure(&settings);
  }
  void TearDown() override { ReputationLookups::ResetForTests(); }

  int32_t Ask(const RequestFor& what, bool synchronous = true, const char* json = kCloudAlert) {
    ReputationRequest request;
    FillCloudRequest(*cloud, request, what, json);
    const int32_t verdict = cloud->Lookup(request, synchronous);
    collected = request.collect;
    return verdict;
  }
  uint64_t StatisticAt(const std::string& source, const std::string& path) {
    Value::Map document;
    ReputationLookups::Add(document);
    uint64_t value = 0;
    document.GetAtPath("Zivededi.metrics.cloud_services.reputation_lookups." + source + "." + path,
                       value);
    return value;
  }

  CloudTestPeer peer;
  PolicyCloudServices settings;
  std::unique_ptr<CloudServices> cloud;
  std::vector<SampleRequest> collected;
};

TEST_F(ReputationLookupTest, RequestCarriesPathHeadersAndAlert) {
  peer.SetReply(200, R"({"conclusion":"none"})");
  Ask({AlertSourceRules, "r1", false});
  Ask({AlertSourceBehavior, "", false});
  const auto seen = peer.server->Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/rules/r1");
  EXPECT_EQ(seen[1].target, "/api/event-codes/behavior");
  EXPECT_EQ(HeaderValue(seen[0].head, "Norvane-License-UUID"), "lic-1");
  EXPECT_EQ(HeaderValue(seen[0].head, "Norvane-Cluster-UUID"), "cluster-1");
  EXPECT_EQ(HeaderValue(seen[0].head, "Norvane-Cluster-Name"), "prod");
  EXPECT_EQ(HeaderValue(seen[0].head, "Auth"), "auth-token");
  EXPECT_EQ(HeaderValue(seen[0].head, "Content-Type"), "application/json");
  Value::Map body;
  ASSERT_EQ(body.ParseJson(seen[0].body, false), StatusCode::Success);
  std::string name;
  EXPECT_EQ(body.GetAtPath("alert.process.name", name), StatusCode::Success);
  EXPECT_EQ(name, "evil");
  EXPECT_EQ(body.Size(), 1u);

  settings.reputationAuth.clear();
  cloud->Configure(&settings);
  Ask({AlertSourceRules, "r1", false});
  const auto later = peer.server->Seen();
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(HeaderValue(later[2].head, "Auth"), "");
}

TEST_F(ReputationLookupTest, AnswersGiveVerdictsCachesAndSampleRequests) {
  const std::string collect =
      R"("to_collect":[{"alert_field":"file.path","upload_url":"https://up/1","offset":4,)"
      R"("length":8,"is_chunk_upload":true,"collect_api_provider":"gcs"},)"
      R"({"alert_field":"file.path"},{"upload_url":"https://up/3"}])";
  struct Case {
    const char* name;
    int code;
    std::string body;
    int32_t verdict;
    bool cached;
    size_t samples;
    bool unknownCode;
  };
  const std::vector<Case> cases = {
      {"block", 200, R"({"conclusion":"block","fields_to_cache":["process.name"]})", VerdictBlock,
       true, 0, false},
      {"exception", 200, R"({"conclusion":"exception","fields_to_cache":["process.name"],)" +
                             collect + "}",
       VerdictException, true, 1, false},
      {"other conclusion", 200,
       R"({"conclusion":"benign","fields_to_cache":["process.name"],)" + collect + "}",
       VerdictNone, false, 1, false},
      {"no fields to cache", 200, R"({"conclusion":"block","fields_to_cache":[]})", VerdictBlock,
       false, 0, false},
      {"missing field", 200,
       R"({"conclusion":"block","fields_to_cache":["process.name","process.hash"]})",
       VerdictBlock, false, 0, false},
      {"not json", 200, "{conclusion", VerdictNone, false, 0, false},
      {"an array", 200, R"(["block"])", VerdictNone, false, 0, false},
      {"members of other types", 200,
       R"({"conclusion":1,"fields_to_cache":"process.name","to_collect":{"alert_field":"x"}})",
       VerdictNone, false, 0, false},
      {"arrays mixing types are no answer", 200,
       R"({"conclusion":"block","fields_to_cache":[1,null],"to_collect":[1,"x",[]]})",
       VerdictNone, false, 0, false},
      {"samples that are no objects", 200, R"({"conclusion":"block","to_collect":[1,2]})",
       VerdictBlock, false, 0, false},
      {"empty 200", 200, "", VerdictNone, false, 0, false},
      {"404", 404, R"({"conclusion":"block"})", VerdictNone, false, 0, false},
      {"500", 500, R"({"conclusion":"block"})", VerdictNone, false, 0, true},
  };
  for (const Case& c : cases) {
    SetUp();
    peer.SetReply(c.code, c.body);
    LogCapture log({LogTrace});
    EXPECT_EQ(Ask({AlertSourceRules, "r1", false}), c.verdict) << c.name;
    ASSERT_EQ(collected.size(), c.samples) << c.name;
    if (c.samples == 1) {
      EXPECT_EQ(collected[0].alertField, "file.path");
      EXPECT_EQ(collected[0].uploadUrl, "https://up/1");
      EXPECT_EQ(collected[0].collectApiProvider, "gcs");
      EXPECT_TRUE(collected[0].isChunkUpload);
      EXPECT_EQ(collected[0].offset, 4u);
      EXPECT_EQ(collected[0].length, 8u);
      EXPECT_EQ(log.Count("Empty collect sample field"), 2u) << c.name;
    }
    EXPECT_EQ(log.Count("Unknown Reputation response code: " + std::to_string(c.code)),
              c.unknownCode ? 1u : 0u)
        << c.name;
    const size_t before = peer.server->Seen().size();
    const int32_t again = Ask({AlertSourceRules, "r1", false});
    EXPECT_EQ(peer.server->Seen().size(), before + (c.cached ? 0 : 1)) << c.name;
    if (c.cached) {
      EXPECT_EQ(again, c.verdict) << c.name;
      EXPECT_TRUE(collected.empty()) << c.name;
    }
  }
}

TEST_F(ReputationLookupTest, AnswerOverTenMebibytesGivesNone) {
  peer.SetReply(200, R"({"conclusion":"block","pad":")" + std::string(10485760, 'x') + "\"}");
  LogCapture log({LogDebug});
  EXPECT_EQ(Ask({AlertSourceRules, "r1", false}), VerdictNone);
  EXPECT_EQ(log.Count("Reputation lookup returned too much data"), 1u);
  EXPECT_EQ(StatisticAt("reputation_rule", "timeout_count"), 0u);
}

TEST_F(ReputationLookupTest, TimeOutsAndLatenciesAreCountedPerSource) {
  // The asynchronous lookup gives up after the client's 2 s; the synchronous one waits longer.
  CloudServices::Environment standard = peer.Environment();
  standard.asyncTimeoutSeconds = CloudServices::Environment{}.asyncTimeoutSeconds;
  ASSERT_EQ(standard.asyncTimeoutSeconds, 2u);
  cloud = std::make_unique<CloudServices>(standard);
  cloud->Configure(&settings);
  peer.SetReply(200, R"({"conclusion":"block"})", 2600);
  EXPECT_EQ(Ask({AlertSourceBehavior, "", false}, false), VerdictNone);
  EXPECT_EQ(StatisticAt("behavior", "timeout_count"), 1u);
  EXPECT_EQ(Ask({AlertSourceBehavior, "", false}, true), VerdictBlock);
  EXPECT_EQ(StatisticAt("behavior", "timeout_count"), 1u);
  // The time-out in bucket 2; the answer after 2.6 s, or later when the peer was still busy
  // with the abandoned request.
  EXPECT_GE(StatisticAt("behavior", "rtt[2]"), 1u);
  EXPECT_EQ(StatisticAt("behavior", "rtt[2]") + StatisticAt("behavior", "rtt[3]"), 2u);

  CloudServices::Environment quick = peer.Environment();
  quick.syncTimeoutMs = 300;
  cloud = std::make_unique<CloudServices>(quick);
  cloud->Configure(&settings);
  peer.SetReply(200, R"({"conclusion":"block"})", 800);
  EXPECT_EQ(Ask({AlertSourceRules, "r1", false}, true), VerdictNone);
  EXPECT_EQ(StatisticAt("reputation_rule", "timeout_count"), 1u);
  // Counted once; the second it lands in is the machine's: on a loaded ThreadSanitizer run the
  // 300 ms time-out has come back after more than a second.
  uint64_t counted = 0;
  for (size_t bucket = 0; bucket < ReputationLookups::kRttBuckets; ++bucket) {
    counted += StatisticAt("reputation_rule", "rtt[" + std::to_string(bucket) + "]");
  }
  EXPECT_EQ(counted, 1u);
}

TEST_F(ReputationLookupTest, CachedVerdictsExpireAfterADay) {
  peer.SetReply(200, R"({"conclusion":"block","fields_to_cache":["process.name"]})");
  EXPECT_EQ(Ask({AlertSourceBehavior, "", false}), VerdictBlock);
  peer.now += ReputationCacheSet::kLifetimeMs - 1;
  EXPECT_EQ(Ask({AlertSourceBehavior, "", false}), VerdictBlock);
  EXPECT_EQ(peer.server->Seen().size(), 1u);
  peer.now += 2;
  peer.SetReply(200, R"({"conclusion":"exception","fields_to_cache":["process.name"]})");
  EXPECT_EQ(Ask({AlertSourceBehavior, "", false}), VerdictException);
  EXPECT_EQ(peer.server->Seen().size(), 2u);
}

TEST_F(ReputationLookupTest, WalkTriesMostRecentFieldSetFirst) {
  const char* a = R"({"process":{"name":"a","executable":"/x"}})";
  const char* b = R"({"process":{"name":"b","executable":"/x"}})";
  const char* c = R"({"process":{"name":"a","executable":"/y"}})";
  peer.SetReply(200, R"({"conclusion":"exception","fields_to_cache":["process.name"]})");
  EXPECT_EQ(Ask({AlertSourceBehavior, "", false}, true, a), VerdictException);
  peer.SetReply(200, R"({"conclusion":"block","fields_to_cache":["process.executable"]})");
  EXPECT_EQ(Ask({AlertSourceBehavior, "", false}, true, b), VerdictBlock);
  // Both sets know alert a: the newer one answers.
  EXPECT_EQ(Ask({AlertSourceBehavior, "", false}, true, a), VerdictBlock);
  // A miss in the newer set goes on to the older one.
  EXPECT_EQ(Ask({AlertSourceBehavior, "", false}, true, c), VerdictException);
  EXPECT_EQ(peer.server->Seen().size(), 2u);
}

TEST_F(ReputationLookupTest, ProductionDiagnosticRulesAndSourcesKeepApart) {
  peer.SetReply(200, R"({"conclusion":"block","fields_to_cache":["process.name"]})");
  EXPECT_EQ(Ask({AlertSourceRules, "r1", false}), VerdictBlock);
  struct Case {
    RequestFor what;
    bool cached;
  };
  const std::vector<Case> cases = {
      {{AlertSourceRules, "r1", false}, true},
      {{AlertSourceRules, "r1", true}, false},
      {{AlertSourceRules, "r2", false}, false},
      {{AlertSourceBehavior, "", false}, false},
  };
  peer.SetReply(200, R"({"conclusion":"none"})");
  for (const Case& c : cases) {
    const size_t before = peer.server->Seen().size();
    EXPECT_EQ(Ask(c.what), c.cached ? VerdictBlock : VerdictNone) << c.what.ruleId;
    EXPECT_EQ(peer.server->Seen().size(), before + (c.cached ? 0 : 1)) << c.what.ruleId;
  }
}

TEST_F(ReputationLookupTest, FullCacheForgetsTheLeastRecentlyUsed) {
  settings.productionCacheSize = 2;
  cloud->Configure(&settings);
  peer.SetAnswer([](const HttpSeen&) {
    return HttpReply{200, R"({"conclusion":"block","fields_to_cache":["process.name"]})", ""};
  });
  const auto alertNamed = [](const std::string& name) {
    return R"({"process":{"name":")" + name + "\"}}";
  };
  for (const char* name : {"a", "b"}) {
    EXPECT_EQ(Ask({AlertSourceBehavior, "", false}, true, alertNamed(name).c_str()), VerdictBlock);
  }
  // "a" is used again, so "b" is the one a third verdict pushes out.
  EXPECT_EQ(Ask({AlertSourceBehavior, "", false}, true, alertNamed("a").c_str()), VerdictBlock);
  EXPECT_EQ(Ask({AlertSourceBehavior, "", false}, true, alertNamed("c").c_str()), VerdictBlock);
  EXPECT_EQ(peer.server->Seen().size(), 3u);
  EXPECT_EQ(Ask({AlertSourceBehavior, "", false}, true, alertNamed("a").c_str()), VerdictBlock);
  EXPECT_EQ(peer.server->Seen().size(), 3u);
  EXPECT_EQ(Ask({AlertSourceBehavior, "", false}, true, alertNamed("b").c_str()), VerdictBlock);
  EXPECT_EQ(peer.server->Seen().size(), 4u);
}

TEST_F(ReputationLookupTest, UntrustedPeerGivesNoneAndNoStatistics) {
  Certificates::SetRootSources({{}, {}});
  Certificates::ClearSystemRoots();
  peer.SetReply(200, R"({"conclusion":"block"})");
  EXPECT_EQ(Ask({AlertSourceRules, "r1", false}), VerdictNone);
  EXPECT_EQ(StatisticAt("reputation_rule", "rtt[0]"), 0u);
}

}  // namespace
