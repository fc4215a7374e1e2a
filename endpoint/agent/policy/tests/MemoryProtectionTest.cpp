#include "PolicyMemoryProtection.h"

#include <gtest/gtest.h>

#include <string>

#include "PolicyResponse.h"
#include "ResponseText.h"
#include "Value.h"

namespace {

TEST(MemoryProtectionTest, ModesSwitchesAndTriggers) {
  struct Case {
    std::string linuxJson, globalJson, diagnosticJson;
    bool scan, prevent, sample, diagnostic, network, fork, sharedDirty;
    std::string production;
  };
  const std::string ok = "Successfully read memory protection configuration";
  const Case cases[] = {
      {"{}", "{}", "{}", false, false, false, false, false, true, true, ok},
      {R"({"memory_protection":{"mode":"prevent"}})", "{}", "{}", true, true, false, false, false,
       true, true, ok},
      {R"({"memory_protection":{"mode":"prevent"},"advanced":{"memory_protection":{"memory_scan":false}}})",
       "{}", "{}", false, false, false, false, false, true, true, ok},
      {R"({"memory_protection":{"mode":"detect"},"advanced":{"memory_protection":{"memory_scan_collect_sample":true}}})",
       "{}", R"({"memory_protection":{"memory_scan":"detect"}})", true, false, true, true, false,
       true, true, ok},
      // Unsupported in production: the diagnostic scan is still read.
      {R"({"memory_protection":{"mode":"off","supported":false}})", "{}",
       R"({"memory_protection":{"memory_scan":"detect"}})", false, false, false, true, false, true,
       true, ok},
      // The global switch is needed before the policy's network trigger is read.
      {R"({"advanced":{"memory_protection":{"scan_on_network_event":true}}})",
       R"({"memory_protection":{"scan_on_network_event":false}})", "{}", false, false, false, false,
       false, true, true, ok},
      {R"({"advanced":{"memory_protection":{"scan_on_network_event":false}}})",
       R"({"memory_protection":{"scan_on_network_event":true,"enable_shared_dirty_scan":false}})",
       "{}", false, false, false, false, false, true, false, ok},
      {R"({"advanced":{"memory_protection":{"enable_fork_scan":false}}})",
       R"({"memory_protection":{"enable_fork_scan":true,"scan_on_network_event":true}})", "{}",
       false, false, false, false, true, false, true, ok},
      {R"({"memory_protection":{"mode":"Prevent"}})", "{}", "{}", false, false, false, false,
       false, true, true, "Invalid memory protection mode: Prevent"},
  };
  for (const Case& c : cases) {
    Value::Map policy, response;
    ASSERT_EQ(policy.ParseJson(R"({"inputs":[{"policy":{"linux":)" + c.linuxJson +
                                   R"(}}],"global":{"linux":)" + c.globalJson +
                                   R"(},"diagnostic":{"linux":)" + c.diagnosticJson + "}}",
                               false),
              StatusCode::Success);
    PolicyMemoryProtection reader;
    EXPECT_EQ(reader.Read(policy, response), StatusCode::Success);
    const std::string what = c.linuxJson + " " + c.globalJson;
    EXPECT_EQ(reader.memoryScan, c.scan) << what;
    EXPECT_EQ(reader.memoryScanPrevent, c.prevent) << what;
    EXPECT_EQ(reader.collectSample, c.sample) << what;
    EXPECT_EQ(reader.diagnosticMemoryScan, c.diagnostic) << what;
    EXPECT_EQ(reader.memoryScanActive, c.scan || c.diagnostic) << what;
    EXPECT_EQ(reader.scanOnNetworkEvent, c.network) << what;
    EXPECT_EQ(reader.forkScan, c.fork) << what;
    EXPECT_EQ(reader.sharedDirtyScan, c.sharedDirty) << what;
    EXPECT_EQ(ActionMessage(response, "configure_memory_threat"), c.production) << what;
    EXPECT_EQ(PolicyResponse::GetActionStatus(response,
                                              PolicyAction::ConfigureDiagnosticMemoryThreat),
              "success")
        << what;
  }
}

}  // namespace
