#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "RecordingInstrumentation.h"
#include "TvqIndices.h"
#include "TvqOther.h"
#include "Tvqapi.h"

// The engine alone, through an in-process transport.
namespace trovex::tvqapi {
namespace {

using ::trovex::testing::RecordingInstrumentation;

struct Capture : Transport, Instrumented {
  std::vector<HttpRequest> sent;
  std::shared_ptr<Instrumentation> instrumentation;
  Reply Perform(HttpRequest& request) override {
    request.header.Set("Authorization", "Basic c2VjcmV0");
    sent.push_back(request);
    auto response = std::make_shared<HttpResponse>();
    response->statusCode = 200;
    return {response, {}};
  }
  std::shared_ptr<Instrumentation> InstrumentationEnabled() override { return instrumentation; }
};

// Start gives no span; BeforeRequest may throw.
struct SpanlessInstrumentation : RecordingInstrumentation {
  bool throwBefore = false;
  std::vector<ContextPtr> closed;
  ContextPtr Start(const ContextPtr& ctx, std::string_view name) override {
    RecordingInstrumentation::Start(ctx, name);
    return nullptr;
  }
  void BeforeRequest(HttpRequest& request, std::string_view endpoint) override {
    RecordingInstrumentation::BeforeRequest(request, endpoint);
    if (throwBefore) throw std::runtime_error("hook failed");
  }
  void Close(const ContextPtr& span) override {
    RecordingInstrumentation::Close(span);
    closed.push_back(span);
  }
};

TEST(EngineTest, StartWithoutSpanAndAThrowingHookCloseOnce) {
  Capture transport;
  auto instrumentation = std::make_shared<SpanlessInstrumentation>();
  transport.instrumentation = instrumentation;
  API api = New(&transport);
  auto ctx = Context::WithCancel(Context::Background());
  ASSERT_TRUE(api.Watcher->GetWatch("w", api.Watcher->GetWatch.WithContext(ctx)).ok());
  EXPECT_EQ(transport.sent.at(0).ctx, ctx);  // the call's own context when Start gives none
  ASSERT_EQ(instrumentation->closed.size(), 1u);
  EXPECT_EQ(instrumentation->closed[0], nullptr);

  instrumentation->events.clear();
  instrumentation->throwBefore = true;
  EXPECT_THROW((void)api.Watcher->Start(), std::runtime_error);
  EXPECT_EQ(instrumentation->events,
            (std::vector<std::string>{"Start watcher.start", "BeforeRequest watcher.start", "Close"}));
}

TEST(EngineTest, CallerHeadersAreCopiedAndContentTypeDefaultsOnlyWhenMissingOrEmpty) {
  Capture transport;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> header;
    std::string contentType;
  } cases[] = {
      {"none", {}, "application/json"},
      {"lower case name", {{"content-type", "text/plain"}}, "text/plain"},
      {"empty first value", {{"Content-Type", ""}}, "application/json"},
  };
  for (const auto& c : cases) {
    transport.sent.clear();
    IndicesCreateRequest record;
    record.Index = "i";
    record.Body = MakeBody("{}");
    for (const auto& [name, value] : c.header) record.Header.Add(name, value);
    ASSERT_TRUE(record.Do(nullptr, transport).ok()) << c.name;
    const auto* values = transport.sent.at(0).header.Values("Content-Type");
    ASSERT_TRUE(values) << c.name;
    EXPECT_EQ(*values, std::vector<std::string>{c.contentType}) << c.name;
    EXPECT_FALSE(record.Header.Has("Authorization")) << c.name;
  }
}

TEST(EngineTest, AnyValueOfEveryNumberKind) {
  EXPECT_EQ(AnyValue(1234567.5).Text(), "1.2345675e+06");
  EXPECT_EQ(AnyValue(1e-5).Text(), "1e-05");
  EXPECT_EQ(AnyValue(0.1f).Text(), "0.1");
  EXPECT_EQ(AnyValue(1e6f).Text(), "1e+06");
  EXPECT_EQ(AnyValue(18446744073709551615ull).Text(), "18446744073709551615");
  EXPECT_EQ(AnyValue(7u).Text(), "7");
}

// Random bytes as one part stay one segment and decode back to themselves.
TEST(EngineTest, RandomPartsKeepTheirSegment) {
  std::mt19937 random(58);
  Capture transport;
  for (int round = 0; round < 300; ++round) {
    std::string part;
    int length = static_cast<int>(random() % 12);
    for (int i = 0; i < length; ++i) part += static_cast<char>(random() % 256);
    for (auto dialect : {engine::Dialect::Segment, engine::Dialect::Pchar, engine::Dialect::Caller}) {
      std::string text = part;
      if (dialect == engine::Dialect::Caller) std::erase(text, '%');
      std::string escaped = engine::EscapePart(text, dialect);
      EXPECT_EQ(escaped.find_first_of("/?#"), std::string::npos);
      auto url = Url::Parse("http:///a/" + escaped + "/b");
      ASSERT_TRUE(url.ok()) << escaped;
      EXPECT_EQ(url.value().path, "/a/" + text + "/b");
    }
  }
}

}  // namespace
}  // namespace trovex::tvqapi
