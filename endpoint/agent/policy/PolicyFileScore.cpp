#include "PolicyFileScore.h"

#include <string>

#include "Log.h"
#include "PolicyAlerts.h"
#include "PolicyHooks.h"
#include "PolicyLogging.h"
#include "PolicyResponse.h"
#include "PolicyWords.h"
#include "Value.h"

namespace {

constexpr const char* kUnsupported = "Malware protection is unsupported in Kubernetes environments";
constexpr uint64_t kDefaultMaxFileSize = 78643200;

using PolicyWords::TrueFalse;
using PolicyWords::YesNo;

void Succeeded(Value::Map& response, PolicyAction action, const std::string& message) {
  PolicyResponse::SetActionStatus(response, action, message, PolicyResponseStatus::Success);
}

}  // namespace

StatusCode PolicyFileScore::Read(const Value::Map& policy, Value::Map& response,
                                 const ParsedPolicy* parsed, const ArtifactMap& artifacts) {
  const bool kubernetes = PolicyConfig::RunsInKubernetes();
  if (kubernetes) {
    executableDetection = executablePrevention = userBlocklist = false;
    PolicyResponse::SetActionStatus(response, PolicyAction::ConfigureMalware, kUnsupported,
                                    PolicyResponseStatus::Unsupported);
  } else {
    std::string mode = "off";
    PolicyLogging::ReadLinuxString(policy, response, "malware.mode", mode, true);
    if (mode == "prevent") {
      executableDetection = executablePrevention = true;
      Succeeded(response, PolicyAction::ConfigureMalware,
                "Successfully read malware prevent configuration");
    } else if (mode == "detect") {
      executableDetection = true;
      Succeeded(response, PolicyAction::ConfigureMalware,
                "Successfully read malware detect configuration");
    } else if (mode == "off" || mode == "false") {
      Succeeded(response, PolicyAction::ConfigureMalware,
                "Successfully read malware off configuration");
    } else {
      PolicyResponse::SetActionFailure(response, PolicyAction::ConfigureMalware,
                                       "Unknown malware configuration mode: " + mode);
    }
    if (executableDetection) {
      std::string blocklist = "off";
      PolicyLogging::ReadLinuxString(policy, response, "malware.blocklist", blocklist, true);
      if (blocklist == "on" || blocklist == "true") {
        userBlocklist = true;
      } else if (blocklist != "off" && blocklist != "false") {
        PolicyResponse::SetActionFailure(
            response, PolicyAction::ConfigureMalware,
            "Unknown blocklist configuration mode (" + blocklist + ") so it was disabled");
      }
    }
    if (executablePrevention) {
      quarantineOnPrevent = true;
      PolicyLogging::ReadLinuxBool(policy, response, "advanced.malware.quarantine",
                                   quarantineOnPrevent, true);
    }
    NV_LOG(LogInfo, "Read production malware config:");
    NV_LOG(LogInfo, "    Executable detection:   %s", YesNo(executableDetection));
    NV_LOG(LogInfo, "    Executable prevention:  %s", YesNo(executablePrevention));
    NV_LOG(LogInfo, "    Quaratine on prevent:   %s", YesNo(quarantineOnPrevent));
    NV_LOG(LogInfo, "    User blocklist enabled: %s", YesNo(userBlocklist));
  }

  if (kubernetes) {
    diagnosticExecutableDetection = diagnosticCapture = false;
    PolicyResponse::SetActionStatus(response, PolicyAction::ConfigureDiagnosticMalware,
                                    kUnsupported, PolicyResponseStatus::Unsupported);
  } else {
    std::string mode = "off";
    if (executableDetection) {
      PolicyLogging::ReadDiagnosticString(policy, response, "malware.mode", mode);
    }
    if (mode == "detect") {
      diagnosticExecutableDetection = true;
      Succeeded(response, PolicyAction::ConfigureDiagnosticMalware,
                "Successfully read diagnostic malware detect configuration");
    } else if (mode == "off" || mode == "false") {
      Succeeded(response, PolicyAction::ConfigureDiagnosticMalware,
                "Successfully read diagnostic malware off configuration");
    } else {
      PolicyResponse::SetActionFailure(response, PolicyAction::ConfigureDiagnosticMalware,
                                       "Unknown diagnostic malware configuration mode: " + mode);
    }
    std::string capture = "off";
    PolicyLogging::ReadDiagnosticString(policy, response, "malware.enable_capture", capture);
    diagnosticCapture = capture == "on" || capture == "true";
    NV_LOG(LogInfo, "Read diagnostic malware config:");
    NV_LOG(LogInfo, "    Executable detection: %s", TrueFalse(diagnosticExecutableDetection));
  }
  malwareDetection = executableDetection || diagnosticExecutableDetection;

  fileScan = false;
  PolicyLogging::ReadLinuxBool(policy, response, "advanced.malware.filescan", fileScan, true);
  PolicyLogging::ReadLinuxUnicodeString(policy, response, "advanced.malware.filescan_root_path",
                                        fileScanRootPath);
  PolicyLogging::ReadLinuxU64(policy, response, "advanced.malware.max_file_size_bytes",
                              maxFileSizeBytes);
  if (maxFileSizeBytes < 1048576 || maxFileSizeBytes > 1073741824) {
    PolicyResponse::SetActionStatus(response, PolicyAction::LoadConfig,
                                    "Malware max file size out of valid range (" +
                                        std::to_string(maxFileSizeBytes) + " bytes), ignoring.",
                                    PolicyResponseStatus::Warning);
    maxFileSizeBytes = kDefaultMaxFileSize;
  }
  onWriteScan = true;
  PolicyLogging::ReadLinuxBool(policy, response, "malware.on_write_scan", onWriteScan, true);
  // The alerts section decides the hashes; what it records stays out of this response.
  PolicyAlerts alerts;
  Value::Map scratch;
  if (alerts.Read(policy, scratch, parsed, artifacts) == StatusCode::Success) {
    alertMd5 = alerts.alertMd5;
    alertSha1 = alerts.alertSha1;
  }
  return StatusCode::Success;
}
