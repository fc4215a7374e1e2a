#include "PolicyHostIsolation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AgentGlobals.h"
#include "PolicyConfig.h"
#include "PolicyResponse.h"
#include "ResponseText.h"
#include "Value.h"

namespace {

TEST(HostIsolationTest, EveryPathRecordsOneResult) {
  struct Case {
    std::string what;
    bool kubernetes, supported;
    std::string document;
    std::string status, message;
    bool allowed, enabled;
    std::vector<std::string> processes;
  };
  const std::string actions =
      R"("actions":{"linux":{"host_isolation":{"enabled":true,"allow_processes":["zsh","bash","sh","curl"]}}})";
  const std::string disallowed =
      R"("inputs":[{"policy":{"linux":{"advanced":{"host_isolation":{"allowed":false}}}}}])";
  const Case cases[] = {
      {"pod", true, true, "{" + disallowed + "," + actions + "}", "unsupported",
       "Host isolation is unsupported in Kubernetes environments", true, false, {}},
      {"disallowed", false, true, "{" + disallowed + "," + actions + "}", "unsupported",
       "Host isolation disallowed by advanced policy", false, false, {}},
      {"no kernel support", false, false, "{" + actions + "}", "unsupported",
       "Host isolation is not supported", true, false, {}},
      {"no workflow state", false, true, "{}", "success",
       "Successfully read host isolation configuration (disabled)", true, false, {}},
      {"isolated", false, true, "{" + actions + "}", "success",
       "Successfully read host isolation configuration (enabled)", true, true,
       {"sh", "zsh", "bash", "curl"}},
  };
  for (const Case& c : cases) {
    PolicyHooks hooks;
    hooks.inKubernetes = [&c] { return c.kubernetes; };
    hooks.hostIsolationSupported = [&c] { return c.supported; };
    PolicyConfig::SetHooks(hooks);
    Value::Map policy, response;
    ASSERT_EQ(policy.ParseJson(c.document, false), StatusCode::Success) << c.what;
    PolicyHostIsolation reader;
    EXPECT_EQ(reader.Read(policy, response), StatusCode::Success);
    EXPECT_EQ(PolicyResponse::GetActionStatus(response, PolicyAction::ConfigureHostIsolation),
              c.status)
        << c.what;
    EXPECT_EQ(ActionMessage(response, "configure_host_isolation"), c.message) << c.what;
    EXPECT_EQ(reader.allowed, c.allowed) << c.what;
    EXPECT_EQ(reader.isolationEnabled, c.enabled) << c.what;
    std::vector<std::string> processes;
    for (const UnicodeString& name : reader.allowedProcesses) processes.push_back(name.GetUtf8(true));
    EXPECT_EQ(processes, c.processes) << c.what;
  }
  PolicyConfig::SetHooks(PolicyHooks());
}

// Without hooks the process-wide switches decide: support not yet computed reads as missing.
TEST(HostIsolationTest, WithoutHooksTheProcessWideSwitchesDecide) {
  struct Case {
    bool kubernetes, supported;
    std::string message;
  };
  const Case cases[] = {
      {false, false, "Host isolation is not supported"},
      {false, true, "Successfully read host isolation configuration (disabled)"},
      {true, true, "Host isolation is unsupported in Kubernetes environments"},
  };
  PolicyConfig::SetHooks(PolicyHooks());
  for (const Case& c : cases) {
    AgentGlobals::Instance().InKubernetes.Set(c.kubernetes);
    AgentGlobals::Instance().HostIsolationSupported.Set(c.supported);
    Value::Map policy, response;
    PolicyHostIsolation reader;
    EXPECT_EQ(reader.Read(policy, response), StatusCode::Success);
    EXPECT_EQ(ActionMessage(response, "configure_host_isolation"), c.message);
  }
  AgentGlobals::Instance().InKubernetes.Set(false);
  AgentGlobals::Instance().HostIsolationSupported.Set(false);
}

}  // namespace
