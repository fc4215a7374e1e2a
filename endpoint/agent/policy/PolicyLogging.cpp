#include "PolicyLogging.h"

#include <strings.h>

#include "Log.h"
#include "PolicyResponse.h"
#include "Value.h"

namespace {

// "false" and "off" switch a handler off: it stays out of the configuration.
void TakeLevel(LoggingConfig& config, const std::string& handler, const Value::Map& policy,
               const std::string& path) {
  std::string level;
  if (policy.GetAtPath(path, level) != StatusCode::Success) return;
  if (strcasecmp(level.c_str(), "false") == 0 || strcasecmp(level.c_str(), "off") == 0) return;
  config[handler] = level;
}

}  // namespace

StatusCode PolicyLogging::Read(const Value::Map& policy, Value::Map& response,
                               const ParsedPolicy*, const ArtifactMap&) {
  config.clear();
  TakeLevel(config, "file", policy, "hubrik.agent.logging.level");
  for (const char* handler : {"stdout", "stderr", "syslog", "file"}) {
    TakeLevel(config, handler, policy,
              std::string("inputs[0].policy.linux.advanced.logging.") + handler);
  }
  NV_LOG(LogInfo, "Read Logging config:");
  for (const auto& [handler, level] : config) {
    NV_LOG(LogInfo, "    %s: %s", handler.c_str(), level.c_str());
  }
  PolicyResponse::SetActionFromError(response, PolicyAction::ConfigureLogging,
                                     "Successfully read logging configuration",
                                     StatusCode::Success);
  return StatusCode::Success;
}
