#pragma once

#include <memory>
#include <string>

#include "StagedRollout.h"

// Posts the staged roll-out's health events to the telemetry service: the ping carries the
// stored policy response, the current metrics and the roll-out's alert counters; the begin
// message is the telemetry service's own text, so the roll-out's wording is not sent.
class HealthTelemetryPort : public RolloutHealthPort {
 public:
  explicit HealthTelemetryPort(std::weak_ptr<StagedRollout> rollout)
      : rollout_(std::move(rollout)) {}
  bool SendAbort(const std::string& reason) override;
  bool SendPing(const std::string& reason) override;
  bool SendBegin(const std::string& message) override;

 private:
  std::weak_ptr<StagedRollout> rollout_;
};
