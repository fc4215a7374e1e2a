#include "QA.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "Hash.h"
#include "InstallPaths.h"
#include "Log.h"
#include "Policy.h"
#include "PolicyConfig.h"
#include "PolicyTestSupport.h"
#include "ProxySettings.h"
#include "Value.h"
#include "LogHandlers.h"
#include "support/Child.h"
#include "support/LogCapture.h"
#include "support/ScratchDir.h"

namespace {

constexpr const char* kCredential = "open-sesame-for-tests";

std::string Sha256Hex(const std::string& text) {
  std::string hex;
  auto hash = PlatformHash::CreateSha256();
  EXPECT_EQ(hash->Update(text.data(), text.size()), 0);
  EXPECT_EQ(hash->FinalHex(hex), 0);
  return hex;
}

QA::Section WithCredential(const std::string& credential,
                           std::map<std::string, std::string> settings = {}) {
  QA::Section section;
  section.settings = std::move(settings);
  section.settings["cred"] = credential;
  return section;
}

class QATest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(QA::SetExpectedCredentialDigest(Sha256Hex(kCredential)), StatusCode::Success);
  }
  // QA mode stays on once a credential matched; later tests in this process expect it off.
  void TearDown() override {
    QA::SetExpectedCredentialDigest(QA::DefaultCredentialDigest());
    QA::State.active.store(false);
  }
};

TEST_F(QATest, ParseBoolAcceptsFourWordsInAnyCase) {
  const std::pair<const char*, bool> cases[] = {
      {"true", true}, {"TRUE", true}, {"On", true},   {"enabled", true}, {"Yes", true},
      {"1", false},   {"", false},    {"no", false},  {"yes ", false},   {"truex", false},
      {"off", false}, {"y", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(QA::ParseBool(text), expected) << text;
}

TEST_F(QATest, ExpectedDigestMustBeSixtyFourLowerHexCharacters) {
  const std::string good = Sha256Hex("other");
  const std::string bad[] = {"", good.substr(1), good + "0", std::string(64, 'A'),
                             std::string(63, 'a') + "g"};
  for (const std::string& text : bad) {
    EXPECT_EQ(QA::SetExpectedCredentialDigest(text), StatusCode::InvalidValue) << text;
  }
  // The refused texts left the configured digest in place.
  LogCapture log;
  QA::Configure(nullptr);
  auto section = WithCredential(kCredential);
  EXPECT_EQ(QA::Configure(&section), StatusCode::Success);
  EXPECT_EQ(log.Count("Incorrect qa credential"), 0u);
  EXPECT_EQ(QA::DefaultCredentialDigest().size(), 64u);
  EXPECT_NE(QA::DefaultCredentialDigest(), Sha256Hex(kCredential));
}

TEST_F(QATest, WrongOrMissingCredentialChangesNothing) {
  const bool hangBefore = QA::State.hang_shutdown.load();
  const uint32_t timeoutBefore = QA::State.reapply_policy_timeout.load();
  const std::string urlBefore = QA::State.TelemetryUrl();
  const std::map<std::string, std::string> settings = {
      {"hang_shutdown", hangBefore ? "false" : "true"},
      {"reapply_policy_timeout", "4242"},
      {"telemetry_url", "https://elsewhere.invalid/"}};

  LogCapture log;
  auto wrong = WithCredential("open-sesame-for-test", settings);
  EXPECT_EQ(QA::Configure(&wrong), StatusCode::Success);
  EXPECT_EQ(log.Count("Incorrect qa credential"), 1u);
  QA::Section missing;
  missing.settings = settings;
  EXPECT_EQ(QA::Configure(&missing), StatusCode::Success);
  EXPECT_EQ(QA::Configure(nullptr), StatusCode::Success);

  EXPECT_EQ(QA::State.hang_shutdown.load(), hangBefore);
  EXPECT_EQ(QA::State.reapply_policy_timeout.load(), timeoutBefore);
  EXPECT_EQ(QA::State.TelemetryUrl(), urlBefore);
  EXPECT_EQ(log.Count("QA activated"), 0u);
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("open-sesame"), std::string::npos) << line;
  }
}

TEST_F(QATest, MatchingCredentialAppliesTheSettingsAndLaterPoliciesKeepOmittedOnes) {
  LogCapture log;
  auto first = WithCredential(
      kCredential, {{"hang_shutdown", "Yes"},
                    {"prune_flushed_document_logs", "on"},
                    {"small_document_rollover_size", "1"},
                    {"hang_fanotify_sync_path", "enabled"},
                    {"ignore_fanotify_defaults", "true"},
                    {"reapply_policy_timeout", "7"},
                    {"staged_artifacts_rollout_api_url", "https://rollout.invalid/"},
                    {"staged_artifacts_rollout_api_tls_certificate", "ROLLOUT-PEM"},
                    {"telemetry_url", "https://telemetry.invalid/"},
                    {"telemetry_tls_certificate", "TELEMETRY-PEM"},
                    {"staged_artifacts_rollout_allow_manifest_config_override", "yes"},
                    {"force_user_action_popup", "true"},
                    {"disable_user_trust_checks", "false"}});
  EXPECT_EQ(QA::Configure(&first), StatusCode::Success);
  EXPECT_TRUE(QA::State.active.load());
  EXPECT_TRUE(QA::State.hang_shutdown.load());
  EXPECT_TRUE(QA::State.prune_flushed_document_logs.load());
  EXPECT_FALSE(QA::State.small_document_rollover_size.load());
  EXPECT_TRUE(QA::State.hang_fanotify_sync_path.load());
  EXPECT_TRUE(QA::State.ignore_fanotify_defaults.load());
  EXPECT_EQ(QA::State.reapply_policy_timeout.load(), 7u);
  EXPECT_EQ(QA::State.StagedArtifactsRolloutApiUrl(), "https://rollout.invalid/");
  EXPECT_EQ(QA::State.StagedArtifactsRolloutApiTlsCertificate(), "ROLLOUT-PEM");
  EXPECT_EQ(QA::State.TelemetryUrl(), "https://telemetry.invalid/");
  EXPECT_EQ(QA::State.TelemetryTlsCertificate(), "TELEMETRY-PEM");
  EXPECT_TRUE(QA::State.staged_artifacts_rollout_allow_manifest_config_override.load());
  for (const char* line :
       {"QA activated", "QA hang shutdown: Yes", "Prune flushed document logs: on",
        "Use smaller document logging rollover size: 1", "Hang fanotify sync path: enabled",
        "Ignore fanotify default filesystems: true",
        "Reducing policy reapply on failure timeout to 7 seconds",
        "Overriding staged artifacts rollout API url: https://rollout.invalid/",
        "Using QA staged artifacts rollout API tls certificate",
        "Overriding telemetry url: https://telemetry.invalid/", "Using QA telemetry tls certificate",
        "Staged artifacts rollout allow manifest config override yes",
        "Force user action popup: true", "QA disable user trust checks: false"}) {
    EXPECT_EQ(log.Count(line), 1u) << line;
  }
  // Certificates are announced, never written out; neither is the credential.
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("PEM"), std::string::npos) << line;
    EXPECT_EQ(line.find(kCredential), std::string::npos) << line;
  }

  auto second = WithCredential(kCredential, {{"reapply_policy_timeout", "0"},
                                             {"telemetry_url", "https://second.invalid/"}});
  EXPECT_EQ(QA::Configure(&second), StatusCode::Success);
  EXPECT_TRUE(QA::State.hang_shutdown.load());
  EXPECT_EQ(QA::State.reapply_policy_timeout.load(), 0u);
  EXPECT_EQ(QA::State.TelemetryUrl(), "https://second.invalid/");
  EXPECT_EQ(QA::State.StagedArtifactsRolloutApiUrl(), "https://rollout.invalid/");

  // A timeout that is not a number keeps the earlier one and the rest still applies.
  log.Clear();
  auto third = WithCredential(kCredential, {{"reapply_policy_timeout", "ten"},
                                            {"hang_shutdown", "no"}});
  EXPECT_EQ(QA::Configure(&third), StatusCode::Success);
  EXPECT_EQ(QA::State.reapply_policy_timeout.load(), 0u);
  EXPECT_FALSE(QA::State.hang_shutdown.load());
  EXPECT_EQ(log.Count("Reducing policy reapply"), 0u);
  EXPECT_TRUE(QA::State.active.load());
}

TEST_F(QATest, LoggingSettingWritesOneLinePerEnabledLevel) {
  struct Case {
    const char* value;
    size_t lines;
  };
  for (const Case& c : {Case{"1", 0}, Case{"on", 5}}) {
    SCOPED_TRACE(c.value);
    LogCapture log;  // error, warning, info, debug and trace
    auto section = WithCredential(kCredential, {{"logging", c.value}});
    QA::Configure(&section);
    EXPECT_EQ(log.Count("_qa_logging_"), c.lines);
    EXPECT_EQ(log.Count("_qa_logging_trace"), c.lines ? 1u : 0u);
    EXPECT_EQ(log.Count("_qa_logging_emergency"), 0u);
  }
}

TEST_F(QATest, ProxyOverridesNameOnlyKnownConnectionKinds) {
  LogCapture log;
  auto section = WithCredential(kCredential);
  section.proxyLookupOverrides = {{"output", {"none", "system"}},
                                 {"kestrix", {"hubrik"}},
                                 {"printer", {"system"}}};
  EXPECT_EQ(QA::Configure(&section), StatusCode::Success);
  EXPECT_EQ(log.Count("QA proxy_lookup_override: overriding 'output'"), 1u);
  EXPECT_EQ(log.Count("QA proxy_lookup_override: overriding 'kestrix'"), 1u);
  EXPECT_EQ(log.Count("QA proxy_lookup_override: unknown config type 'printer'"), 1u);
}

TEST_F(QATest, AbortEndsTheProcessOnceAndTheMarkFileKeepsTheRestartAlive) {
  ScratchDir root;
  const std::string mark = root.Path() + "/cache/doNotAbort";
  auto run = [&root] {
    return [&root] {
      rlimit none{0, 0};
      setrlimit(RLIMIT_CORE, &none);
      InstallLib::SetInstallRoot(root.Path());
      Log::AddHandler(LogDebug, &Logging::StdoutHandler);
      QA::SetExpectedCredentialDigest(Sha256Hex(kCredential));
      auto section = WithCredential(kCredential, {{"abort", "Yes"}});
      QA::Configure(&section);
      return 0;
    };
  };
  {
    Child child(run());
    child.Finish();
    EXPECT_EQ(child.TermSignal(), SIGABRT) << child.Output();
    struct stat info {};
    ASSERT_EQ(lstat(mark.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 0);
  }
  {
    Child child(run());
    child.Finish();
    EXPECT_TRUE(child.Exited());
    EXPECT_EQ(child.ExitStatus(), 0);
    EXPECT_NE(child.Find("Not aborting since a mark file exists: " + mark), std::string::npos)
        << child.Output();
  }
}

}  // namespace

namespace {

TEST_F(QATest, TheDigestSettingIsAFileInTheStateDirectory) {
  ScratchDir root;
  InstallLib::SetInstallRoot(root.Path());
  const std::string setting = InstallLib::GetStateDirectory() + "qa_credential_digest";
  const std::string other = Sha256Hex("another credential");
  struct Case {
    const char* what;
    const char* content;  // nullptr: no file
    StatusCode status;
    std::string expected;  // the credential that then matches
  };
  const Case cases[] = {
      {"no file keeps the digest", nullptr, StatusCode::Success, kCredential},
      {"a digest with a line feed", "", StatusCode::Success, "another credential"},
      {"not a digest", "0123", StatusCode::InvalidValue, kCredential},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QA::SetExpectedCredentialDigest(Sha256Hex(kCredential));
    unlink(setting.c_str());
    if (c.content != nullptr) {
      const std::string text = *c.content ? std::string(c.content) : other + "\n";
      root.Put("state/qa_credential_digest", text, 0600);
    }
    LogCapture log;
    EXPECT_EQ(QA::LoadExpectedCredentialDigest(), c.status);
    auto section = WithCredential(c.expected);
    QA::Configure(&section);
    EXPECT_EQ(log.Count("Incorrect qa credential"), 0u);
    EXPECT_EQ(log.Count("QA activated"), 1u);
  }
  InstallLib::SetInstallRoot("");
}

// The qa component takes its section from a real application of a signed policy.
TEST_F(QATest, AnAppliedPolicyWithTheTestCredentialSwitchesTheTestMode) {
  struct Step {
    const char* name;
    std::string credential;
    bool active;
  };
  const Step steps[] = {
      {"wrong credential", "guess", false},
      {"test credential", kCredential, true},
  };
  PolicyTestSupport::ResetCore();
  ASSERT_EQ(QA::Start(), StatusCode::Success);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    QA::State.active.store(false);
    QA::State.ignore_fanotify_defaults.store(false);
    ProxySettings::Instance().RestoreDefaultTable();
    LogCapture log({LogError});
    Value::Map policy;
    // The application sets the Hubrik proxy from the policy's own "hubrik" section.
    ASSERT_EQ(policy.ParseJson(R"({"hubrik":{"proxy_url":"http://hub.example:3128"},)"
                               R"("inputs":[{"policy":{"linux":{"advanced":{"qa":{"cred":")" +
                                   step.credential + R"(","ignore_fanotify_defaults":true,
        "proxy_lookup_override":{"output":["hubrik"]}}}}}}]})",
                               false),
              StatusCode::Success);
    Value::Map applied;
    PolicyTestSupport::SignAndApply(policy, applied);
    EXPECT_EQ(QA::State.active.load(), step.active);
    EXPECT_EQ(QA::State.ignore_fanotify_defaults.load(), step.active);
    EXPECT_EQ(log.Count("Incorrect qa credential"), step.active ? 0u : 1u);
    // Only the override makes the output's connection go through the Hubrik proxy.
    ProxySettings::Instance().RestartSelection(ProxyKindOutput);
    EXPECT_EQ(ProxySettings::Instance().GetCurrent(ProxyKindOutput) == "http://hub.example:3128",
              step.active);
  }
  QA::State.active.store(false);
  QA::State.ignore_fanotify_defaults.store(false);
  ProxySettings::Instance().Set(1, "", false);
  ProxySettings::Instance().RestoreDefaultTable();
  Policy::Stop();
}

}  // namespace
