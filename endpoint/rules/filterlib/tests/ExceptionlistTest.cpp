#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Exceptionlist.h"
#include "Value.h"
#include "support/ListJson.h"
#include "support/LogCapture.h"

namespace {

std::shared_ptr<Value::Map> ListDocument(const std::string& entries) {
  return std::make_shared<Value::Map>(Json(R"({"entries":[)" + entries + "]}"));
}

std::string NameIs(const std::string& id, const std::string& name) {
  return R"({"type":"simple","id":")" + id +
         R"(","entries":[{"field":"process.name","type":"exact","operator":"included","value":")" +
         name + R"("}]})";
}

Value::Map Alert(const std::string& name) {
  return Json(R"({"process":{"name":")" + name + R"("}})");
}

std::string Metrics(Exceptionlist& lists) {
  Value::Map metrics;
  lists.AddMetrics(metrics);
  std::string json;
  metrics.AppendJson(json);
  return json;
}

TEST(Exceptionlist, SetKeepsTheListNotGivenAndReportsFailures) {
  Exceptionlist lists;
  EXPECT_FALSE(lists.MatchesAlert(Alert("sh")));
  EXPECT_EQ(Metrics(lists), "{}");
  EXPECT_EQ(lists.Set(nullptr, nullptr), StatusCode::UnexpectedFailure);

  ASSERT_EQ(lists.Set(ListDocument(NameIs("u", "sh")), nullptr), StatusCode::Success);
  ASSERT_EQ(lists.Set(nullptr, ListDocument(NameIs("g", "vi"))), StatusCode::Success);
  EXPECT_TRUE(lists.MatchesAlert(Alert("sh")));
  EXPECT_TRUE(lists.MatchesAlert(Alert("vi")));

  const auto unreadable = std::make_shared<Value::Map>(Json(R"({"entries":{}})"));
  // The user failure is returned; the global list still loads in the same call.
  EXPECT_EQ(lists.Set(unreadable, ListDocument(NameIs("g", "ed"))), StatusCode::InvalidType);
  EXPECT_FALSE(lists.MatchesAlert(Alert("sh")));
  EXPECT_TRUE(lists.MatchesAlert(Alert("ed")));
  // The global failure wins over a user success.
  EXPECT_EQ(lists.Set(ListDocument(NameIs("u", "sh")), std::make_shared<Value::Map>()),
            StatusCode::NotFound);
  EXPECT_TRUE(lists.MatchesAlert(Alert("sh")));
  EXPECT_FALSE(lists.MatchesAlert(Alert("ed")));
}

TEST(Exceptionlist, UserListFirstAndGlobalHitsInMetrics) {
  Exceptionlist lists;
  ASSERT_EQ(lists.Set(ListDocument(NameIs("u", "sh")), nullptr), StatusCode::Success);
  ASSERT_EQ(lists.Set(nullptr, ListDocument(NameIs("g1", "sh") + "," + NameIs("g2", "vi") + "," +
                                            NameIs("g3", "ed"))),
            StatusCode::Success);
  EXPECT_EQ(Metrics(lists), "{}");

  struct Case {
    const char* name;
    bool matches;
    int32_t kind;  // 0: nothing written
    size_t traced;
  };
  for (const Case& c : std::vector<Case>{{"sh", true, 1, 1}, {"vi", true, 2, 0},
                                         {"vi", true, 2, 0}, {"cat", false, 0, 0}}) {
    LogCapture log({LogTrace});
    ExceptionMatchKind kind{};
    EXPECT_EQ(lists.MatchesAlert(Alert(c.name), &kind), c.matches) << c.name;
    EXPECT_EQ(static_cast<int32_t>(kind), c.kind) << c.name;
    EXPECT_EQ(log.Count("Alert matches an exception"), c.traced) << c.name;
  }
  EXPECT_TRUE(lists.MatchesAlert(Alert("vi")));  // no out-parameter
  // g1 also matches "sh" but the user list answered first.
  EXPECT_EQ(Metrics(lists), R"({"global":{"entries":[{"counts":3,"id":"g2"}]}})");
}

TEST(Exceptionlist, MatchesWhileSetReloads) {
  Exceptionlist lists;
  ASSERT_EQ(lists.Set(nullptr, ListDocument(NameIs("g", "sh"))), StatusCode::Success);
  std::atomic<bool> stop{false};
  std::atomic<size_t> wrong{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i)
    readers.emplace_back([&] {
      const Value::Map alert = Alert("sh");
      while (!stop.load())
        if (!lists.MatchesAlert(alert)) ++wrong;
    });
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(lists.Set(nullptr, ListDocument(NameIs("g", "sh"))), StatusCode::Success);
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0u);
}

}  // namespace
