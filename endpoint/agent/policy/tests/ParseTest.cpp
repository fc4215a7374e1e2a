#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "AgentGlobals.h"
#include "KDS.h"
#include "ParsedPolicy.h"
#include "PolicyConfig.h"
#include "PolicyEvents.h"
#include "PolicyLogging.h"
#include "PolicyResponse.h"
#include "ResponseText.h"
#include "Value.h"
#include "support/LogCapture.h"

namespace {

Value::Map ParseCaseJson(const std::string& text) {
  Value::Map document;
  EXPECT_EQ(document.ParseJson(text, false), StatusCode::Success) << text;
  return document;
}

std::string LoadConfigMessage(const Value::Map& response) {
  const std::string message = ActionMessage(response, "load_config");
  return message == "(none)" ? std::string() : message;
}

const char* const kIdentity =
    R"("revision":"3","hubrik":{"hosts":["hubrik.example:443"],"agent":{"id":"a-1"},)"
    R"("host":{"id":"h-1"}})";

TEST(ParseTest, MissingRequiredItemsTakeDefaultsAndTheLastNamesItself) {
  struct Case {
    std::string json;
    int32_t result;
    std::string message;
    std::string id;
    std::string agentId;
  };
  const Case cases[] = {
      {std::string("{") + kIdentity + R"(,"inputs":[{"id":"p","name":"n","revision":"2"}]})", 0,
       "Successfully parsed configuration", "p", "a-1"},
      {std::string("{") + kIdentity + R"(,"inputs":[{"name":"n","revision":"2"}]})",
       StatusCode::InvalidConfiguration, "No policy id found",
       "11111111-1111-1111-1111-111111111111", "a-1"},
      {R"({"revision":"3","hubrik":{"hosts":["h"],"agent":{"id":"a-1"}},)"
       R"("inputs":[{"id":"p","revision":"2"}]})",
       StatusCode::InvalidConfiguration, "No host id found", "p", "a-1"},
      // The artifact sources are read after the required items; without Hubrik hosts both fail.
      {"{}", StatusCode::InvalidConfiguration,
       "Invalid user manifest config: No valid hosts provided",
       "11111111-1111-1111-1111-111111111111", "11111111-1111-1111-1111-111111111111"},
      {std::string("{") + kIdentity + R"(,"inputs":[{"id":"","name":"n","revision":"2"}]})",
       StatusCode::InvalidConfiguration, "No policy id found",
       "11111111-1111-1111-1111-111111111111", "a-1"},
  };
  for (const Case& c : cases) {
    ParsedPolicy parsed;
    EXPECT_EQ(PolicyConfig::Parse(parsed, ParseCaseJson(c.json)), c.result) << c.json;
    EXPECT_EQ(LoadConfigMessage(parsed.response), c.message) << c.json;
    EXPECT_EQ(parsed.GetId(), c.id) << c.json;
    EXPECT_TRUE(parsed.IsParsed()) << "parsed whatever the result: " << c.json;
    EXPECT_EQ(AgentGlobals::Instance().AgentId.Get(), c.agentId);
    EXPECT_EQ(AgentGlobals::Instance().ManagementAgentId.Get(), c.agentId);
  }
}

TEST(ParseTest, CloudFeatureLists) {
  struct Case {
    std::string list;
    int32_t result;
    bool flags[5];
    std::string message;
  };
  const Case cases[] = {
      {"", 0, {true, true, true, true, true}, ""},
      {"none", 0, {false, false, false, false, false}, ""},
      {",", 0, {false, false, false, false, false}, ""},
      {"malware-lookup,sample-collection", 0, {false, true, false, true, false}, ""},
      {"none,malware-lookup", StatusCode::InvalidConfiguration, {},
       "Invalid 'allow_cloud_features' list, 'none' cannot be combined with other features"},
      {"none,none", StatusCode::InvalidConfiguration, {},
       "Invalid 'allow_cloud_features' list, 'none' cannot be combined with other features"},
      {"malware-lookup, sample-collection", StatusCode::InvalidConfiguration, {},
       "Unrecognized 'allow_cloud_features' feature token: [ sample-collection]"},
      {"Malware-Lookup", StatusCode::InvalidConfiguration, {},
       "Unrecognized 'allow_cloud_features' feature token: [Malware-Lookup]"},
  };
  for (const Case& c : cases) {
    Value::Map response;
    std::atomic<bool> flags[5] = {true, true, true, true, true};
    EXPECT_EQ(PolicyConfig::ParseCloudFeatures(response, c.list, flags), c.result) << c.list;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(flags[i].load(), c.flags[i]) << c.list << " " << i;
    EXPECT_EQ(LoadConfigMessage(response), c.message) << c.list;
  }
}

// A rejected list is recorded but does not fail the parse.
TEST(ParseTest, ARejectedFeatureListLeavesTheResultAlone) {
  ParsedPolicy parsed;
  const Value::Map policy =
      ParseCaseJson(std::string("{") + kIdentity +
           R"(,"inputs":[{"id":"p","name":"n","revision":"2","policy":{"linux":{"advanced":
           {"allow_cloud_features":"everything"}}}}]})");
  EXPECT_EQ(PolicyConfig::Parse(parsed, policy), StatusCode::Success);
  EXPECT_TRUE(parsed.IsTelemetryRestricted());
  EXPECT_EQ(PolicyResponse::GetActionStatus(parsed.response, PolicyAction::LoadConfig), "failure");
}

TEST(ParseTest, TelemetryIsRestrictedUnlessEverythingIsAllowed) {
  struct Case {
    std::string linuxAdvanced;
    bool telemetry;
    bool restricted;
  };
  const Case cases[] = {
      {"{}", true, false},
      {"{}", false, true},
      {R"({"allow_cloud_features":"artifacts-update,malware-lookup,reputation-lookup,sample-collection,staged-artifacts-rollout"})",
       true, false},
      {R"({"allow_cloud_features":"artifacts-update,malware-lookup,reputation-lookup,sample-collection"})",
       true, true},
  };
  for (const Case& c : cases) {
    ParsedPolicy parsed;
    PolicyConfig::Parse(parsed, ParseCaseJson(std::string("{") + kIdentity +
                                     R"(,"inputs":[{"id":"p","policy":{"global_telemetry_enabled":)" +
                                     (c.telemetry ? "true" : "false") +
                                     R"(,"linux":{"advanced":)" + c.linuxAdvanced + "}}}]}"));
    EXPECT_EQ(parsed.IsTelemetryRestricted(), c.restricted) << c.linuxAdvanced;
  }
}

TEST(ParseTest, SwitchesAndMetadataReachTheParsedPolicy) {
  struct Case {
    std::string linuxJson;
    bool eventFilterDefault;
    bool requireUser;
    uint32_t connectionDelay;
  };
  const Case cases[] = {
      {"{}", true, true, 60},
      {R"({"events":{"session_data":true}})", false, true, 60},
      {R"({"events":{"session_data":true},"advanced":{"event_filter":{"default":true}}})", true,
       true, 60},
      {R"({"advanced":{"alerts":{"require_user_artifacts":false},"agent":{"connection_delay":0}}})",
       true, false, 0},
  };
  for (const Case& c : cases) {
    ParsedPolicy parsed;
    PolicyConfig::Parse(parsed, ParseCaseJson(std::string("{") + kIdentity +
                                     R"(,"inputs":[{"id":"p","policy":{"meta":{"cluster_name":"prod",
                                     "billable":true},"linux":)" +
                                     c.linuxJson + "}}]}"));
    ReadLocked hold(parsed.lock);
    EXPECT_EQ(parsed.eventFilterDefault, c.eventFilterDefault) << c.linuxJson;
    EXPECT_EQ(parsed.requireUserArtifacts, c.requireUser) << c.linuxJson;
    EXPECT_EQ(parsed.connectionDelay, c.connectionDelay) << c.linuxJson;
    EXPECT_EQ(parsed.clusterName, "prod");
    EXPECT_TRUE(parsed.billable);
  }
}

TEST(ParseTest, AnEmptyArtifactManifestRequiresNoUserArtifacts) {
  for (const char* manifest : {"{}", R"({"manifest_version":"1"})"}) {
    ParsedPolicy parsed;
    PolicyConfig::Parse(parsed, ParseCaseJson(std::string("{") + kIdentity +
                                     R"(,"inputs":[{"id":"p","artifact_manifest":)" + manifest +
                                     "}]}"));
    ReadLocked hold(parsed.lock);
    EXPECT_EQ(parsed.userManifestJson.empty(), std::string(manifest) == "{}") << manifest;
  }
}

TEST(ParseTest, EnrichmentTakesOnlyCustomKeyPairs) {
  struct Case {
    std::string fields;
    std::string published;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"Custom.a.b=1,team=x,Custom.c,Custom.d=", R"({"Custom":{"a":{"b":"1"},"d":""}})",
       {"Ignoring key because it does not start with Custom. team",
        "Ignoring invalid key pair Custom.c"}},
      {"", "{}", {"Ignoring invalid key pair "}},
  };
  for (const Case& c : cases) {
    LogCapture logs({LogError});
    ParsedPolicy parsed;
    PolicyConfig::Parse(parsed,
                        ParseCaseJson(std::string("{") + kIdentity +
                             R"(,"inputs":[{"id":"p","policy":{"linux":{"advanced":{
                             "document_enrichment":{"fields":")" +
                             c.fields + "\"}}}}}]}"));
    ASSERT_NE(DocumentEnrichment::Get(), nullptr);
    EXPECT_EQ(DocumentEnrichment::Get()->ToJson(), c.published) << c.fields;
    for (const std::string& line : c.lines) EXPECT_EQ(logs.Count(line), 1u) << line;
  }
  // Absent: an empty document replaces the last one.
  ParsedPolicy parsed;
  PolicyConfig::Parse(parsed, ParseCaseJson("{}"));
  EXPECT_EQ(DocumentEnrichment::Get()->ToJson(), "{}");
}

TEST(ParseTest, TrailingSlashesAreTrimmed) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://a.example//", "https://a.example"}, {"/", ""}, {"", ""}, {"a/b", "a/b"}};
  for (const auto& [url, trimmed] : cases) {
    std::string text = url;
    EXPECT_EQ(PolicyConfig::TrimTrailingSlashes(text), StatusCode::Success);
    EXPECT_EQ(text, trimmed);
  }
}

TEST(ParsedPolicyTest, SourcesAndSectionCopies) {
  ParsedPolicy parsed;
  ArtifactSourceConfig out(7);
  out.channel = "kept";
  EXPECT_EQ(parsed.GetArtifactSourceConfig(3, out), StatusCode::UnexpectedFailure);
  EXPECT_EQ(out.channel, "kept");
  ASSERT_EQ(parsed.GetArtifactSourceConfig(1, out), StatusCode::Success);
  EXPECT_EQ(out.kind, 1);
  EXPECT_EQ(out.interval, 3600u);
  EXPECT_EQ(parsed.GetGlobalManifestVersion(), "latest");
  EXPECT_EQ(parsed.GetGlobalChannel(), "default");

  std::shared_ptr<const PolicySection> copy;
  EXPECT_EQ(parsed.GetSectionCopy("", copy), StatusCode::InvalidParameter);
  EXPECT_EQ(parsed.GetSectionCopy("policy", copy), StatusCode::NotFound);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(parsed.sections.size(), 18u);

  PolicyConfig::Parse(parsed,
                      ParseCaseJson(R"({"inputs":[{"policy":{"linux":{"advanced":{"logging":{"file":"debug"}},
                      "events":{"process":true}}}}]})"));
  for (auto& [name, reader] : parsed.sections) reader->Read(parsed.document, parsed.response);
  ASSERT_EQ(parsed.GetSectionCopy("logging", copy), StatusCode::Success);
  std::shared_ptr<const PolicySection> second;
  ASSERT_EQ(parsed.GetSectionCopy("logging", second), StatusCode::Success);
  EXPECT_NE(copy.get(), second.get());
  std::shared_ptr<const PolicySection> events;
  ASSERT_EQ(parsed.GetSectionCopy("events", events), StatusCode::Success);
  ASSERT_NE(dynamic_cast<const PolicyEvents*>(events.get()), nullptr);

  // A copy outlives the reset that brings the readers back to their defaults.
  parsed.Reset();
  EXPECT_EQ(dynamic_cast<const PolicyLogging&>(*copy).levels.at("file"), "debug");
  EXPECT_TRUE(dynamic_cast<const PolicyEvents&>(*events).processCapture);
  EXPECT_TRUE(dynamic_cast<const PolicyLogging&>(*parsed.sections.at("logging")).levels.empty());
  EXPECT_FALSE(parsed.IsParsed());
  EXPECT_EQ(parsed.GetId(), "");
}

}  // namespace
