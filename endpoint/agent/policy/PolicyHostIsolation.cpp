#include "PolicyHostIsolation.h"

#include <algorithm>
#include <string>

#include "AgentGlobals.h"
#include "Log.h"
#include "PolicyConfig.h"
#include "PolicyLogging.h"
#include "PolicyResponse.h"
#include "Value.h"

StatusCode PolicyHostIsolation::Read(const Value::Map& policy, Value::Map& response,
                                     const ParsedPolicy*, const ArtifactMap&) {
  isolationEnabled = false;
  const PolicyHooks hooks = PolicyConfig::GetHooks();
  const bool kubernetes = PolicyConfig::RunsInKubernetes();
  std::string message;
  PolicyResponseStatus status = PolicyResponseStatus::Unsupported;
  if (kubernetes) {
    message = "Host isolation is unsupported in Kubernetes environments";
  } else {
    contentFilteringAllowed = packetFilteringAllowed = allowed = true;
    PolicyLogging::ReadLinuxBool(policy, response, "advanced.host_isolation.allowed", allowed,
                                 true);
    if (!allowed) {
      message = "Host isolation disallowed by advanced policy";
    } else if (!(hooks.hostIsolationSupported
                     ? hooks.hostIsolationSupported()
                     : AgentGlobals::Instance().HostIsolationSupported.Get())) {
      message = "Host isolation is not supported";
    } else {
      Value::Map workflow;
      PolicyLogging::ReadObject(policy, response, "actions.linux.host_isolation", workflow, false);
      workflow.GetBool("enabled", isolationEnabled);
      std::vector<UnicodeString> processes;
      Value::Vector* list = nullptr;
      if (workflow.GetVector("allow_processes", list) == StatusCode::Success && list != nullptr) {
        for (size_t i = 0; i < list->Size(); ++i) {
          UnicodeString name;
          const StatusCode read = list->GetUnicodeStringAt(i, name);
          if (read != StatusCode::Success) {
            NV_TRACE_CLEANUP(read);
            continue;
          }
          processes.push_back(std::move(name));
        }
        std::sort(processes.begin(), processes.end());
        allowedProcesses = std::move(processes);
      }
      message = std::string("Successfully read host isolation configuration (") +
                (isolationEnabled ? "enabled" : "disabled") + ")";
      status = PolicyResponseStatus::Success;
    }
  }
  PolicyResponse::SetActionStatus(response, PolicyAction::ConfigureHostIsolation, message, status);
  return StatusCode::Success;
}
