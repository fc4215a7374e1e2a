#include "PolicyLogging.h"

#include <strings.h>

#include "Log.h"
#include "PolicyResponse.h"
#include "StartupTables.h"
#include "TraceStatus.h"
#include "Value.h"

StatusCode PolicyLogging::ReadLoggingLevel(const Value::Map& policy, Value::Map& response,
                                           const std::string& key, std::string& out,
                                           bool linuxForm) {
  std::string level;
  const StatusCode status = linuxForm ? ReadLinuxString(policy, response, key, level, true)
                                  : ReadString(policy, response, key, level, true);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  // "false" and "off" leave the handler to an earlier key, or out.
  if (strcasecmp(level.c_str(), "false") == 0 || strcasecmp(level.c_str(), "off") == 0)
    return StatusCode::FeatureIsDisabled;
  out = level;
  return StatusCode::Success;
}

StatusCode PolicyLogging::Read(const Value::Map& policy, Value::Map& response,
                               const ParsedPolicy*, const ArtifactMap&) {
  levels.clear();
  std::string level;
  if (ReadLoggingLevel(policy, response, "hubrik.agent.logging.level", level, false) ==
      StatusCode::Success)
    levels["file"] = level;
  for (const char* handler : LogHandlerNames) {
    if (ReadLoggingLevel(policy, response, std::string("advanced.logging.") + handler, level,
                         true) == StatusCode::Success)
      levels[handler] = level;
  }
  if (Log::IsEnabled(LogInfo)) {
    NV_LOG(LogInfo, "Read Logging config:");
    for (const auto& [handler, value] : levels)
      NV_LOG(LogInfo, "    %s: %s", handler.c_str(), value.c_str());
  }
  PolicyResponse::SetActionStatus(response, PolicyAction::ConfigureLogging,
                                  "Successfully read logging configuration",
                                  PolicyResponseStatus::Success);
  return StatusCode::Success;
}
