#include "HealthTelemetryPort.h"

#include "AgentGlobals.h"
#include "EndpointHealth.h"
#include "Metadata.h"
#include "PolicyConfig.h"
#include "Value.h"

bool HealthTelemetryPort::SendAbort(const std::string& reason) {
  return EndpointHealth::SendEvent(EndpointHealth::AbortReasonNumber(reason)) ==
         StatusCode::Success;
}

bool HealthTelemetryPort::SendBegin(const std::string&) {
  return EndpointHealth::SendBegin() == StatusCode::Success;
}

bool HealthTelemetryPort::SendPing(const std::string& reason) {
  Value::Map response;
  response.CopyFrom(PolicyConfig::GetStoredPolicyResponse().document);
  Value::Map metrics;
  Metadata::AddDocumentMetrics(metrics);
  Value::Map alerts;
  if (const auto rollout = rollout_.lock()) {
    rollout->counters.WriteStats(AgentGlobals::Instance().GlobalManifestType.Get(), alerts);
  }
  return EndpointHealth::BuildHealth(response, metrics, alerts, reason) == StatusCode::Success;
}
