#include "DiagnosticAlertLimits.h"

#include <algorithm>

#include "Log.h"
#include "NumberAtPath.h"
#include "Value.h"

namespace Comms {

namespace {

// Counts are u8: 255 would let the next count wrap.
uint8_t Bounded(uint8_t limit) { return std::clamp<uint8_t>(limit, 1, 254); }

}  // namespace

DiagnosticAlertLimits::DiagnosticAlertLimits() { Configure(AlertRateSettings{}); }

void DiagnosticAlertLimits::Configure(const AlertRateSettings& settings) {
  limiter_.Configure(settings.combinedLimit, settings.windowSeconds);
  perCode_ = Bounded(settings.perEventCode);
  perRule_ = Bounded(settings.perRuleId);
}

StatusCode DiagnosticAlertLimits::Admit(Value::Map& alert) {
  const RateLimitResult probe = limiter_.TryConsume(0);
  if (probe.remaining == 0) {
    NV_LOG(LogDebug, "Got too many diagnostic alerts");
    return StatusCode::TooBig;
  }
  if (probe.remaining == probe.capacity) {
    codeCounts_.clear();
    ruleCounts_.clear();
  }
  std::string code;
  if (alert.GetAtPath("event.code", code) != StatusCode::Success || code.empty()) {
    NV_LOG(LogDebug, "event.code is required in diagnostic rule");
    return StatusCode::UnexpectedFailure;
  }
  NV_LOG(LogDebug, "diagnostic rule match:");
  NV_LOG(LogDebug, "  code:       %s", code.c_str());
  uint8_t& codeEntry = codeCounts_[code];
  const unsigned codeCount = codeEntry + 1u;
  if (codeCount > perCode_) {
    NV_LOG(LogDebug, "Got too many diagnostic alerts for this code");
    return StatusCode::TooBig;
  }
  std::string rule;
  uint8_t* ruleEntry = nullptr;
  unsigned ruleCount = 0;
  if (alert.GetAtPath("rule.id", rule) == StatusCode::Success && !rule.empty()) {
    NV_LOG(LogDebug, "  id:         %s", rule.c_str());
    ruleEntry = &ruleCounts_[rule];
    ruleCount = *ruleEntry + 1u;
    if (ruleCount > perRule_) {
      NV_LOG(LogDebug, "Got too many diagnostic alerts for this rule");
      return StatusCode::TooBig;
    }
  }
  const RateLimitResult taken = limiter_.TryConsume(1);
  if (!taken.allowed) {
    NV_LOG(LogDebug, "Got too many diagnostic alerts");
    return StatusCode::TooBig;
  }
  StatusCode status = SetNumberAtPath(alert, "event.Ext.diagnostic_alert_rate.remaining_tokens",
                                      true, taken.remaining);
  codeEntry = static_cast<uint8_t>(codeCount);
  if (status == StatusCode::Success)
    status = SetNumberAtPath(alert, "event.Ext.diagnostic_alert_rate.hits_code", true,
                             static_cast<uint8_t>(codeCount));
  if (ruleEntry) {
    *ruleEntry = static_cast<uint8_t>(ruleCount);
    if (status == StatusCode::Success)
      status = SetNumberAtPath(alert, "event.Ext.diagnostic_alert_rate.hits_rule", true,
                               static_cast<uint8_t>(ruleCount));
  }
  return status;
}

}  // namespace Comms
