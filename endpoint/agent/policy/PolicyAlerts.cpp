#include "PolicyAlerts.h"

#include "Log.h"
#include "ParsedPolicy.h"
#include "PolicyLogging.h"
#include "PolicyMemoryProtection.h"
#include "PolicyWords.h"
#include "Value.h"

namespace {

using PolicyWords::TrueFalse;
using PolicyWords::YesNo;

void Fill(YaraLoadingRequest& request, const char* artifact, const char* ruleSet) {
  request.artifactName = artifact;
  request.ruleSetId = ruleSet;
  request.kind = "memory";
  request.action = PolicyAction::ConfigureYaraRuleLoading;
}

}  // namespace

StatusCode PolicyAlerts::ImplicitlyEnable(const ArtifactMap& artifacts,
                                          const std::string& artifact,
                                          const std::vector<ImplicitSwitch>& table) {
  const std::string* content = nullptr;
  for (const ImplicitSwitch& entry : table) {
    if (*entry.value) continue;
    if (content == nullptr) {
      const auto found = artifacts.find(artifact);
      if (found == artifacts.end()) {
        NV_TRACE_CLEANUP(StatusCode::NotFound);
        return StatusCode::NotFound;
      }
      content = &found->second;
    }
    if (content->find(entry.text) == std::string::npos) continue;
    NV_LOG(LogInfo, "Implicitly enabling '%s' because '%s' found in artifact: %s", entry.key,
           entry.text, artifact.c_str());
    *entry.value = true;
  }
  return StatusCode::Success;
}

StatusCode PolicyAlerts::Read(const Value::Map& policy, Value::Map& response,
                              const ParsedPolicy* parsed, const ArtifactMap& artifacts) {
  NV_LOG(LogDebug, "Inspecting Memory Protection config for Yara rules loading");
  // The memory protection section is read before this one; the caller holds the lock.
  if (parsed != nullptr) {
    const auto found = parsed->sections.find("memoryProtection");
    const auto* memory = found == parsed->sections.end()
                             ? nullptr
                             : dynamic_cast<const PolicyMemoryProtection*>(found->second.get());
    if (memory != nullptr) {
      diagnosticYara.enabled = memory->diagnosticMemoryScan;
      productionYara.enabled = memory->memoryScan;
      NV_LOG(LogDebug, "Memory Protection Diag config requires Yara rules loading: %s",
             TrueFalse(diagnosticYara.enabled));
      NV_LOG(LogDebug, "Memory Protection Prod config requires Yara rules loading: %s",
             TrueFalse(productionYara.enabled));
    }
  }
  Fill(productionYara, "production-malware-signature-v1-linux", "memoryscan-production");
  Fill(diagnosticYara, "diagnostic-malware-signature-v1-linux", "memoryscan-diagnostic");
  alertMd5 = false;
  PolicyLogging::ReadLinuxBool(policy, response, "advanced.alerts.hash.md5", alertMd5, true);
  alertSha1 = false;
  PolicyLogging::ReadLinuxBool(policy, response, "advanced.alerts.hash.sha1", alertSha1, true);
  const std::vector<ImplicitSwitch> table = {
      {".hash.md5", "advanced.alerts.hash.md5", &alertMd5},
      {".hash.sha1", "advanced.alerts.hash.sha1", &alertSha1},
  };
  for (const char* artifact : {"endpoint-exceptionlist-linux-v1", "endpoint-trustlist-linux-v1",
                               "endpoint-blocklist-linux-v1"}) {
    ImplicitlyEnable(artifacts, artifact, table);
  }
  NV_LOG(LogInfo, "Read alerts config:");
  NV_LOG(LogInfo, "    Yara rule loading (prod):   %s", YesNo(productionYara.enabled));
  NV_LOG(LogInfo, "    Yara rule loading (diag):   %s", YesNo(diagnosticYara.enabled));
  NV_LOG(LogInfo, "Alerts hash config:");
  NV_LOG(LogInfo, "    MD5: %s", YesNo(alertMd5));
  NV_LOG(LogInfo, "    SHA-1: %s", YesNo(alertSha1));
  return StatusCode::Success;
}
