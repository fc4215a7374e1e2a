#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "RateLimiter.h"
#include "StatusCode.h"

namespace Value {
class Map;
}

namespace Comms {

// The alerts.rate settings of the comms section.
struct AlertRateSettings {
  uint64_t combinedLimit = 100;
  uint64_t windowSeconds = 3600;
  uint8_t perEventCode = 70;
  uint8_t perRuleId = 10;
};

// How many diagnostic alerts intake lets through: a shared allowance per window and, within a
// window, at most so many per event.code and per rule.id. The caller serialises every call.
class DiagnosticAlertLimits {
 public:
  DiagnosticAlertLimits();

  // A fresh, full window with the given limits; per-code and per-rule limits are kept
  // within 1..254.
  void Configure(const AlertRateSettings& settings);
  // Takes one token for the alert and writes event.Ext.diagnostic_alert_rate's
  // remaining_tokens, hits_code and (with a rule.id) hits_rule into it. A refusal (-10 over a
  // limit, -37 without event.code) takes no token and leaves the document as it was.
  StatusCode Admit(Value::Map& alert);

  uint8_t PerCodeLimit() const { return perCode_; }
  uint8_t PerRuleLimit() const { return perRule_; }

 private:
  RateLimiter limiter_;
  std::map<std::string, uint8_t> codeCounts_;
  std::map<std::string, uint8_t> ruleCounts_;
  uint8_t perCode_ = 70;
  uint8_t perRule_ = 10;
};

}  // namespace Comms
