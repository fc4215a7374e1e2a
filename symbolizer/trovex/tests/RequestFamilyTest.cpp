#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "RecordingInstrumentation.h"
#include "Tvqapi.h"

namespace trovex::tvqapi {
namespace {

using namespace std::chrono_literals;

using ::trovex::testing::RecordingInstrumentation;

struct FakeTransport : Transport, Instrumented {
  std::vector<HttpRequest> sent;
  std::shared_ptr<RecordingInstrumentation> instrumentation = std::make_shared<RecordingInstrumentation>();
  Error fail;
  int status = 200;

  Reply Perform(HttpRequest& request) override {
    sent.push_back(request);
    if (fail) return {nullptr, fail};
    auto response = std::make_shared<HttpResponse>();
    response->statusCode = status;
    response->header.Set("X-Answer", "yes");
    response->body = MakeBody("{}");
    return {response, {}};
  }
  std::shared_ptr<Instrumentation> InstrumentationEnabled() override { return instrumentation; }
};

struct Case {
  const char* name;
  std::function<Result<Response>(const API&)> call;
  std::string method;
  std::string path;
  std::string query;
  std::string contentType;
  std::vector<std::string> parts;
};

std::shared_ptr<Body> JsonBody() { return MakeBody("{\"query\":{\"match_all\":{}}}"); }

TEST(RequestFamilyTest, PathsQueriesAndHeaders) {
  const Case cases[] = {
      {"search without fields", [](const API& a) { return a.Search(); }, "POST", "/_search", "", "", {}},
      {"search two indices", [](const API& a) { return a.Search(a.Search.WithIndex({"a", "b"})); }, "POST", "/a,b/_search", "", "", {"index=a,b"}},
      {"search index needing escapes", [](const API& a) { return a.Search(a.Search.WithIndex({"x/y?#"})); }, "POST",
       "/x%2Fy%3F%23/_search", "", "", {"index=x/y?#"}},
      {"zero size and false explain", [](const API& a) { return a.Search(a.Search.WithSize(0), a.Search.WithExplain(false)); },
       "POST", "/_search", "explain=false&size=0", "", {}},
      {"name order, not field order",
       [](const API& a) { return a.Search(a.Search.WithSize(10), a.Search.WithFilterPath({"hits.hits"})); }, "POST",
       "/_search", "filter_path=hits.hits&size=10", "", {}},
      {"symbolizer search",
       [](const API& a) {
         return a.Search(a.Search.WithSize(10), a.Search.WithTrackTotalHits(false), a.Search.WithSource({"x", "y"}));
       },
       "POST", "/_search", "_source=x%2Cy&size=10&track_total_hits=false", "", {}},
      {"track total hits number", [](const API& a) { return a.Search(a.Search.WithTrackTotalHits(100)); }, "POST", "/_search",
       "track_total_hits=100", "", {}},
      {"scroll of a minute", [](const API& a) { return a.Search(a.Search.WithScroll(1min)); }, "POST", "/_search",
       "scroll=60000ms", "", {}},
      {"scroll below a millisecond", [](const API& a) { return a.Search(a.Search.WithScroll(500us)); }, "POST", "/_search",
       "scroll=500000nanos", "", {}},
      {"body gets json", [](const API& a) { return a.Search(a.Search.WithBody(JsonBody())); }, "POST", "/_search", "",
       "application/json", {}},
      {"custom content type stays",
       [](const API& a) {
         return a.Search(a.Search.WithBody(JsonBody()), a.Search.WithHeader("content-type", "application/x-ndjson"));
       },
       "POST", "/_search", "", "application/x-ndjson", {}},
      {"count min score zero", [](const API& a) { return a.Count(a.Count.WithMinScore(0)); }, "POST", "/_count", "min_score=0",
       "", {}},
      {"msearch", [](const API& a) { return a.Msearch(MakeBody("{}\n{}\n"), a.Msearch.WithIndex({"i"})); }, "POST",
       "/i/_msearch", "", "application/json", {"index=i"}},
      {"point in time", [](const API& a) { return a.OpenPointInTime({"i"}, "1m"); }, "POST", "/i/_pit", "keep_alive=1m", "",
       {"index=i"}},
      {"close point in time", [](const API& a) { return a.ClosePointInTime(); }, "DELETE", "/_pit", "", "", {}},
      {"clear scroll without ids", [](const API& a) { return a.ClearScroll(); }, "DELETE", "/_search/scroll", "", "", {}},
      {"clear scroll with ids", [](const API& a) { return a.ClearScroll(a.ClearScroll.WithScrollID({"s1", "s2"})); }, "DELETE",
       "/_search/scroll/s1,s2", "", "", {"scroll_id=s1,s2"}},
      {"scroll", [](const API& a) { return a.Scroll(a.Scroll.WithScroll(1min), a.Scroll.WithScrollID("abc")); }, "POST",
       "/_search/scroll", "scroll=60000ms&scroll_id=abc", "", {}},
      {"info", [](const API& a) { return a.Info(); }, "GET", "/", "", "", {}},
      {"ping", [](const API& a) { return a.Ping(); }, "HEAD", "/", "", "", {}},
      {"index without id", [](const API& a) { return a.Index("profiling-returnpads-private", JsonBody()); }, "POST",
       "/profiling-returnpads-private/_doc", "", "application/json", {"index=profiling-returnpads-private"}},
      {"index with id",
       [](const API& a) { return a.Index("profiling-returnpads-private", JsonBody(), a.Index.WithDocumentID("f00d")); }, "PUT",
       "/profiling-returnpads-private/_doc/f00d", "", "application/json",
       {"index=profiling-returnpads-private", "id=f00d"}},
      {"index keeps smile",
       [](const API& a) { return a.Index("i", JsonBody(), a.Index.WithHeader("Content-Type", "application/smile")); }, "POST",
       "/i/_doc", "", "application/smile", {"index=i"}},
      {"mget without index", [](const API& a) { return a.Mget(JsonBody()); }, "POST", "/_mget", "", "application/json", {}},
      {"mtermvectors without index", [](const API& a) { return a.Mtermvectors(); }, "POST", "/_mtermvectors", "", "", {}},
      {"termvectors without id", [](const API& a) { return a.Termvectors("i"); }, "POST", "/i/_termvectors", "", "",
       {"index=i"}},
      {"get with empty parts", [](const API& a) { return a.Get("", ""); }, "GET", "//_doc/", "", "", {"index=", "id="}},
      {"exists", [](const API& a) { return a.Exists("i", "1"); }, "HEAD", "/i/_doc/1", "", "", {"index=i", "id=1"}},
      {"exists source", [](const API& a) { return a.ExistsSource("i", "1"); }, "HEAD", "/i/_source/1", "", "",
       {"index=i", "id=1"}},
      {"get source", [](const API& a) { return a.GetSource("i", "1"); }, "GET", "/i/_source/1", "", "", {"index=i", "id=1"}},
      {"realtime false", [](const API& a) { return a.Get("i", "1", a.Get.WithRealtime(false)); }, "GET", "/i/_doc/1",
       "realtime=false", "", {"index=i", "id=1"}},
      {"delete version zero and negative seq no",
       [](const API& a) { return a.Delete("i", "1", a.Delete.WithVersion(0), a.Delete.WithIfSeqNo(-3)); }, "DELETE",
       "/i/_doc/1", "if_seq_no=-3&version=0", "", {"index=i", "id=1"}},
      {"update refresh text", [](const API& a) { return a.Update("i", "1", JsonBody(), a.Update.WithRefresh("true")); }, "POST",
       "/i/_update/1", "refresh=true", "application/json", {"index=i", "id=1"}},
      {"get refresh boolean", [](const API& a) { return a.Get("i", "1", a.Get.WithRefresh(true)); }, "GET", "/i/_doc/1",
       "refresh=true", "", {"index=i", "id=1"}},
      {"source includes", [](const API& a) { return a.Get("i", "1", a.Get.WithSourceIncludes({"Symbfile.data"})); }, "GET",
       "/i/_doc/1", "_source_includes=Symbfile.data", "", {"index=i", "id=1"}},
      {"source includes one empty text", [](const API& a) { return a.Get("i", "1", a.Get.WithSourceIncludes({""})); }, "GET",
       "/i/_doc/1", "_source_includes=", "", {"index=i", "id=1"}},
      {"bodyless get keeps a custom content type",
       [](const API& a) { return a.Get("i", "1", a.Get.WithHeader("Content-Type", "application/json")); }, "GET", "/i/_doc/1",
       "", "application/json", {"index=i", "id=1"}},
      {"create", [](const API& a) { return a.Create("", "7", JsonBody()); }, "PUT", "//_create/7", "", "application/json",
       {"index=", "id=7"}},
      {"bulk plain", [](const API& a) { return a.Bulk(MakeBody("{}\n")); }, "POST", "/_bulk", "", "application/json", {}},
      {"bulk without body", [](const API& a) { return a.Bulk(nullptr); }, "POST", "/_bulk", "", "", {}},
      {"bulk into an index", [](const API& a) { return a.Bulk(MakeBody("{}\n"), a.Bulk.WithIndex("idx")); }, "POST",
       "/idx/_bulk", "", "application/json", {"index=idx"}},
      {"bulk require alias false", [](const API& a) { return a.Bulk(nullptr, a.Bulk.WithRequireAlias(false)); }, "POST",
       "/_bulk", "require_alias=false", "", {}},
      {"bulk timeout", [](const API& a) { return a.Bulk(nullptr, a.Bulk.WithTimeout(1500ms)); }, "POST", "/_bulk",
       "timeout=1500ms", "", {}},
      {"bulk short timeout", [](const API& a) { return a.Bulk(nullptr, a.Bulk.WithTimeout(500us)); }, "POST", "/_bulk",
       "timeout=500000nanos", "", {}},
      {"bulk source list", [](const API& a) { return a.Bulk(nullptr, a.Bulk.WithSource({"a", "b"})); }, "POST", "/_bulk",
       "_source=a%2Cb", "", {}},
      {"bulk common parameters",
       [](const API& a) {
         return a.Bulk(nullptr, a.Bulk.WithPretty(), a.Bulk.WithRefresh("wait_for"), a.Bulk.WithFilterPath({"items.*.error"}));
       },
       "POST", "/_bulk", "filter_path=items.%2A.error&pretty=true&refresh=wait_for", "", {}},
      {"bulk custom content type",
       [](const API& a) { return a.Bulk(MakeBody("{}\n"), a.Bulk.WithHeader("Content-Type", "application/x-ndjson")); }, "POST",
       "/_bulk", "", "application/x-ndjson", {}},
      {"later option wins",
       [](const API& a) { return a.Search(a.Search.WithSize(1), a.Search.WithSize(2), a.Search.WithHuman(), a.Search.WithErrorTrace()); },
       "POST", "/_search", "error_trace=true&human=true&size=2", "", {}},
  };
  for (const auto& c : cases) {
    FakeTransport transport;
    API api = New(&transport);
    auto result = c.call(api);
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().Message();
    EXPECT_EQ(result.value().StatusCode, 200) << c.name;
    EXPECT_EQ(result.value().Header.Get("X-Answer"), "yes") << c.name;
    ASSERT_EQ(transport.sent.size(), 1u) << c.name;
    const HttpRequest& sent = transport.sent[0];
    EXPECT_EQ(sent.method, c.method) << c.name;
    EXPECT_EQ(sent.url.EscapedPath(), c.path) << c.name;
    EXPECT_EQ(sent.url.rawQuery, c.query) << c.name;
    EXPECT_EQ(sent.header.Get("Content-Type"), c.contentType) << c.name;
    EXPECT_EQ(transport.instrumentation->PathParts(), c.parts) << c.name;
  }
}

TEST(RequestFamilyTest, HeadersAddUpAndContextReachesTheTransport) {
  FakeTransport transport;
  API api = New(&transport);
  auto ctx = Context::WithCancel(Context::Background());
  auto result = api.Get("i", "1", api.Get.WithHeader("X-One", "a"), api.Get.WithHeader({{"X-One", "b"}, {"x-two", "c"}}),
                        api.Get.WithContext(ctx));
  ASSERT_TRUE(result.ok());
  const auto& header = transport.sent[0].header;
  ASSERT_TRUE(header.Values("X-One"));
  EXPECT_EQ(*header.Values("X-One"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(header.Get("X-Two"), "c");
  EXPECT_EQ(transport.sent[0].ctx, ctx);
}

TEST(RequestFamilyTest, InstrumentationOrderAndFailures) {
  FakeTransport transport;
  API api = New(&transport);
  ASSERT_TRUE(api.Search(api.Search.WithIndex({"a"}), api.Search.WithBody(JsonBody())).ok());
  EXPECT_EQ(transport.instrumentation->events,
            (std::vector<std::string>{"Start search", "RecordPathPart index=a", "BeforeRequest search",
                                      "RecordRequestBody search", "AfterRequest trovex search", "Close"}));

  transport.instrumentation->events.clear();
  ASSERT_TRUE(api.Get("i", "1").ok());
  EXPECT_EQ(transport.instrumentation->events,
            (std::vector<std::string>{"Start get", "RecordPathPart index=i", "RecordPathPart id=1", "BeforeRequest get",
                                      "AfterRequest trovex get", "Close"}));

  transport.instrumentation->events.clear();
  transport.fail = Error::New("connection refused");
  auto failed = api.Bulk(MakeBody("{}\n"));
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "connection refused");
  EXPECT_EQ(transport.instrumentation->events,
            (std::vector<std::string>{"Start bulk", "BeforeRequest bulk", "RecordRequestBody bulk", "AfterRequest trovex bulk",
                                      "RecordError connection refused", "Close"}));

  transport.instrumentation->events.clear();
  auto missing = api.OpenPointInTime({}, "1m");
  EXPECT_EQ(missing.error().Message(), "index is required and cannot be nil or empty");
  EXPECT_EQ(transport.instrumentation->events, (std::vector<std::string>{"Start open_point_in_time", "Close"}));
  EXPECT_EQ(transport.sent.size(), 3u);
}

TEST(RequestFamilyTest, ErrorStatusesAreResponsesAndPlainTransportsHaveNoHooks) {
  struct Plain : Transport {
    HttpRequest last;
    Reply Perform(HttpRequest& request) override {
      last = request;
      auto response = std::make_shared<HttpResponse>();
      response->statusCode = 400;
      return {response, {}};
    }
  } plain;
  API api = New(&plain);
  BulkRequest record;
  record.Index = "direct";
  record.Body = MakeBody("{}\n");
  auto result = record.Do(nullptr, plain);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().StatusCode, 400);
  EXPECT_EQ(plain.last.url.path, "/direct/_bulk");
  ASSERT_TRUE(plain.last.ctx);
  EXPECT_FALSE(plain.last.ctx->Done());
  auto viaTable = api.Search();
  ASSERT_TRUE(viaTable.ok());
  EXPECT_EQ(viaTable.value().StatusCode, 400);
}

TEST(RequestFamilyTest, DurationsAndResponseTexts) {
  struct Duration {
    std::chrono::nanoseconds value;
    const char* text;
  } durations[] = {{999999ns, "999999nanos"}, {1ms, "1ms"}, {1999999ns, "1ms"}, {1min, "60000ms"}, {-5ns, "-5nanos"}};
  for (const auto& d : durations) EXPECT_EQ(formatDuration(d.value), d.text);

  EXPECT_EQ(String(nullptr), "[0 <nil>]");
  EXPECT_EQ(Status(nullptr), "");
  Response ok;
  ok.StatusCode = 200;
  ok.Body = MakeBody("abc");
  EXPECT_EQ(ok.String(), "[200 OK] abc");
  EXPECT_EQ(ReadAll(*ok.Body).value(), "abc");
  EXPECT_EQ(ok.Status(), "200 OK");
  Response empty;
  empty.StatusCode = 204;
  EXPECT_EQ(empty.String(), "[204 No Content] ");
  Response odd;
  odd.StatusCode = 299;
  EXPECT_EQ(odd.Status(), "299 ");

  struct Broken : Body {
    bool closed = false;
    Result<size_t> Read(char*, size_t) override { return Error::New("unexpected EOF"); }
    void Close() override { closed = true; }
  };
  auto broken = std::make_shared<Broken>();
  Response bad;
  bad.StatusCode = 200;
  bad.Body = broken;
  EXPECT_EQ(bad.String(), "<error reading response body: unexpected EOF>");
  EXPECT_TRUE(broken->closed);
}

TEST(RequestFamilyTest, AnyValueDoublesAreShortestDigitsInPercentGLayout) {
  struct Shown {
    double value;
    const char* text;
  } doubles[] = {
      {1234567.0, "1.234567e+06"},
      {0.1 + 0.2, "0.30000000000000004"},
      {62.5, "62.5"},
      {1e6, "1e+06"},
      {999999.0, "999999"},
      {1e-4, "0.0001"},
      {1e-5, "1e-05"},
      {-0.000123, "-0.000123"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {0.0, "0"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : doubles) EXPECT_EQ(AnyValue(c.value).Text(), c.text) << c.text;
}

TEST(RequestFamilyTest, NewRequestKnowsLengthsOfBuffers) {
  auto made = newRequest("POST", "http:///_bulk", MakeBody("abcd"));
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made.value().contentLength, 4);
  ASSERT_TRUE(made.value().getBody);
  EXPECT_EQ(ReadAll(*made.value().getBody().value()).value(), "abcd");
  EXPECT_FALSE(newRequest("BAD METHOD", "http:///", nullptr).ok());
  EXPECT_FALSE(newRequest("GET", "http://host:port/", nullptr).ok());
}

}  // namespace
}  // namespace trovex::tvqapi
