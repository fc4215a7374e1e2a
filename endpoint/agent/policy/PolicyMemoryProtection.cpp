#include "PolicyMemoryProtection.h"

#include <string>

#include "Log.h"
#include "PolicyLogging.h"
#include "PolicyResponse.h"
#include "PolicyWords.h"
#include "Value.h"

namespace {

using PolicyWords::TrueFalse;

// The first key decides unless it leaves the switch on; then the global one may turn it off.
void ReadTrigger(const Value::Map& policy, Value::Map& response, const std::string& key,
                 bool& out) {
  out = true;
  PolicyLogging::ReadLinuxBool(policy, response, "advanced.memory_protection." + key, out, true);
  if (out) PolicyLogging::ReadGlobalBool(policy, response, "memory_protection." + key, out, true);
}

}  // namespace

StatusCode PolicyMemoryProtection::ReadProduction(const Value::Map& policy, Value::Map& response) {
  scanOnNetworkEvent = memoryScan = memoryScanPrevent = false;
  std::string mode = "off";
  PolicyLogging::ReadLinuxString(policy, response, "memory_protection.mode", mode, true);
  if (mode == "prevent" || mode == "detect") {
    memoryScan = true;
    memoryScanPrevent = mode == "prevent";
    bool scan = true;
    if (PolicyLogging::ReadLinuxBool(policy, response, "advanced.memory_protection.memory_scan",
                                     scan, true) == StatusCode::Success &&
        !scan) {
      memoryScan = memoryScanPrevent = false;
    }
    bool sample = false;
    if (PolicyLogging::ReadLinuxBool(policy, response,
                                     "advanced.memory_protection.memory_scan_collect_sample",
                                     sample, true) == StatusCode::Success &&
        sample) {
      collectSample = true;
    }
  } else if (mode != "off" && mode != "false") {
    PolicyResponse::SetActionFromError(response, PolicyAction::ConfigureMemoryThreat,
                                       "Invalid memory protection mode: " + mode,
                                       StatusCode::InvalidInput);
    return StatusCode::InvalidInput;
  }
  bool network = false;
  PolicyLogging::ReadGlobalBool(policy, response, "memory_protection.scan_on_network_event",
                                network, false);
  if (network) {
    PolicyLogging::ReadLinuxBool(policy, response,
                                 "advanced.memory_protection.scan_on_network_event", network,
                                 false);
  }
  scanOnNetworkEvent = network;
  ReadTrigger(policy, response, "enable_fork_scan", forkScan);
  ReadTrigger(policy, response, "enable_shared_dirty_scan", sharedDirtyScan);
  PolicyResponse::SetActionFromError(response, PolicyAction::ConfigureMemoryThreat,
                                     "Successfully read memory protection configuration",
                                     StatusCode::Success);
  return StatusCode::Success;
}

StatusCode PolicyMemoryProtection::Read(const Value::Map& policy, Value::Map& response,
                                        const ParsedPolicy*, const ArtifactMap&) {
  ReadProduction(policy, response);
  bool supported = true;
  PolicyLogging::ReadLinuxBool(policy, response, "memory_protection.supported", supported, true);
  if (!supported || memoryScan) {
    std::string diagnostic;
    PolicyLogging::ReadDiagnosticString(policy, response, "memory_protection.memory_scan",
                                        diagnostic);
    if (diagnostic == "detect") {
      bool scan = false;
      const StatusCode read = PolicyLogging::ReadLinuxBool(
          policy, response, "advanced.memory_protection.memory_scan", scan, true);
      diagnosticMemoryScan = read != StatusCode::Success || scan;
    }
  }
  PolicyResponse::SetActionStatus(response, PolicyAction::ConfigureDiagnosticMemoryThreat,
                                  "Successfully read diagnostic memory protection configuration",
                                  PolicyResponseStatus::Success);
  memoryScanActive = diagnosticMemoryScan || memoryScan;
  NV_LOG(LogInfo, "Memory threat config:");
  NV_LOG(LogInfo, "    Memory scan enabled: %s", TrueFalse(memoryScan));
  NV_LOG(LogInfo, "    Memory scan prevent: %s", TrueFalse(memoryScanPrevent));
  NV_LOG(LogInfo, "    Scan on process fork enabled: %s", TrueFalse(forkScan));
  NV_LOG(LogInfo, "    Scan on shared dirty enabled: %s", TrueFalse(sharedDirtyScan));
  NV_LOG(LogInfo, "Diagnostic memory threat config:");
  NV_LOG(LogInfo, "    Memory scan enabled: %s", TrueFalse(diagnosticMemoryScan));
  NV_LOG(LogInfo, "    Memory scan prevent: %s", TrueFalse(diagnosticMemoryScanPrevent));
  return StatusCode::Success;
}
