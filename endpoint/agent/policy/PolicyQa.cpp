#include "PolicyQa.h"

#include "PolicyLogging.h"
#include "TraceStatus.h"
#include "Value.h"

namespace {

constexpr const char* kPrefix = "advanced.qa.";

constexpr const char* kSettings[] = {
    "cred",
    "abort",
    "hang_shutdown",
    "disable_user_trust_checks",
    "logging",
    "force_user_action_popup",
    "prune_flushed_document_logs",
    "small_document_rollover_size",
    "hang_fanotify_sync_path",
    "ignore_fanotify_defaults",
    "reapply_policy_timeout",
    "staged_artifacts_rollout_api_url",
    "staged_artifacts_rollout_api_tls_certificate",
    "telemetry_url",
    "telemetry_tls_certificate",
    "staged_artifacts_rollout_allow_manifest_config_override",
};

}  // namespace

StatusCode PolicyQa::Read(const Value::Map& policy, Value::Map& response, const ParsedPolicy*,
                          const ArtifactMap&) {
  settings.clear();
  proxyLookupOverrides.clear();
  for (const char* name : kSettings) {
    std::string text;
    if (PolicyLogging::ReadLinuxString(policy, response, std::string(kPrefix) + name, text,
                                       false) == StatusCode::Success) {
      settings[name] = text;
    }
  }
  Value::Map overrides;
  const StatusCode status = PolicyLogging::ReadObject(
      policy, response, std::string("inputs[0].policy.linux.") + kPrefix + "proxy_lookup_override",
      overrides, false);
  if (status != StatusCode::Success) {
    NV_TRACE_SET(status);
    return StatusCode::Success;
  }
  std::vector<std::string> kinds;
  overrides.GetKeys(kinds);
  for (const std::string& kind : kinds) {
    Value::Vector* list = nullptr;
    if (overrides.GetVector(kind, list) != StatusCode::Success || list == nullptr ||
        list->Size() == 0) {
      continue;
    }
    std::vector<std::string> sources;
    for (size_t i = 0; i < list->Size(); ++i) {
      std::string source;
      if (list->GetStringAt(i, source) == StatusCode::Success) sources.push_back(source);
    }
    proxyLookupOverrides[kind] = std::move(sources);
  }
  return StatusCode::Success;
}
