#include "DiagnosticAlertLimits.h"

#include <gtest/gtest.h>

#include <string>

#include "NumberAtPath.h"
#include "Value.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

namespace {

constexpr uint64_t kMs = 1000000u;
constexpr const char* kRate = "event.Ext.diagnostic_alert_rate.";

Value::Map Alert(const std::string& code, const std::string& rule) {
  Value::Map alert;
  std::string json = R"({"event":{"kind":"alert")";
  if (!code.empty()) json += R"(,"code":")" + code + "\"";
  json += "}";
  if (!rule.empty()) json += R"(,"rule":{"id":")" + rule + "\"}";
  json += "}";
  EXPECT_EQ(alert.ParseJson(json, false), StatusCode::Success);
  return alert;
}

// 0 when the field is absent.
uint64_t Rate(const Value::Map& alert, const char* field) {
  uint64_t value = 0;
  if (alert.GetAtPath(std::string(kRate) + field, value) != StatusCode::Success) return 0;
  return value;
}

bool HasRate(const Value::Map& alert) {
  Value::Map ext;
  return alert.GetAtPath("event.Ext", ext) == StatusCode::Success;
}

class DiagnosticAlertLimitsTest : public testing::Test {
 protected:
  void SetUp() override { clock_.Set(CLOCK_MONOTONIC, 50000 * kMs); }

  // Alerts are offered until one is refused; returns how many got through.
  int OfferUntilRefused(Comms::DiagnosticAlertLimits& limits, bool sameCode, const char* rule,
                        Value::Map& lastAccepted, Value::Map& refused) {
    for (int n = 0; n < 1000; ++n) {
      std::string ruleId;
      if (rule && std::string(rule) == "same") ruleId = "r";
      if (rule && std::string(rule) == "each") ruleId = "r" + std::to_string(n);
      Value::Map alert = Alert(sameCode ? "c" : "c" + std::to_string(n), ruleId);
      const StatusCode status = limits.Admit(alert);
      if (status != StatusCode::Success) {
        EXPECT_EQ(status, StatusCode::TooBig);
        refused = std::move(alert);
        return n;
      }
      lastAccepted = std::move(alert);
    }
    return -1;
  }

  FakeClock clock_;
};

TEST_F(DiagnosticAlertLimitsTest, EachLimitStopsItsAlertsAndARefusalTakesNoToken) {
  struct Case {
    const char* name;
    bool sameCode;
    const char* rule;  // none, one for all, or one each
    int accepted;
    uint64_t lastHitsCode;
    uint64_t lastHitsRule;
    const char* reason;
  };
  const Case cases[] = {
      {"one code, no rule", true, nullptr, 70, 70, 0, "for this code"},
      {"one rule over many codes", false, "same", 10, 1, 10, "for this rule"},
      {"all distinct", false, "each", 100, 1, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Comms::DiagnosticAlertLimits limits;
    LogCapture log({LogDebug});
    Value::Map last, refused;
    EXPECT_EQ(OfferUntilRefused(limits, c.sameCode, c.rule, last, refused), c.accepted);
    EXPECT_EQ(Rate(last, "hits_code"), c.lastHitsCode);
    EXPECT_EQ(Rate(last, "hits_rule"), c.lastHitsRule);
    EXPECT_EQ(Rate(last, "remaining_tokens"), 100u - c.accepted);
    EXPECT_FALSE(HasRate(refused));
    const size_t specific = log.Count("Got too many diagnostic alerts for this");
    EXPECT_EQ(log.Count("Got too many diagnostic alerts") - specific, c.reason ? 0u : 1u);
    if (c.reason) {
      EXPECT_EQ(log.Count(std::string("Got too many diagnostic alerts ") + c.reason), 1u);
    }

    if (c.accepted == 100) continue;
    Value::Map fresh = Alert("other", "other");
    ASSERT_EQ(limits.Admit(fresh), StatusCode::Success);
    EXPECT_EQ(Rate(fresh, "remaining_tokens"), 100u - c.accepted - 1) << "the refusal took one";
    EXPECT_EQ(Rate(fresh, "hits_code"), 1u);
  }
}

TEST_F(DiagnosticAlertLimitsTest, AnAlertWithoutCodeIsRefusedWithoutAToken) {
  Comms::DiagnosticAlertLimits limits;
  for (const char* code : {"", "\"\""}) {
    Value::Map alert;
    const std::string json = std::string(R"({"event":{"kind":"alert")") +
                             (code[0] ? std::string(R"(,"code":)") + code : "") + "}}";
    ASSERT_EQ(alert.ParseJson(json, false), StatusCode::Success);
    EXPECT_EQ(limits.Admit(alert), StatusCode::UnexpectedFailure) << json;
    EXPECT_FALSE(HasRate(alert));
  }
  Value::Map ok = Alert("c", "");
  ASSERT_EQ(limits.Admit(ok), StatusCode::Success);
  EXPECT_EQ(Rate(ok, "remaining_tokens"), 99u);
}

TEST_F(DiagnosticAlertLimitsTest, TheWindowRefillsTheAllowanceAndEmptiesTheCounts) {
  Comms::DiagnosticAlertLimits limits;
  Value::Map last, refused;
  ASSERT_EQ(OfferUntilRefused(limits, false, "each", last, refused), 100);
  clock_.Set(CLOCK_MONOTONIC, (50000 + 3600000) * kMs);
  Value::Map early = Alert("c0", "r0");
  EXPECT_EQ(limits.Admit(early), StatusCode::TooBig) << "exactly the window is not past it";
  clock_.Advance(CLOCK_MONOTONIC, kMs);
  for (int n = 0; n < 2; ++n) {
    Value::Map again = Alert("c0", "r0");
    ASSERT_EQ(limits.Admit(again), StatusCode::Success);
    EXPECT_EQ(Rate(again, "hits_code"), n + 1u);
    EXPECT_EQ(Rate(again, "hits_rule"), n + 1u);
    EXPECT_EQ(Rate(again, "remaining_tokens"), 99u - n);
  }
}

TEST_F(DiagnosticAlertLimitsTest, ConfigureSetsAFreshWindowWithBoundedLimits) {
  struct Case {
    const char* name;
    Comms::AlertRateSettings settings;
    bool sameCode;
    const char* rule;
    int accepted;
  };
  const Case cases[] = {
      {"combined 3", {3, 60, 70, 10}, false, "each", 3},
      {"per code 0 counts as 1", {100, 60, 0, 10}, true, nullptr, 1},
      {"per code 255 counts as 254", {1000, 60, 255, 10}, true, nullptr, 254},
      {"per rule 0 counts as 1", {100, 60, 70, 0}, false, "same", 1},
      {"per rule 255 counts as 254", {1000, 60, 255, 255}, false, "same", 254},
      {"per code 5", {100, 60, 5, 10}, true, "each", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Comms::DiagnosticAlertLimits limits;
    Value::Map warmUp = Alert("x", "");
    ASSERT_EQ(limits.Admit(warmUp), StatusCode::Success);
    limits.Configure(c.settings);
    Value::Map last, refused;
    EXPECT_EQ(OfferUntilRefused(limits, c.sameCode, c.rule, last, refused), c.accepted);
  }
}

TEST(SetNumberAtPathTest, WalksKeysAndArraySteps) {
  struct Case {
    const char* name;
    const char* before;
    const char* path;
    bool create;
    int32_t status;
    const char* after;  // JSON of the document afterwards, when the call succeeds
  };
  const Case cases[] = {
      {"new objects", "{}", "a.b", true, StatusCode::Success, R"({"a":{"b":7}})"},
      {"replaces a value", R"({"a":{"b":"x"}})", "a.b", false, StatusCode::Success,
       R"({"a":{"b":7}})"},
      {"appends to a list", R"({"a":{"list":[1]}})", "a.list[]", true, StatusCode::Success,
       R"({"a":{"list":[1,7]}})"},
      {"new object appended on the way", R"({"items":[]})", "items[].x", true,
       StatusCode::Success, R"({"items":[{"x":7}]})"},
      {"last element", R"({"items":[{"x":1},{"x":2}]})", "items[-1].x", false,
       StatusCode::Success, R"({"items":[{"x":1},{"x":7}]})"},
      {"first element", R"({"items":[{"x":1},{"x":2}]})", "items[0].x", false,
       StatusCode::Success, R"({"items":[{"x":7},{"x":2}]})"},
      {"last of none", R"({"items":[]})", "items[-1].x", true, StatusCode::UnexpectedFailure,
       nullptr},
      {"index ends the path", R"({"items":[1]})", "items[0]", true, StatusCode::InvalidParameter,
       nullptr},
      {"append inside without create", R"({"items":[]})", "items[].x", false,
       StatusCode::InvalidParameter, nullptr},
      {"bracket not last", "{}", "a[0]b.c", true, StatusCode::InvalidParameter, nullptr},
      {"missing object without create", "{}", "a.b", false, StatusCode::NotFound, nullptr},
      {"empty path", "{}", "", true, StatusCode::InvalidParameter, nullptr},
      {"nothing after the dot", "{}", "a.", true, StatusCode::InvalidParameter, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value::Map document;
    ASSERT_EQ(document.ParseJson(c.before, false), StatusCode::Success);
    EXPECT_EQ(Comms::SetNumberAtPath(document, c.path, c.create, uint64_t{7}), c.status);
    if (c.after) {
      EXPECT_EQ(document.ToJson(), c.after);
    }
  }
  Value::Map small;
  ASSERT_EQ(Comms::SetNumberAtPath(small, "n", true, uint8_t{255}), StatusCode::Success);
  uint64_t stored = 0;
  EXPECT_EQ(small.GetU64("n", stored), StatusCode::Success);
  EXPECT_EQ(stored, 255u);
}

}  // namespace
