#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "Diagnostics.h"
#include "Error.h"
#include "norvane-agent-client.pb.h"

namespace agent {

using trovex::Error;

enum class UnitType : int32_t { Input = 0, Output = 1 };
enum class UnitState : int32_t {
  Starting = 0,
  Configuring = 1,
  Healthy = 2,
  Degraded = 3,
  Failed = 4,
  Stopping = 5,
  Stopped = 6
};
enum class UnitLogLevel : int32_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };
enum class UnitChangedType : int { Added = 1, Modified = 2, Removed = 3 };

// Bit set of what changed in a unit's expectation.
using Trigger = uint32_t;
inline constexpr Trigger kTriggeredNothing = 0;
inline constexpr Trigger kTriggeredConfigChange = 2;
inline constexpr Trigger kTriggeredFeatureChange = 4;
inline constexpr Trigger kTriggeredLogLevelChange = 8;
inline constexpr Trigger kTriggeredStateChange = 16;
inline constexpr Trigger kTriggeredAPMChange = 32;

std::string String(UnitType value);
std::string String(UnitState value);
std::string String(UnitLogLevel value);
std::string String(UnitChangedType value);
std::string TriggerString(Trigger value);

using ConfigPtr = std::shared_ptr<const proto::UnitExpectedConfig>;
using FeaturesPtr = std::shared_ptr<const proto::Features>;
using APMPtr = std::shared_ptr<const proto::APMConfig>;

struct Expected {
  ConfigPtr config;
  FeaturesPtr features;
  UnitLogLevel logLevel;
  UnitState state;
  APMPtr apm;
};

// One input or output that the management agent assigns to the service: what the agent
// expects of it and what the service reports about it.
class Unit {
 public:
  Unit(std::string id, UnitType type, UnitState expectedState, UnitLogLevel logLevel,
       ConfigPtr config, uint64_t configIdx, FeaturesPtr features, APMPtr apm,
       std::function<void()> stateChanged);

  const std::string& ID() const { return id_; }
  UnitType Type() const { return type_; }
  Expected GetExpected() const;
  // payload must be a JSON object when given.
  Error UpdateState(UnitState state, const std::string& message,
                    const std::optional<nlohmann::json>& payload);

  void RegisterDiagnosticHook(const std::string& name, const std::string& description,
                              const std::string& filename, const std::string& contentType,
                              DiagnosticHook hook);
  DiagHooks diagHooks() const;

  // For the client.
  Trigger updateState(UnitState expectedState, UnitLogLevel logLevel, uint64_t featuresIdx,
                      FeaturesPtr features, ConfigPtr config, uint64_t configIdx, APMPtr apm);
  proto::UnitObserved toObserved() const;

 private:
  const std::string id_;
  const UnitType type_;
  std::function<void()> stateChanged_;

  mutable std::shared_mutex expectedStateMu_;
  UnitState expectedState_;
  UnitLogLevel logLevel_;
  ConfigPtr config_;
  uint64_t configIdx_;
  FeaturesPtr features_;
  uint64_t featuresIdx_ = 0;
  APMPtr apm_;

  mutable std::shared_mutex stateMu_;
  UnitState state_ = UnitState::Starting;
  std::string stateMsg_ = "Starting";
  std::shared_ptr<const google::protobuf::Struct> statePayload_;

  mutable std::shared_mutex dmx_;
  DiagHooks diagHooks_;
};

using UnitPtr = std::shared_ptr<Unit>;

struct UnitChanged {
  UnitChangedType type;
  Trigger triggers;
  UnitPtr unit;
};

}  // namespace agent
