#include <gtest/gtest.h>

#include <functional>

#include "RecordedClientTest.h"
#include "RecordingInstrumentation.h"
#include "TestServer.h"
#include "Trovex.h"

// Search templates and the other searches, by-query updates, reindex and rethrottle, and stored
// scripts, as the loopback server receives them from a real client.
namespace trovex {
namespace {

using namespace std::chrono_literals;
using testing::RecordingInstrumentation;
using tvqapi::API;
using tvqapi::Response;

std::shared_ptr<Body> Json() { return MakeBody("{\"query\":{\"match_all\":{}}}"); }
constexpr const char* kJson = "{\"query\":{\"match_all\":{}}}";

class CoreRequestsTest : public testing::RecordedClientTest {};

struct Sent {
  const char* name;
  std::function<Result<Response>(const API&)> call;
  std::string method;
  std::string path;  // as on the wire
  std::string query;
  std::string body;  // empty: none
  std::string contentType;
  std::vector<std::string> parts;
  bool bodyHook;  // the member has a body field, so RecordRequestBody is called
};

TEST_F(CoreRequestsTest, RequestsAsTheServerRecordsThem) {
  const std::string ndjson = "{}\n{\"id\":\"t\"}\n";
  const Sent cases[] = {
      // search templates and the other searches
      {"search template without index", [](const API& a) { return a.SearchTemplate(Json()); }, "POST", "/_search/template", "",
       kJson, "application/json", {}, true},
      {"search template on two indices",
       [](const API& a) {
         return a.SearchTemplate(Json(), a.SearchTemplate.WithIndex({"a", "b"}), a.SearchTemplate.WithRouting({"r1", "r2"}),
                                 a.SearchTemplate.WithScroll(90s), a.SearchTemplate.WithProfile(false));
       },
       "POST", "/a,b/_search/template", "profile=false&routing=r1%2Cr2&scroll=90000ms", kJson, "application/json",
       {"index=a,b"}, true},
      {"search template without body", [](const API& a) { return a.SearchTemplate(nullptr); }, "POST", "/_search/template",
       "", "", "", {}, true},
      {"msearch template gets the default type",
       [&](const API& a) {
         return a.MsearchTemplate(MakeBody(ndjson), a.MsearchTemplate.WithMaxConcurrentSearches(0));
       },
       "POST", "/_msearch/template", "max_concurrent_searches=0", ndjson, "application/json", {}, true},
      {"msearch template keeps the caller's type",
       [&](const API& a) {
         return a.MsearchTemplate(MakeBody(ndjson), a.MsearchTemplate.WithIndex({"logs"}),
                                  a.MsearchTemplate.WithHeader("Content-Type", "application/x-ndjson"));
       },
       "POST", "/logs/_msearch/template", "", ndjson, "application/x-ndjson", {"index=logs"}, true},
      {"render template without id", [](const API& a) { return a.RenderSearchTemplate(); }, "POST", "/_render/template", "",
       "", "", {}, true},
      {"render template t1",
       [](const API& a) {
         return a.RenderSearchTemplate(a.RenderSearchTemplate.WithTemplateID("t1"), a.RenderSearchTemplate.WithBody(Json()));
       },
       "POST", "/_render/template/t1", "", kJson, "application/json", {"id=t1"}, true},
      {"search shards",
       [](const API& a) {
         return a.SearchShards(a.SearchShards.WithIndex({"i"}), a.SearchShards.WithRouting("a,b"),
                               a.SearchShards.WithLocal(true));
       },
       "POST", "/i/_search_shards", "local=true&routing=a%2Cb", "", "", {"index=i"}, false},
      {"search shards keeps a caller's type",
       [](const API& a) { return a.SearchShards(a.SearchShards.WithHeader("Content-Type", "application/json")); }, "POST",
       "/_search_shards", "", "", "application/json", {}, false},
      {"mvt takes x, y, zoom and writes zoom, x, y",
       [](const API& a) { return a.SearchMvt({"geo"}, "location", 65, 42, 7); }, "POST", "/geo/_mvt/location/7/65/42", "", "",
       "", {"index=geo", "field=location", "zoom=7", "x=65", "y=42"}, true},
      {"mvt zoom 0 and x -3", [](const API& a) { return a.SearchMvt({"geo"}, "location", -3, 42, 0); }, "POST",
       "/geo/_mvt/location/0/-3/42", "", "", "", {"index=geo", "field=location", "zoom=0", "x=-3", "y=42"}, true},
      {"mvt empty field, body and boolean total hits",
       [](const API& a) {
         return a.SearchMvt({"a", "b"}, "", 1, 2, 3, a.SearchMvt.WithBody(Json()), a.SearchMvt.WithTrackTotalHits(true),
                            a.SearchMvt.WithGridType("grid"), a.SearchMvt.WithExtent(0));
       },
       "POST", "/a,b/_mvt//3/1/2", "extent=0&grid_type=grid&track_total_hits=true", kJson, "application/json",
       {"index=a,b", "field=", "zoom=3", "x=1", "y=2"}, true},
      {"mvt integer total hits",
       [](const API& a) { return a.SearchMvt({"g"}, "f", 0, 0, 0, a.SearchMvt.WithTrackTotalHits(10000)); }, "POST",
       "/g/_mvt/f/0/0/0", "track_total_hits=10000", "", "", {"index=g", "field=f", "zoom=0", "x=0", "y=0"}, true},
      {"mvt text total hits",
       [](const API& a) {
         return a.SearchMvt({"g"}, "f", 1, 1, 1, a.SearchMvt.WithTrackTotalHits("false"), a.SearchMvt.WithWithLabels(true));
       },
       "POST", "/g/_mvt/f/1/1/1", "track_total_hits=false&with_labels=true", "", "",
       {"index=g", "field=f", "zoom=1", "x=1", "y=1"}, true},
      {"field caps without index", [](const API& a) { return a.FieldCaps(); }, "POST", "/_field_caps", "", "", "", {}, true},
      {"field caps lists",
       [](const API& a) {
         return a.FieldCaps(a.FieldCaps.WithIndex({"i"}), a.FieldCaps.WithFields({"a", "b*"}),
                            a.FieldCaps.WithIncludeUnmapped(false), a.FieldCaps.WithBody(Json()));
       },
       "POST", "/i/_field_caps", "fields=a%2Cb%2A&include_unmapped=false", kJson, "application/json", {"index=i"}, true},
      {"terms enum", [](const API& a) { return a.TermsEnum({"i"}, a.TermsEnum.WithBody(Json())); }, "POST", "/i/_terms_enum",
       "", kJson, "application/json", {"index=i"}, true},
      {"rank eval without index", [](const API& a) { return a.RankEval(Json()); }, "POST", "/_rank_eval", "", kJson,
       "application/json", {}, true},
      {"rank eval on an index",
       [](const API& a) {
         return a.RankEval(Json(), a.RankEval.WithIndex({"i", "j"}), a.RankEval.WithSearchType("dfs_query_then_fetch"));
       },
       "POST", "/i,j/_rank_eval", "search_type=dfs_query_then_fetch", kJson, "application/json", {"index=i,j"}, true},
      {"explain",
       [](const API& a) {
         return a.Explain("logs", "42", a.Explain.WithQuery("a b"), a.Explain.WithSourceIncludes({"x", "y"}));
       },
       "POST", "/logs/_explain/42", "_source_includes=x%2Cy&q=a+b", "", "", {"index=logs", "id=42"}, true},
      {"explain with empty id", [](const API& a) { return a.Explain("logs", ""); }, "POST", "/logs/_explain/", "", "", "",
       {"index=logs", "id="}, true},
      {"knn search",
       [](const API& a) { return a.KnnSearch({"v1", "v2"}, a.KnnSearch.WithRouting({"r"}), a.KnnSearch.WithBody(Json())); },
       "POST", "/v1,v2/_knn_search", "routing=r", kJson, "application/json", {"index=v1,v2"}, true},

      // by-query updates, reindex and rethrottle
      {"delete by query on two indices", [](const API& a) { return a.DeleteByQuery({"logs", "metrics"}, Json()); }, "POST",
       "/logs,metrics/_delete_by_query", "", kJson, "application/json", {"index=logs,metrics"}, true},
      {"delete by query parameters",
       [](const API& a) {
         return a.DeleteByQuery({"i"}, nullptr, a.DeleteByQuery.WithTimeout(90s), a.DeleteByQuery.WithScroll(0ns),
                                a.DeleteByQuery.WithSearchTimeout(0ns), a.DeleteByQuery.WithRequestsPerSecond(0),
                                a.DeleteByQuery.WithSlices(4), a.DeleteByQuery.WithQuery("user:x"),
                                a.DeleteByQuery.WithRefresh(true), a.DeleteByQuery.WithSort({"a:asc", "b"}));
       },
       "POST", "/i/_delete_by_query", "q=user%3Ax&refresh=true&requests_per_second=0&slices=4&sort=a%3Aasc%2Cb&timeout=90000ms",
       "", "", {"index=i"}, true},
      {"update by query parameters",
       [](const API& a) {
         return a.UpdateByQuery({"i"}, a.UpdateByQuery.WithVersionType(true), a.UpdateByQuery.WithPipeline("p"),
                                a.UpdateByQuery.WithSlices("auto"), a.UpdateByQuery.WithRequestsPerSecond(-1),
                                a.UpdateByQuery.WithSearchTimeout(500us));
       },
       "POST", "/i/_update_by_query", "pipeline=p&requests_per_second=-1&search_timeout=500000nanos&slices=auto&version_type=true",
       "", "", {"index=i"}, true},
      {"update by query with body and false version type",
       [](const API& a) {
         return a.UpdateByQuery({"a", "b"}, a.UpdateByQuery.WithBody(Json()), a.UpdateByQuery.WithVersionType(false));
       },
       "POST", "/a,b/_update_by_query", "version_type=false", kJson, "application/json", {"index=a,b"}, true},
      {"reindex",
       [](const API& a) { return a.Reindex(Json(), a.Reindex.WithSlices(true), a.Reindex.WithWaitForCompletion(false)); },
       "POST", "/_reindex", "slices=true&wait_for_completion=false", kJson, "application/json", {}, true},
      {"reindex without body", [](const API& a) { return a.Reindex(nullptr, a.Reindex.WithMaxDocs(0)); }, "POST", "/_reindex",
       "max_docs=0", "", "", {}, true},
      {"delete by query rethrottle", [](const API& a) { return a.DeleteByQueryRethrottle("node:1", 5); }, "POST",
       "/_delete_by_query/node%3A1/_rethrottle", "requests_per_second=5", "", "", {"task_id=node:1"}, false},
      {"update by query rethrottle without rate",
       [](const API& a) { return a.UpdateByQueryRethrottle("t1", std::nullopt); }, "POST", "/_update_by_query/t1/_rethrottle",
       "", "", "", {"task_id=t1"}, false},
      {"reindex rethrottle with empty task", [](const API& a) { return a.ReindexRethrottle("", 0); }, "POST",
       "/_reindex//_rethrottle", "requests_per_second=0", "", "", {"task_id="}, false},
      {"rethrottle keeps a caller's type without a body",
       [](const API& a) {
         return a.ReindexRethrottle("t", -1, a.ReindexRethrottle.WithHeader("Content-Type", "text/plain"));
       },
       "POST", "/_reindex/t/_rethrottle", "requests_per_second=-1", "", "text/plain", {"task_id=t"}, false},

      // stored scripts
      {"put script with context",
       [](const API& a) { return a.PutScript("s1", Json(), a.PutScript.WithScriptContext("c1")); }, "PUT",
       "/_scripts/s1/c1", "context=c1", kJson, "application/json", {"id=s1", "context=c1"}, true},
      {"put script without context",
       [](const API& a) {
         return a.PutScript("s1", Json(), a.PutScript.WithMasterTimeout(30s), a.PutScript.WithTimeout(0ns));
       },
       "PUT", "/_scripts/s1", "master_timeout=30000ms", kJson, "application/json", {"id=s1"}, true},
      {"put script with empty id and a context",
       [](const API& a) { return a.PutScript("", nullptr, a.PutScript.WithScriptContext("c 1")); }, "PUT", "/_scripts//c%201",
       "context=c+1", "", "", {"id=", "context=c 1"}, true},
      {"get script", [](const API& a) { return a.GetScript("s1", a.GetScript.WithMasterTimeout(500us)); }, "GET",
       "/_scripts/s1", "master_timeout=500000nanos", "", "", {"id=s1"}, false},
      {"get script with empty id", [](const API& a) { return a.GetScript(""); }, "GET", "/_scripts/", "", "", "", {"id="},
       false},
      {"delete script", [](const API& a) { return a.DeleteScript("s/1", a.DeleteScript.WithTimeout(1min)); }, "DELETE",
       "/_scripts/s%2F1", "timeout=60000ms", "", "", {"id=s/1"}, false},
      {"delete script with empty id", [](const API& a) { return a.DeleteScript(""); }, "DELETE", "/_scripts/", "", "", "",
       {"id="}, false},
      {"script contexts with common parameters",
       [](const API& a) {
         return a.GetScriptContext(a.GetScriptContext.WithPretty(), a.GetScriptContext.WithFilterPath({"contexts.name"}));
       },
       "GET", "/_script_context", "filter_path=contexts.name&pretty=true", "", "", {}, false},
      {"script languages", [](const API& a) { return a.GetScriptLanguages(); }, "GET", "/_script_language", "", "", "", {},
       false},
      {"cobrinth execute without body", [](const API& a) { return a.ScriptsCobrinthExecute(); }, "POST",
       "/_scripts/cobrinth/_execute", "", "", "", {}, true},
      {"cobrinth execute with body",
       [](const API& a) { return a.ScriptsCobrinthExecute(a.ScriptsCobrinthExecute.WithBody(Json())); }, "POST",
       "/_scripts/cobrinth/_execute", "", kJson, "application/json", {}, true},
  };
  for (const auto& c : cases) {
    server_->ClearRequests();
    instrumentation_->events.clear();
    auto result = c.call(Api());
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().Message();
    EXPECT_GT(result.value().StatusCode, 0) << c.name;
    auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    const auto& got = requests[0];
    EXPECT_EQ(got.method, c.method) << c.name;
    EXPECT_EQ(got.rawPath, c.path) << c.name;
    EXPECT_EQ(got.rawQuery, c.query) << c.name;
    EXPECT_EQ(got.body, c.body) << c.name;
    EXPECT_EQ(got.Header("Content-Type"), c.contentType) << c.name;
    EXPECT_EQ(instrumentation_->PathParts(), c.parts) << c.name;
    EXPECT_EQ(instrumentation_->Saw("RecordRequestBody "), c.bodyHook) << c.name;
  }
}

TEST_F(CoreRequestsTest, RequiredPartsFailBeforeAnythingIsSent) {
  struct Refused {
    const char* name;
    std::function<Result<Response>(const API&)> call;
    std::string endpoint;
    std::string message;
  };
  const std::string index = "index is required and cannot be nil or empty";
  const Refused cases[] = {
      {"mvt without index and zoom", [](const API& a) { return a.SearchMvt({}, "f", 1, 2, std::nullopt); }, "search_mvt", index},
      {"mvt without zoom", [](const API& a) { return a.SearchMvt({"g"}, "f", 1, 2, std::nullopt); }, "search_mvt",
       "zoom is required and cannot be nil"},
      {"mvt without x and y", [](const API& a) { return a.SearchMvt({"g"}, "f", std::nullopt, std::nullopt, 0); },
       "search_mvt", "x is required and cannot be nil"},
      {"mvt without y", [](const API& a) { return a.SearchMvt({"g"}, "f", 0, std::nullopt, 0); }, "search_mvt",
       "y is required and cannot be nil"},
      {"terms enum", [](const API& a) { return a.TermsEnum({}, a.TermsEnum.WithBody(Json())); }, "terms_enum", index},
      {"knn search", [](const API& a) { return a.KnnSearch({}); }, "knn_search", index},
      {"delete by query", [](const API& a) { return a.DeleteByQuery({}, Json()); }, "delete_by_query", index},
      {"update by query", [](const API& a) { return a.UpdateByQuery({}, a.UpdateByQuery.WithTimeout(1s)); },
       "update_by_query", index},
  };
  for (const auto& c : cases) {
    instrumentation_->events.clear();
    auto result = c.call(Api());
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().Message(), c.message) << c.name;
    EXPECT_EQ(instrumentation_->events, (std::vector<std::string>{"Start " + c.endpoint, "Close"})) << c.name;
  }
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(CoreRequestsTest, SpanOfASentRequest) {
  ASSERT_TRUE(Api().PutScript("s1", Json(), Api().PutScript.WithScriptContext("c1")).ok());
  EXPECT_EQ(instrumentation_->events,
            (std::vector<std::string>{"Start put_script", "RecordPathPart id=s1", "RecordPathPart context=c1",
                                      "BeforeRequest put_script", "RecordRequestBody put_script", "AfterResponse",
                                      "AfterRequest trovex put_script", "Close"}));
}

}  // namespace
}  // namespace trovex
