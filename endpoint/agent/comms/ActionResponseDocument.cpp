#include <time.h>

#include "Agent.h"
#include "AgentComms.h"
#include "AgentGlobals.h"
#include "KDSUtilities.h"
#include "TraceStatus.h"
#include "Value.h"

namespace AgentComms {

namespace {
constexpr int32_t kActionResponseKind = 14;
}

std::string ActionResultCode(const std::string& command, bool succeeded) {
  return "ra_" + command + (succeeded ? "_success_done" : "_error_failure");
}

StatusCode BuildActionResponseDocument(const ActionResponseReport& report, Value::Map& document) {
  const std::string now = KDSUtilities::FormatTimestamp(static_cast<int64_t>(::time(nullptr)), 0);
  StatusCode status = StatusCode::Success;
  const auto text = [&](Value::Map& map, const char* key, const std::string& value) {
    if (status == StatusCode::Success) status = map.SetString(key, value);
  };
  const auto map = [&](Value::Map& parent, const char* key, Value::Map& child) {
    if (status == StatusCode::Success) status = parent.SetMap(key, child);
  };
  Value::Map content, output, data, actions;
  text(content, "code", report.code);
  text(output, "type", "json");
  map(output, "content", content);
  map(data, "output", output);
  text(data, "command", report.command);
  text(data, "comment", report.comment);
  text(actions, "action_id", report.actionId);
  text(actions, "started_at", KDSUtilities::FormatTimestamp(report.receivedTime, 0));
  text(actions, "completed_at", now);
  text(actions, "input_type", "endpoint");
  map(actions, "data", data);
  text(document, "@timestamp", now);
  map(document, "EndpointActions", actions);
  if (!report.error.empty() && status == StatusCode::Success)
    status = document.SetAtPath("error.message", true, report.error);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  Agent::AddAgentFields(document);
  std::string type, dataset, ns;
  DataStreams::Get(kActionResponseKind, type, dataset, ns);
  Value::Map stream;
  text(stream, "type", type);
  text(stream, "dataset", dataset);
  text(stream, "namespace", ns);
  map(document, "data_stream", stream);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

}  // namespace AgentComms
