#include "PolicyEvents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "ChangeRegistry.h"
#include "Hash.h"
#include "LinuxSection.h"
#include "ParsedPolicy.h"
#include "PolicyConfig.h"
#include "PolicyFileScore.h"
#include "PolicyMemoryProtection.h"
#include "PolicyResponse.h"
#include "PolicyRulesEngine.h"
#include "ResponseText.h"
#include "support/LogCapture.h"
#include "Value.h"

namespace {

StatusCode ReadInto(PolicyEvents& section, const std::string& body) {
  Value::Map response;
  return section.Read(LinuxSection(body), response);
}

// Sections read before this one can need process events, and lists can need hashes.
TEST(PolicyEventsTest, OtherSectionsAndListsAddWhatTheyNeed) {
  struct Case {
    const char* what;
    bool malwareDetection, memoryScan;
    ArtifactMap artifacts;
    bool process, md5, sha1;
  };
  const Case cases[] = {
      {"nothing else", false, false, {}, false, false, false},
      {"malware detection", true, false, {}, true, false, false},
      {"memory scan", false, true, {}, true, false, false},
      {"trust list tests SHA-1", false, false,
       {{"endpoint-trustlist-linux-v1", R"({"entries":[{"field":"process.hash.sha1"}]})"}}, false,
       false, true},
      {"event filter tests MD5", false, false,
       {{"endpoint-eventfilterlist-linux-v1", R"({"entries":[{"field":"file.hash.md5"}]})"}},
       false, true, false},
  };
  for (const Case& c : cases) {
    ParsedPolicy parsed;
    dynamic_cast<PolicyFileScore&>(*parsed.sections.at("fileScore")).malwareDetection =
        c.malwareDetection;
    dynamic_cast<PolicyMemoryProtection&>(*parsed.sections.at("memoryProtection")).memoryScan =
        c.memoryScan;
    PolicyEvents section;
    Value::Map response;
    ASSERT_EQ(section.Read(LinuxSection("{}"), response, &parsed, c.artifacts), StatusCode::Success);
    EXPECT_EQ(section.processCapture, c.process) << c.what;
    EXPECT_EQ(section.md5, c.md5) << c.what;
    EXPECT_EQ(section.sha1, c.sha1) << c.what;
    EXPECT_TRUE(section.sha256) << c.what;
  }
}

TEST(PolicyEventsTest, DefaultsWhenNothingIsSet) {
  PolicyEvents section;
  ASSERT_EQ(ReadInto(section, "{}"), StatusCode::Success);
  EXPECT_EQ(section.Name(), "events");
  EXPECT_FALSE(section.processCapture);
  EXPECT_TRUE(section.deduplicateNetworkEvents);
  EXPECT_EQ(section.deduplicateBelowBytes, 1048576u);
  EXPECT_TRUE(section.sha256);
  EXPECT_FALSE(section.md5);
  EXPECT_TRUE(section.aggregateProcess);
  EXPECT_TRUE(section.aggregateNetwork);
  EXPECT_EQ(section.captureMode, "auto");
  EXPECT_EQ(section.processAncestryLength, 5u);
  EXPECT_EQ(section.ttyMaxIntervalSeconds, 30u);
}

TEST(PolicyEventsTest, CaptureAndSendSwitches) {
  PolicyEvents section;
  ASSERT_EQ(ReadInto(section, R"({"events":{"file":true,"process":false},
      "advanced":{"kernel":{"capture_mode":"ebpf"},"events":{"disable_fd_kprobes":true}}})"),
            StatusCode::Success);
  EXPECT_TRUE(section.fileCapture);
  EXPECT_TRUE(section.fileSend);
  EXPECT_TRUE(section.processCapture) << "file capture needs process events";
  EXPECT_FALSE(section.processSend);
  EXPECT_EQ(section.captureMode, "ebpf");
  EXPECT_TRUE(section.disableFdKprobes);
}

TEST(PolicyEventsTest, EnvironmentVariableNames) {
  const std::string longName(100, 'N');
  struct Case {
    std::string text;
    std::vector<std::string> names;
  } cases[] = {
      {"PATH,HOME,HOME,,LANG", {"PATH", "HOME", "LANG"}},
      {"A,B,C,D,E,F,G", {"A", "B", "C", "D", "E"}},
      {longName, {longName}},
      {longName + ",X", {"X"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    PolicyEvents section;
    ReadInto(section, R"({"advanced":{"capture_env_vars":")" + c.text + R"("}})");
    EXPECT_EQ(section.captureEnvVars, c.names) << c.text;
  }
}

TEST(PolicyEventsTest, FileHashLimitAndTerminalOutput) {
  struct Case {
    bool file;
    const char* limit;
    bool hashing;
    uint64_t mb;
  } cases[] = {
      {true, "08", false, 0}, {true, "0", true, 0}, {true, "512", true, 512},
      {true, "18446744073709551616", false, 0}, {false, "5", false, 0},
  };
  for (const Case& c : cases) {
    PolicyEvents section;
    ReadInto(section, std::string(R"({"events":{"file":)") + (c.file ? "true" : "false") +
                          R"(},"advanced":{"events":{"file":{"max_hash_size_mb":")" + c.limit +
                          R"("}}}})");
    EXPECT_EQ(section.fileHashing, c.hashing) << c.limit;
    EXPECT_EQ(section.fileHashLimitMb, c.mb) << c.limit;
  }
  PolicyEvents tty;
  ReadInto(tty, R"({"events":{"tty_io":true},"advanced":{"tty_io":{"max_kilobytes_per_event":9}}})");
  EXPECT_FALSE(tty.ttyIo) << "terminal output needs session data";
  EXPECT_EQ(tty.ttyMaxKbPerEvent, 512u);
  PolicyEvents session;
  ReadInto(session, R"({"events":{"tty_io":true,"session_data":true},
      "advanced":{"tty_io":{"max_kilobytes_per_event":9}}})");
  EXPECT_TRUE(session.ttyIo);
  EXPECT_EQ(session.ttyMaxKbPerEvent, 9u);
}

StatusCode ReadWhole(PolicyEvents& section, const std::string& linux, const std::string& rest) {
  Value::Map policy;
  EXPECT_EQ(policy.ParseJson(R"({"inputs":[{"policy":{"linux":)" + linux + "}}]" + rest + "}",
                             false),
            StatusCode::Success);
  Value::Map response;
  return section.Read(policy, response);
}

std::array<uint8_t, 32> Sha256(const std::string& text) {
  std::string digest;
  const auto hash = PlatformHash::CreateSha256();
  EXPECT_EQ(hash->Update(text.data(), text.size()), StatusCode::Success);
  EXPECT_EQ(hash->Final(digest), StatusCode::Success);
  std::array<uint8_t, 32> key{};
  std::copy(digest.begin(), digest.end(), key.begin());
  return key;
}

TEST(PolicyEventsTest, UniqueEventRulesOfTheGlobalForm) {
  PolicyEvents section;
  ReadWhole(section, "{}", R"(,"global":{"linux":{"events":{"unique":[
      {"limit":3,"history":100,"fields":["a","b"]},
      {"limit":"3","history":100,"fields":["a"]},
      {"limit":3,"fields":["a"]},
      {"limit":3,"history":1,"fields":["a",7]},
      "not a rule",
      {"limit":1,"history":2,"fields":["b","a"]},
      {"limit":0,"history":0,"fields":[]}]}}})");
  ASSERT_EQ(section.uniqueRules.size(), 3u) << "malformed rules are left out";
  EXPECT_EQ(section.uniqueRules[0].limit, 3u);
  EXPECT_EQ(section.uniqueRules[0].history, 100u);
  EXPECT_EQ(section.uniqueRules[0].fields, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(section.uniqueRules[0].key, Sha256("a||b"));
  EXPECT_EQ(section.uniqueRules[1].key, Sha256("b||a")) << "the order of the fields counts";
  EXPECT_EQ(section.uniqueRules[2].key, Sha256(""));

  PolicyEvents none;
  ReadWhole(none, "{}", R"(,"global":{"linux":{"events":{"unique":{"limit":1}}}})");
  EXPECT_TRUE(none.uniqueRules.empty());
}

TEST(PolicyEventsTest, FeatureFlagsMemfdAndTheProcessEventsSwitch) {
  struct Case {
    const char* linux;
    const char* rest;
    bool diagnosticFields, memfd, sent;
  } cases[] = {
      {R"({"advanced":{"flags":"emit_diagnostic_fields"}})", "", true, false, false},
      {R"({"advanced":{"flags":"other,,emit_diagnostic_fields"}})", "", true, false, false},
      {R"({"advanced":{"flags":"Emit_diagnostic_fields,other"}})", "", false, false, false},
      // Memory-file events only with the diagnostic configuration and process capture.
      {R"({"events":{"process":true}})", R"(,"diagnostic":{})", false, true, true},
      {R"({"events":{"process":true}})", R"(,"global":{"linux":{"events":{"memfd":true}}})",
       false, false, true},
      {R"({"events":{"network":true}})", R"(,"diagnostic":{"linux":{"events":{"memfd":false}}})",
       false, false, false},
      {R"({"events":{"process":true}})",
       R"(,"diagnostic":{"linux":{"events":{"memfd":false}}},"global":{"linux":{"events":{"memfd":true}}})",
       false, true, true},
      {"{}", R"(,"diagnostic":{"linux":{"events":{"memfd":true}}})", false, false, false},
  };
  for (const Case& c : cases) {
    PolicyEvents::ProcessEventsSent() = !c.sent;
    PolicyEvents section;
    ReadWhole(section, c.linux, c.rest);
    EXPECT_EQ(section.emitDiagnosticFields, c.diagnosticFields) << c.linux << c.rest;
    EXPECT_EQ(section.memfd, c.memfd) << c.linux << c.rest;
    EXPECT_EQ(PolicyEvents::ProcessEventsSent().load(), c.sent) << c.linux << c.rest;
  }
}

StatusCode First() { return StatusCode::Success; }
StatusCode Second() { return StatusCode::Success; }
// Every key goes through strict mode except the two hidden ones; a read sets the session-data
// switch either way.
TEST(PolicyEventsTest, StrictModeSessionDataSwitchAndThreshold) {
  Value::Map policy, response;
  ASSERT_EQ(policy.ParseJson(R"({"inputs":[{"policy":{"strict":"advanced","linux":{
      "events":{"session_data":true},
      "advanced":{"events":{"deduplicate_network_events_below_bytes":-1}}}}}]})",
                             false),
            StatusCode::Success);
  PolicyEvents::SessionDataEnabled().Set(false);
  PolicyEvents section;
  LogCapture log({LogDebug});
  ASSERT_EQ(section.Read(policy, response), StatusCode::Success);
  EXPECT_TRUE(PolicyEvents::SessionDataEnabled().Get());
  EXPECT_EQ(section.deduplicateBelowBytes, UINT64_MAX) << "stored bit for bit";
  EXPECT_EQ(PolicyResponse::GetActionStatus(response, PolicyAction::LoadConfig), "warning");
  const auto missing = [&log](const std::string& key) {
    return log.Count("field (inputs[0].policy.linux." + key + ") not found in config");
  };
  for (const char* key : {"events.file", "events.network", "advanced.events.hash.sha256",
                          "advanced.capture_env_vars", "advanced.flags", "events.tty_io",
                          "advanced.kernel.capture_mode", "advanced.events.aggregate_process"}) {
    EXPECT_EQ(missing(key), 1u) << key;
  }
  EXPECT_EQ(missing("advanced.events.hidden.emit_diagnostic_fields"), 0u);
  EXPECT_EQ(missing("advanced.events.hidden.log_user_trusted_api_events"), 0u);
  EXPECT_EQ(missing("advanced.events.file.max_hash_size_mb"), 0u) << "no file events";

  Value::Map without;
  ASSERT_EQ(without.ParseJson(R"({"inputs":[{"policy":{"linux":{}}}]})", false),
            StatusCode::Success);
  PolicyEvents off;
  ASSERT_EQ(off.Read(without, response), StatusCode::Success);
  EXPECT_FALSE(PolicyEvents::SessionDataEnabled().Get());
}

TEST(PolicyEventsTest, TheSummaryNamesWhatIsCaptured) {
  LogCapture log({LogInfo});
  PolicyEvents section;
  ReadInto(section, R"({"events":{"file":true},"advanced":{"events":{"file":{"max_hash_size_mb":"7"}}}})");
  // Each captured line starts with the place it was logged from.
  std::vector<std::string> lines;
  for (const std::string& line : log.Lines()) lines.push_back(line.substr(line.find(' ') + 1));
  const auto has = [&lines](const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  };
  EXPECT_TRUE(has("Read events config:"));
  EXPECT_TRUE(has("    File (hashes): yes"));
  EXPECT_TRUE(has("    File (hash max MB): 7"));
  EXPECT_TRUE(has("    Network events deduplicate threshold: 1048576 bytes"));
  EXPECT_TRUE(has("    Process (capture): yes"));
  EXPECT_TRUE(has("    Process (send): no"));
  EXPECT_TRUE(has("    SHA-256: yes"));
  EXPECT_TRUE(has("    Capture Memfd Process Events: no"));
  EXPECT_TRUE(has("    Aggregate Network Events: yes"));
}

// An enabled engine needs every kind of event captured, none of them sent.
TEST(PolicyEventsTest, AnEnabledRulesEngineCapturesEverything) {
  for (bool enabled : {false, true}) {
    ParsedPolicy parsed;
    auto* rules = dynamic_cast<PolicyRulesEngine*>(parsed.sections.at("rulesEngine").get());
    ASSERT_NE(rules, nullptr);
    rules->settings.enabled = enabled;
    PolicyEvents section;
    Value::Map response;
    ASSERT_EQ(section.Read(LinuxSection(R"({"events":{"file":false,"network":false,"process":false}})"),
                           response, &parsed, {}),
              StatusCode::Success);
    EXPECT_EQ(section.processCapture, enabled);
    EXPECT_EQ(section.fileCapture, enabled);
    EXPECT_EQ(section.networkCapture, enabled);
    EXPECT_FALSE(section.processSend || section.fileSend || section.networkSend);
  }
}

int gCalls = 0;
StatusCode Count() {
  ++gCalls;
  return StatusCode::Success;
}
StatusCode Refuse() {
  ++gCalls;
  return StatusCode::InvalidInput;
}

TEST(ChangeRegistryTest, NamesAreUniqueAndCalledInOrder) {
  ChangeRegistry& registry = ChangeRegistry::TrustedApplications();
  EXPECT_EQ(registry.Register("", &First), StatusCode::InvalidParameter);
  EXPECT_EQ(registry.Register("x", nullptr), StatusCode::InvalidParameter);
  ASSERT_EQ(registry.Register("test-a", &Count), StatusCode::Success);
  EXPECT_EQ(registry.Register("test-a", &Second), StatusCode::AlreadyExists);
  gCalls = 0;
  EXPECT_EQ(registry.NotifyAll(), StatusCode::Success);
  EXPECT_EQ(gCalls, 1) << "the first callback stays";
  // A failure does not stop the run, and its status is the result.
  ASSERT_EQ(registry.Register("test-0", &Refuse), StatusCode::Success);
  gCalls = 0;
  EXPECT_EQ(registry.NotifyAll(), StatusCode::InvalidInput);
  EXPECT_EQ(gCalls, 2);
  EXPECT_EQ(registry.Unregister("test-0"), StatusCode::Success);
  EXPECT_EQ(registry.Unregister("test-a"), StatusCode::Success);
  EXPECT_EQ(registry.Unregister("test-a"), StatusCode::NotFound);
  EXPECT_FALSE(&ChangeRegistry::TrustedApplications() == &ChangeRegistry::EventFilterLists());
}

}  // namespace
