#include "PolicyFileScore.h"

#include <gtest/gtest.h>

#include <string>

#include "AgentGlobals.h"
#include "PolicyConfig.h"
#include "PolicyResponse.h"
#include "ResponseText.h"
#include "Value.h"

namespace {

class FileScoreTest : public ::testing::Test {
 protected:
  void TearDown() override { AgentGlobals::Instance().InKubernetes.Set(false); }
  // The process-wide switch the service fills at start-up; no hook overrides it here.
  static void InPod(bool pod) {
    PolicyConfig::SetHooks(PolicyHooks());
    AgentGlobals::Instance().InKubernetes.Set(pod);
  }
  static Value::Map Policy(const std::string& linuxJson, const std::string& diagnosticJson = "{}") {
    Value::Map policy;
    EXPECT_EQ(policy.ParseJson(R"({"inputs":[{"policy":{"linux":)" + linuxJson +
                                   R"(}}],"diagnostic":{"linux":)" + diagnosticJson + "}}",
                               false),
              StatusCode::Success);
    return policy;
  }
};

TEST_F(FileScoreTest, ModesBlocklistAndQuarantine) {
  InPod(false);
  struct Case {
    std::string linuxJson, diagnosticJson;
    bool detect, prevent, quarantine, blocklist, diagnostic;
    std::string production, diagnosticMessage;
  };
  const Case cases[] = {
      {"{}", R"({"malware":{"mode":"detect"}})", false, false, false, false, false,
       "Successfully read malware off configuration",
       "Successfully read diagnostic malware off configuration"},
      {R"({"malware":{"mode":"prevent","blocklist":"on"}})", R"({"malware":{"mode":"detect"}})",
       true, true, true, true, true, "Successfully read malware prevent configuration",
       "Successfully read diagnostic malware detect configuration"},
      {R"({"malware":{"mode":"prevent"},"advanced":{"malware":{"quarantine":false}}})", "{}", true,
       true, false, false, false, "Successfully read malware prevent configuration",
       "Successfully read diagnostic malware off configuration"},
      {R"({"malware":{"mode":"detect","blocklist":"maybe"}})", R"({"malware":{"mode":"prevent"}})",
       true, false, false, false, false,
       "Unknown blocklist configuration mode (maybe) so it was disabled",
       "Unknown diagnostic malware configuration mode: prevent"},
      {R"({"malware":{"mode":"Detect","blocklist":"on"}})", "{}", false, false, false, false, false,
       "Unknown malware configuration mode: Detect",
       "Successfully read diagnostic malware off configuration"},
  };
  for (const Case& c : cases) {
    PolicyFileScore reader;
    Value::Map response;
    EXPECT_EQ(reader.Read(Policy(c.linuxJson, c.diagnosticJson), response), StatusCode::Success);
    EXPECT_EQ(reader.executableDetection, c.detect) << c.linuxJson;
    EXPECT_EQ(reader.executablePrevention, c.prevent) << c.linuxJson;
    EXPECT_EQ(reader.quarantineOnPrevent, c.quarantine) << c.linuxJson;
    EXPECT_EQ(reader.userBlocklist, c.blocklist) << c.linuxJson;
    EXPECT_EQ(reader.diagnosticExecutableDetection, c.diagnostic) << c.linuxJson;
    EXPECT_EQ(reader.malwareDetection, c.detect || c.diagnostic) << c.linuxJson;
    EXPECT_EQ(ActionMessage(response, "configure_malware"), c.production) << c.linuxJson;
    EXPECT_EQ(ActionMessage(response, "configure_diagnostic_malware"), c.diagnosticMessage)
        << c.linuxJson;
  }
}

TEST_F(FileScoreTest, TheLargestFileIsOneMebibyteToOneGibibyte) {
  InPod(false);
  for (const auto& [size, kept] : {std::pair<uint64_t, bool>{1048575, false}, {1048576, true},
                                   {1073741824, true}, {1073741825, false}}) {
    PolicyFileScore reader;
    Value::Map response;
    reader.Read(Policy(R"({"advanced":{"malware":{"max_file_size_bytes":)" +
                       std::to_string(size) + "}}}"),
                response);
    EXPECT_EQ(reader.maxFileSizeBytes, kept ? size : 78643200u) << size;
    EXPECT_EQ(ActionMessage(response, "load_config"),
              kept ? "(none)"
                   : "Malware max file size out of valid range (" + std::to_string(size) +
                         " bytes), ignoring.")
        << size;
  }
}

TEST_F(FileScoreTest, InAPodNeitherModeIsReadButTheScanSettingsAre) {
  InPod(true);
  PolicyFileScore reader;
  Value::Map response;
  reader.Read(Policy(R"({"malware":{"mode":"prevent","on_write_scan":false},
                        "advanced":{"malware":{"filescan":true}}})"),
              response);
  EXPECT_FALSE(reader.executableDetection);
  EXPECT_FALSE(reader.onWriteScan);
  EXPECT_TRUE(reader.fileScan);
  for (PolicyAction action : {PolicyAction::ConfigureMalware,
                              PolicyAction::ConfigureDiagnosticMalware}) {
    EXPECT_EQ(PolicyResponse::GetActionStatus(response, action), "unsupported");
  }
  EXPECT_EQ(ActionMessage(response, "configure_malware"),
            "Malware protection is unsupported in Kubernetes environments");
}

}  // namespace
