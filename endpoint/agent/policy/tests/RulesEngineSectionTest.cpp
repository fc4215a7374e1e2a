#include "PolicyRulesEngine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PolicyResponse.h"
#include "ResponseText.h"
#include "Value.h"

namespace {

TEST(RulesEngineSectionTest, ModesReputationAndSamples) {
  struct Case {
    const char* name;
    std::string meta, linuxJson, globalJson, diagnosticJson;
    int32_t production, diagnostic;
    bool enabled, reputation, samples;
    std::vector<std::string> stripped;
    std::string productionStatus, productionMessage, diagnosticStatus, diagnosticMessage;
  };
  const std::string read = "Successfully read behavior protection configuration";
  const std::string readDiagnostic = "Successfully read diagnostic behavior protection configuration";
  const std::string conflict =
      "Conflict: Reputation service enabled in policy, but disabled by advanced policy setting "
      "'allow_cloud_features'";
  // clang-format off
  const Case cases[] = {
      {"nothing set", "{}", "{}", "{}", "{}", 0, 0, false, false, false, {}, "success", read,
       "success", readDiagnostic},
      {"prevent and diagnostic detect", "{}", R"({"behavior_protection":{"mode":"prevent"}})",
       "{}", R"({"behavior_protection":{"mode":"detect"}})", 2, 1, true, false, false, {},
       "success", read, "success", readDiagnostic},
      {"diagnostic alone is forced off", "{}", "{}", "{}",
       R"({"behavior_protection":{"mode":"detect"}})", 0, 0, false, false, false, {}, "success",
       read, "success", readDiagnostic},
      {"unsupported in the cloud turns reputation on", R"({"cloud":true})",
       R"({"behavior_protection":{"supported":false}})",
       R"({"reputation":{"stripped_fields":["user.name","host.ip"]}})",
       R"({"behavior_protection":{"mode":"detect"}})", 0, 1, true, true, true,
       {"user.name", "host.ip"}, "success", read, "success", readDiagnostic},
      {"samples only in the cloud", "{}",
       R"({"behavior_protection":{"mode":"detect"},"advanced":{"alerts":{"sample_collection":true}}})",
       "{}", "{}", 1, 0, true, false, false, {}, "success", read, "success", readDiagnostic},
      {"cloud features forbid reputation", R"({"cloud":true})",
       R"({"behavior_protection":{"mode":"detect","reputation_service":true},)"
       R"("advanced":{"allow_cloud_features":"malware-lookup"}})",
       "{}", "{}", 1, 0, true, true, true, {}, "failure", conflict, "success", readDiagnostic},
      {"diagnostic prevent is refused", "{}", R"({"behavior_protection":{"mode":"detect"}})",
       "{}", R"({"behavior_protection":{"mode":"prevent"}})", 1, 0, true, false, false, {},
       "success", read, "failure", "Diagnostic behavior protection does not support prevent mode"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value::Map policy, response;
    ASSERT_EQ(policy.ParseJson(R"({"inputs":[{"policy":{"meta":)" + c.meta + R"(,"linux":)" +
                                   c.linuxJson + R"(}}],"global":{"linux":)" + c.globalJson +
                                   R"(},"diagnostic":{"linux":)" + c.diagnosticJson + "}}",
                               false),
              StatusCode::Success);
    PolicyRulesEngine reader;
    EXPECT_EQ(reader.Read(policy, response), StatusCode::Success);
    EXPECT_EQ(reader.settings.productionMode, c.production);
    EXPECT_EQ(reader.settings.diagnosticMode, c.diagnostic);
    EXPECT_EQ(reader.settings.enabled, c.enabled);
    EXPECT_EQ(reader.settings.reputationService, c.reputation);
    EXPECT_EQ(reader.settings.sampleCollection, c.samples);
    EXPECT_EQ(reader.settings.strippedFields, c.stripped);
    EXPECT_EQ(PolicyResponse::GetActionStatus(response, PolicyAction::ConfigureMaliciousBehavior),
              c.productionStatus);
    EXPECT_EQ(ActionMessage(response, "configure_malicious_behavior"), c.productionMessage);
    EXPECT_EQ(PolicyResponse::GetActionStatus(response,
                                              PolicyAction::ConfigureDiagnosticMaliciousBehavior),
              c.diagnosticStatus);
    EXPECT_EQ(ActionMessage(response, "configure_diagnostic_malicious_behavior"),
              c.diagnosticMessage);
  }
}

}  // namespace
