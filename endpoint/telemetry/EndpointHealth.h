#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "StatusCode.h"
#include "Value.h"

// How the host fares during a staged artifacts roll-out, told to the platform's telemetry
// service: health pings, the begin of a staged test and its abort. One POST per message.
namespace EndpointHealth {

struct Settings {
  std::string defaultUrl = "https://telemetry.norvane.cloud/v3/send/endpoint-health";
  // The QA overrides: a whole URL, and CA certificates as PEM text or a file path.
  std::function<std::string()> qaUrl;
  std::function<std::string()> qaCertificate;
};
// Replaces the process-wide settings; the defaults until then.
void Configure(Settings settings);

// "system_crash" ... "telemetry_unreachable"; "system_crash" for an unknown number.
const char* AbortReasonText(uint32_t reason);
// The number of a reason text, 0 ("system_crash") for an unknown one.
uint32_t AbortReasonNumber(const std::string& text);

Value::Map BuildCommon();
// Moves the "Zivededi" objects of both documents into the ping. reason: empty when eligible.
StatusCode BuildHealth(Value::Map& policyResponse, Value::Map& metrics, const Value::Map& alerts,
                       const std::string& reason);
StatusCode SendBegin();
StatusCode SendEvent(uint32_t reason);
// 0 for an HTTP status from 200 to 299.
StatusCode Post(const Value::Map& message);

}  // namespace EndpointHealth
