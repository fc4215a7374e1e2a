#include "PolicyDiz.h"

#include "Environment.h"
#include "Log.h"
#include "ParsedPolicy.h"
#include "PolicyEvents.h"
#include "PolicyLogging.h"
#include "PolicyResponse.h"
#include "PolicyWords.h"
#include "StringLib.h"

namespace {

void FillSet(const std::string& text, std::set<std::string>& out) {
  out.clear();
  if (text.empty()) return;
  if (text.find(',') == std::string::npos) {
    out.insert(text);
    return;
  }
  std::vector<std::string> parts;
  if (StringLib::Split(text, ',', parts) != StatusCode::Success) return;
  out.insert(parts.begin(), parts.end());
}

using PolicyWords::YesNo;
using PolicyWords::TrueFalse;

}  // namespace

StatusCode PolicyDiz::Read(const Value::Map& policy, Value::Map& response,
                           const ParsedPolicy* parsed, const ArtifactMap&) {
  PolicyLogging::ReadLinuxBool(policy, response, "malware.on_write_scan", onWriteScan, true);
  PolicyLogging::ReadLinuxBool(policy, response, "advanced.fanotify.ignore_unknown_filesystems",
                               ignoreUnknownFilesystems, true);
  std::string monitored, ignored;
  PolicyLogging::ReadLinuxString(policy, response, "advanced.fanotify.monitored_filesystems",
                                 monitored, true);
  PolicyLogging::ReadLinuxString(policy, response, "advanced.fanotify.ignored_filesystems", ignored,
                                 true);
  PolicyLogging::ReadLinuxBool(policy, response, "advanced.fanotify.seccomp_restricted",
                               seccompRestricted, true);
  FillSet(ignoreUnknownFilesystems ? monitored : std::string(), monitoredFilesystems);
  FillSet(ignored, ignoredFilesystems);

  malwareEnabled = false;
  if (!Environment::IsInKubernetes()) {
    std::string mode = "off";
    PolicyLogging::ReadLinuxString(policy, response, "malware.mode", mode, true);
    if (mode == "prevent" || mode == "detect") {
      malwareEnabled = true;
    } else if (mode != "off" && mode != "false") {
      PolicyResponse::SetActionFailure(response, PolicyAction::ConfigureMalware,
                                       "Unknown malware configuration mode: " + mode);
    }
  }
  if (Log::IsEnabled(LogInfo)) {
    NV_LOG(LogInfo, "fanotify config:");
    NV_LOG(LogInfo, "    ignore_unknown_filesystem:  %s", TrueFalse(ignoreUnknownFilesystems));
    size_t i = 0;
    for (const std::string& name : monitoredFilesystems)
      NV_LOG(LogInfo, "    monitored_filesystems[%zu]:  %s", i++, name.c_str());
    i = 0;
    for (const std::string& name : ignoredFilesystems)
      NV_LOG(LogInfo, "    ignored_filesystems[%zu]:  %s", i++, name.c_str());
    NV_LOG(LogInfo, "    malware enabled:   %s", YesNo(malwareEnabled));
  }

  bool session = false;
  PolicyLogging::ReadLinuxBool(policy, response, "events.session_data", session, true);
  sessionData = session;
  bool tty = false;
  PolicyLogging::ReadLinuxBool(policy, response, "events.tty_io", tty, true);
  ttyIo = tty;
  NV_LOG(LogInfo, "tty io config:\n\tenabled: %s\n", ttyIo ? "enabled" : "disabled");
  if (sessionData && ttyIo) {
    PolicyEvents::ReadTtyIoLimits(policy, response, ttyMaxKbPerEvent, ttyMaxKbPerProcess,
                                  ttyMaxIntervalSeconds);
    NV_LOG(LogInfo, "\tmax kb per event: %lu\n\tmax kb per process: %lu\n\tmax interval %lu seconds",
           static_cast<unsigned long>(ttyMaxKbPerEvent), static_cast<unsigned long>(ttyMaxKbPerProcess),
           static_cast<unsigned long>(ttyMaxIntervalSeconds));
  }

  std::string envVars;
  PolicyLogging::ReadLinuxString(policy, response, "advanced.capture_env_vars", envVars, true);
  PolicyEvents::ReadEnvVarList(envVars, captureEnvVars);

  md5 = false;
  sha1 = false;
  sha256 = true;
  if (parsed != nullptr) {
    const auto found = parsed->sections.find("events");
    const auto* events = found == parsed->sections.end()
                             ? nullptr
                             : dynamic_cast<const PolicyEvents*>(found->second.get());
    if (events != nullptr) {
      md5 = events->md5;
      sha1 = events->sha1;
      sha256 = events->sha256;
    }
  }
  if (Log::IsEnabled(LogInfo)) {
    NV_LOG(LogInfo, "Diz hash config:");
    NV_LOG(LogInfo, "    MD5: %s", YesNo(md5));
    NV_LOG(LogInfo, "    SHA-1: %s", YesNo(sha1));
    NV_LOG(LogInfo, "    SHA-256: %s", YesNo(sha256));
  }
  return StatusCode::Success;
}
