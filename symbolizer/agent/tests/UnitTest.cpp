#include <gtest/gtest.h>

#include <google/protobuf/util/json_util.h>

#include "Unit.h"

namespace agent {
namespace {

TEST(UnitText, NamesOfEveryEnumAndTriggerSet) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {String(UnitType::Input), "input"},
      {String(UnitType::Output), "output"},
      {String(static_cast<UnitType>(7)), "unknown"},
      {String(UnitState::Starting), "STARTING"},
      {String(UnitState::Stopped), "STOPPED"},
      {String(static_cast<UnitState>(7)), "UNKNOWN"},
      {String(static_cast<UnitState>(-1)), "UNKNOWN"},
      {String(UnitLogLevel::Error), "error"},
      {String(UnitLogLevel::Trace), "trace"},
      {String(static_cast<UnitLogLevel>(5)), "unknown"},
      {String(UnitChangedType::Added), "added"},
      {String(UnitChangedType::Removed), "removed"},
      {String(static_cast<UnitChangedType>(0)), "unknown"},
      {TriggerString(0), "nothing_triggered"},
      {TriggerString(18), "config_change_triggered, state_change_triggered"},
      {TriggerString(62), "config_change_triggered, feature_change_triggered, log_level_triggered, "
                          "state_change_triggered, apm_config_change_triggered"},
      {TriggerString(1), "invalid trigger value: 1"},
      {TriggerString(3), "invalid trigger value: 3"},
      {TriggerString(64 | 2), "invalid trigger value: 66"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

google::protobuf::Struct StructOf(const std::string& json) {
  google::protobuf::Struct s;
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, &s).ok()) << json;
  return s;
}

ConfigPtr Config(const std::optional<std::string>& source, const std::string& name = "") {
  auto config = std::make_shared<proto::UnitExpectedConfig>();
  if (source) *config->mutable_source() = StructOf(*source);
  config->set_name(name);
  return config;
}

FeaturesPtr Features(bool fqdn) {
  auto f = std::make_shared<proto::Features>();
  f->mutable_fqdn()->set_enabled(fqdn);
  return f;
}

APMPtr Apm(const std::string& environment) {
  auto a = std::make_shared<proto::APMConfig>();
  a->mutable_norvane()->set_environment(environment);
  return a;
}

// A unit as a first CheckinExpected makes it: configuration {"a":1} at index 1, features
// with fqdn off, APM environment "prod".
struct Held {
  int wakeups = 0;
  Unit unit{"u1", UnitType::Output, UnitState::Healthy, UnitLogLevel::Info, Config(R"({"a":1})"), 1,
            Features(false), Apm("prod"), [this] { ++wakeups; }};
};

TEST(UnitExpectation, TriggersOfEachChange) {
  struct Input {
    UnitState state = UnitState::Healthy;
    UnitLogLevel level = UnitLogLevel::Info;
    uint64_t featuresIdx = 0;
    FeaturesPtr features = nullptr;
    ConfigPtr config = Config(R"({"a":1})");
    uint64_t configIdx = 1;
    APMPtr apm = Apm("prod");
  };
  struct Case {
    const char* name;
    Input in;
    Trigger want;
  };
  const Case cases[] = {
      {"nothing", {}, kTriggeredNothing},
      {"state", {.state = UnitState::Stopping}, kTriggeredStateChange},
      {"log level", {.level = UnitLogLevel::Debug}, kTriggeredLogLevelChange},
      {"new index, same source", {.config = Config(R"({"a":1})", "renamed"), .configIdx = 2},
       kTriggeredNothing},
      {"new index, new source", {.config = Config(R"({"a":2})"), .configIdx = 2},
       kTriggeredConfigChange},
      {"new source, same index", {.config = Config(R"({"a":2})")}, kTriggeredNothing},
      {"source gone", {.config = nullptr, .configIdx = 2}, kTriggeredConfigChange},
      {"missing and empty source differ", {.config = Config("{}"), .configIdx = 2},
       kTriggeredConfigChange},
      {"new features index without features", {.featuresIdx = 3}, kTriggeredNothing},
      {"equal features under a new index", {.featuresIdx = 3, .features = Features(false)},
       kTriggeredNothing},
      {"other features under a new index", {.featuresIdx = 3, .features = Features(true)},
       kTriggeredFeatureChange},
      {"other features, same index", {.features = Features(true)}, kTriggeredNothing},
      {"APM without any index", {.apm = Apm("staging")}, kTriggeredAPMChange},
      {"APM gone", {.apm = nullptr}, kTriggeredAPMChange},
      {"several", {.state = UnitState::Stopping, .config = Config("{}"), .configIdx = 9},
       kTriggeredStateChange | kTriggeredConfigChange},
  };
  for (const auto& c : cases) {
    Held held;
    const Trigger got = held.unit.updateState(c.in.state, c.in.level, c.in.featuresIdx,
                                              c.in.features, c.in.config, c.in.configIdx, c.in.apm);
    EXPECT_EQ(TriggerString(got), TriggerString(c.want)) << c.name;
    EXPECT_EQ(held.unit.toObserved().config_state_idx(), c.in.configIdx) << c.name;
    EXPECT_EQ(held.wakeups, 0) << c.name;
  }
}

TEST(UnitExpectation, HeldConfigurationStaysWhenOnlyOtherPartsChange) {
  Held held;
  held.unit.updateState(UnitState::Healthy, UnitLogLevel::Info, 0, nullptr,
                        Config(R"({"a":1})", "renamed"), 2, Apm("prod"));
  EXPECT_EQ(held.unit.GetExpected().config->name(), "");
  held.unit.updateState(UnitState::Healthy, UnitLogLevel::Info, 4, Features(true),
                        Config(R"({"b":1})", "next"), 3, Apm("prod"));
  const Expected e = held.unit.GetExpected();
  EXPECT_EQ(e.config->name(), "next");
  EXPECT_TRUE(e.features->fqdn().enabled());
  // A second update with the same index keeps the features held.
  held.unit.updateState(UnitState::Healthy, UnitLogLevel::Info, 4, Features(false),
                        Config(R"({"b":1})"), 3, Apm("prod"));
  EXPECT_TRUE(held.unit.GetExpected().features->fqdn().enabled());
}

TEST(UnitReport, NewUnitStartsAndReportsItsIndex) {
  Held held;
  const proto::UnitObserved o = held.unit.toObserved();
  EXPECT_EQ(o.id(), "u1");
  EXPECT_EQ(o.type(), proto::OUTPUT);
  EXPECT_EQ(o.config_state_idx(), 1u);
  EXPECT_EQ(o.state(), proto::STARTING);
  EXPECT_EQ(o.message(), "Starting");
  EXPECT_FALSE(o.has_payload());
}

TEST(UnitReport, SignalsOnlyWhatChanges) {
  Held held;
  using J = nlohmann::json;
  struct Step {
    UnitState state;
    const char* message;
    std::optional<J> payload;
    int wakeupsAfter;
  };
  const Step steps[] = {
      {UnitState::Starting, "Starting", std::nullopt, 0},
      {UnitState::Healthy, "Starting", std::nullopt, 1},
      {UnitState::Healthy, "Running", std::nullopt, 2},
      {UnitState::Healthy, "Running", J{{"error", {{"code", 5}}}}, 3},
      {UnitState::Healthy, "Running", J{{"error", {{"code", 5}}}}, 3},
      {UnitState::Healthy, "Running", J{{"error", {{"code", 6}}}}, 4},
      {UnitState::Healthy, "Running", std::nullopt, 5},
      {UnitState::Healthy, "Running", J::object(), 6},
  };
  for (const auto& s : steps) {
    EXPECT_FALSE(held.unit.UpdateState(s.state, s.message, s.payload));
    EXPECT_EQ(held.wakeups, s.wakeupsAfter) << s.message << " " << (s.payload ? s.payload->dump() : "none");
  }
  const proto::UnitObserved o = held.unit.toObserved();
  EXPECT_EQ(o.state(), proto::HEALTHY);
  EXPECT_EQ(o.message(), "Running");
  EXPECT_TRUE(o.has_payload());
}

TEST(UnitReport, PayloadThatIsNoObjectChangesNothing) {
  Held held;
  EXPECT_TRUE(held.unit.UpdateState(UnitState::Failed, "broken", nlohmann::json::array({1})));
  EXPECT_EQ(held.wakeups, 0);
  EXPECT_EQ(held.unit.toObserved().state(), proto::STARTING);
}

}  // namespace
}  // namespace agent
