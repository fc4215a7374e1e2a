#include "Unit.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <mutex>

namespace agent {

namespace {

using google::protobuf::util::MessageDifferencer;

template <class M>
bool SameMessage(const std::shared_ptr<const M>& a, const std::shared_ptr<const M>& b) {
  if (!a || !b) return !a && !b;
  return MessageDifferencer::Equals(*a, *b);
}

// A missing configuration counts as a missing source.
bool SameSource(const ConfigPtr& a, const ConfigPtr& b) {
  const bool hasA = a && a->has_source();
  const bool hasB = b && b->has_source();
  if (!hasA || !hasB) return hasA == hasB;
  return MessageDifferencer::Equals(a->source(), b->source());
}

}  // namespace

std::string String(UnitType value) {
  switch (value) {
    case UnitType::Input: return "input";
    case UnitType::Output: return "output";
  }
  return "unknown";
}

std::string String(UnitState value) {
  static const char* const kNames[] = {"STARTING", "CONFIGURING", "HEALTHY", "DEGRADED",
                                       "FAILED",   "STOPPING",    "STOPPED"};
  const auto index = static_cast<int32_t>(value);
  return index >= 0 && index < 7 ? kNames[index] : "UNKNOWN";
}

std::string String(UnitLogLevel value) {
  static const char* const kNames[] = {"error", "warn", "info", "debug", "trace"};
  const auto index = static_cast<int32_t>(value);
  return index >= 0 && index < 5 ? kNames[index] : "unknown";
}

std::string String(UnitChangedType value) {
  switch (value) {
    case UnitChangedType::Added: return "added";
    case UnitChangedType::Modified: return "modified";
    case UnitChangedType::Removed: return "removed";
  }
  return "unknown";
}

std::string TriggerString(Trigger value) {
  static const std::pair<Trigger, const char*> kBits[] = {
      {kTriggeredConfigChange, "config_change_triggered"},
      {kTriggeredFeatureChange, "feature_change_triggered"},
      {kTriggeredLogLevelChange, "log_level_triggered"},
      {kTriggeredStateChange, "state_change_triggered"},
      {kTriggeredAPMChange, "apm_config_change_triggered"},
  };
  if (value == kTriggeredNothing) return "nothing_triggered";
  Trigger known = 0;
  for (const auto& [bit, _] : kBits) known |= bit;
  if ((value & ~known) != 0) return "invalid trigger value: " + std::to_string(value);
  std::string text;
  for (const auto& [bit, name] : kBits) {
    if ((value & bit) == 0) continue;
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

Unit::Unit(std::string id, UnitType type, UnitState expectedState, UnitLogLevel logLevel,
           ConfigPtr config, uint64_t configIdx, FeaturesPtr features, APMPtr apm,
           std::function<void()> stateChanged)
    : id_(std::move(id)),
      type_(type),
      stateChanged_(std::move(stateChanged)),
      expectedState_(expectedState),
      logLevel_(logLevel),
      config_(std::move(config)),
      configIdx_(configIdx),
      features_(std::move(features)),
      apm_(std::move(apm)) {}

Expected Unit::GetExpected() const {
  std::shared_lock lock(expectedStateMu_);
  return Expected{config_, features_, logLevel_, expectedState_, apm_};
}

Error Unit::UpdateState(UnitState state, const std::string& message,
                        const std::optional<nlohmann::json>& payload) {
  std::shared_ptr<google::protobuf::Struct> converted;
  if (payload) {
    if (!payload->is_object()) return Error::New("payload must be an object");
    converted = std::make_shared<google::protobuf::Struct>();
    const auto status = google::protobuf::util::JsonStringToMessage(payload->dump(), converted.get());
    if (!status.ok()) return Error::New("payload: " + status.ToString());
  }
  bool changed = false;
  {
    std::unique_lock lock(stateMu_);
    if (state != state_) {
      state_ = state;
      changed = true;
    }
    if (message != stateMsg_) {
      stateMsg_ = message;
      changed = true;
    }
    std::shared_ptr<const google::protobuf::Struct> next = converted;
    if (!SameMessage(statePayload_, next)) {
      statePayload_ = std::move(next);
      changed = true;
    }
  }
  if (changed && stateChanged_) stateChanged_();
  return {};
}

Trigger Unit::updateState(UnitState expectedState, UnitLogLevel logLevel, uint64_t featuresIdx,
                          FeaturesPtr features, ConfigPtr config, uint64_t configIdx,
                          APMPtr apm) {
  std::unique_lock lock(expectedStateMu_);
  Trigger triggers = kTriggeredNothing;
  if (expectedState != expectedState_) {
    expectedState_ = expectedState;
    triggers |= kTriggeredStateChange;
  }
  if (logLevel != logLevel_) {
    logLevel_ = logLevel;
    triggers |= kTriggeredLogLevelChange;
  }
  if (featuresIdx != featuresIdx_) {
    featuresIdx_ = featuresIdx;
    if (features && !SameMessage(features_, features)) {
      features_ = std::move(features);
      triggers |= kTriggeredFeatureChange;
    }
  }
  if (configIdx != configIdx_) {
    configIdx_ = configIdx;
    if (!SameSource(config_, config)) {
      config_ = std::move(config);
      triggers |= kTriggeredConfigChange;
    }
  }
  if (!SameMessage(apm_, apm)) {
    apm_ = std::move(apm);
    triggers |= kTriggeredAPMChange;
  }
  return triggers;
}

void Unit::RegisterDiagnosticHook(const std::string& name, const std::string& description,
                                  const std::string& filename, const std::string& contentType,
                                  DiagnosticHook hook) {
  std::unique_lock lock(dmx_);
  diagHooks_[name] = DiagHook{description, filename, contentType, std::move(hook), ""};
}

DiagHooks Unit::diagHooks() const {
  std::shared_lock lock(dmx_);
  return diagHooks_;
}

proto::UnitObserved Unit::toObserved() const {
  uint64_t configIdx;
  {
    std::shared_lock lock(expectedStateMu_);
    configIdx = configIdx_;
  }
  std::shared_lock lock(stateMu_);
  proto::UnitObserved observed;
  observed.set_id(id_);
  observed.set_type(static_cast<proto::UnitType>(type_));
  observed.set_config_state_idx(configIdx);
  observed.set_state(static_cast<proto::State>(state_));
  observed.set_message(stateMsg_);
  if (statePayload_) *observed.mutable_payload() = *statePayload_;
  return observed;
}

}  // namespace agent
