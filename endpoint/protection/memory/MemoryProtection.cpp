#include "MemoryProtection.h"

#include "Log.h"
#include "MemoryScan.h"
#include "PolicyConfig.h"
#include "PolicyMemoryProtection.h"
#include "PolicyResponse.h"
#include "TraceStatus.h"
#include "Value.h"

void MemoryProtectionSettings::Reset() {
  ScopedLock held(lock);
  configured = diagnosticScan = productionScan = productionPrevention = collectSample = false;
  scanOnNetworkEvent = false;
  forkScan = false;
  sharedDirtyScan = false;
  zivededi.reset();
}

namespace MemoryProtection {

namespace {

void RewordSuccess(Value::Map& response, PolicyAction action, const ThreatSetting& scan) {
  if (PolicyResponse::GetActionStatus(response, action) != "success") return;
  PolicyResponse::SetActionStatus(response, action, PolicyStatusText(scan, ThreatSetting{}),
                                  PolicyResponseStatus::Success);
}

}  // namespace

const char* Name() { return "memoryProtection"; }

MemoryProtectionSettings& Settings() {
  static MemoryProtectionSettings* settings = new MemoryProtectionSettings;
  return *settings;
}

StatusCode Configure(const PolicyMemoryProtection* section, Value::Map& response) {
  if (section == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return StatusCode::Success;
  }
  MemoryProtectionSettings& settings = Settings();
  {
    ScopedLock held(settings.lock);
    settings.configured = true;
    settings.diagnosticScan = section->diagnosticMemoryScan;
    settings.productionScan = section->memoryScan;
    settings.productionPrevention = section->memoryScanPrevent;
    settings.collectSample = section->collectSample;
    settings.scanOnNetworkEvent = section->scanOnNetworkEvent;
    settings.forkScan = section->forkScan;
    settings.sharedDirtyScan = section->sharedDirtyScan;
    settings.zivededi = section->AppliedEndpointCopy();
  }
  RewordSuccess(response, PolicyAction::ConfigureMemoryThreat,
                ThreatSetting{section->memoryScan, section->memoryScanPrevent});
  RewordSuccess(response, PolicyAction::ConfigureDiagnosticMemoryThreat,
                ThreatSetting{section->diagnosticMemoryScan, section->diagnosticMemoryScanPrevent});
  return StatusCode::Success;
}

StatusCode OnPolicy(const std::shared_ptr<const PolicySection>& section, Value::Map& response) {
  return Configure(dynamic_cast<const PolicyMemoryProtection*>(section.get()), response);
}

namespace {
StatusCode ConfigureFromPolicy(const std::shared_ptr<const PolicySection>& section,
                               const ArtifactMap&, Value::Map& response) {
  return OnPolicy(section, response);
}
}  // namespace

StatusCode Start() {
  const StatusCode registered = PolicyConfig::RegisterConfigurationCallback(Name(), &ConfigureFromPolicy);
  if (registered != StatusCode::Success) {
    NV_TRACE_CLEANUP(registered);
    MemoryScan::StopScanning();
    return registered;
  }
  return MemoryScan::StartScanning();
}

StatusCode Stop() {
  MemoryScan::StopScanning();
  return StatusCode::Success;
}

std::string PolicyStatusText(const ThreatSetting& scan, const ThreatSetting& second) {
  if (!scan.enabled && !second.enabled) return "Successfully disabled memory threat protection";
  std::string text = "Successfully enabled memory threat";
  text += scan.prevent || second.prevent ? " prevention" : " detection";
  text += " with memory scanning";
  text += scan.enabled ? " enabled" : " disabled";
  return text;
}

}  // namespace MemoryProtection
