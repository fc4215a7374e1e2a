#include <gtest/gtest.h>

#include <functional>

#include "RecordedClientTest.h"
#include "TvqOther.h"
#include "TvqQuery.h"

// Query-language, ingest and the remaining groups: the segment escaping against the caller's,
// metrics in path and query, optional parts at the start, middle and end, durations and lists.
namespace trovex {
namespace {

using namespace std::chrono_literals;
using tvqapi::API;
using tvqapi::Response;

class OtherRequestsTest : public testing::RecordedClientTest {};

TEST_F(OtherRequestsTest, Shapes) {
  const std::vector<testing::PathShape> cases = {
      {"segment escapes the star", [](const API& a) { return a.GraphExplore({"logs-*", "web"}); }, "/logs-%2A,web/_graph/explore", "",
       {"index=logs-*,web"}},
      {"caller keeps the star", [](const API& a) { return a.AsyncSearch->Submit(a.AsyncSearch->Submit.WithIndex({"logs-*", "web"})); },
       "/logs-*,web/_async_search", "", {"index=logs-*,web"}},
      {"caller keeps its own escape", [](const API& a) { return a.AsyncSearch->Get("a%2Fb"); }, "/_async_search/a%2Fb", "",
       {"id=a%2Fb"}},
      {"segment escapes the percent", [](const API& a) { return a.Watcher->DeleteWatch("a%2Fb"); }, "/_watcher/watch/a%252Fb", "",
       {"id=a%2Fb"}},
      {"graph one empty index", [](const API& a) { return a.GraphExplore({""}); }, "//_graph/explore", "", {"index="}},
      {"watcher stats none", [](const API& a) { return a.Watcher->Stats(); }, "/_watcher/stats", "", {}},
      {"watcher stats two metrics", [](const API& a) { return a.Watcher->Stats(a.Watcher->Stats.WithMetric({"a", "b"})); },
       "/_watcher/stats/a,b", "metric=a%2Cb", {"metric=a,b"}},
      {"watcher stats one empty metric", [](const API& a) { return a.Watcher->Stats(a.Watcher->Stats.WithMetric({""})); },
       "/_watcher/stats/", "metric=", {"metric="}},
      {"ack recorded as watch_id", [](const API& a) { return a.Watcher->AckWatch("w", a.Watcher->AckWatch.WithActionID({"x"})); },
       "/_watcher/watch/w/_ack/x", "", {"watch_id=w", "action_id=x"}},
      {"optional part at the start", [](const API& a) { return a.HubrikMsearch(nullptr, a.HubrikMsearch.WithIndex("i")); },
       "/i/_hubrik/_hubrik_msearch", "", {"index=i"}},
      {"optional part in the middle", [](const API& a) { return a.Monitoring->Bulk(nullptr, a.Monitoring->Bulk.WithDocumentType("t")); },
       "/_monitoring/t/bulk", "", {"type=t"}},
      {"optional part at the end left out", [](const API& a) { return a.DrevloGetPipeline(); }, "/_drevlo/pipeline", "", {}},
      {"rule before set in the call", [](const API& a) { return a.SynonymsGetSynonymRule("r", "s"); }, "/_synonyms/s/r", "",
       {"set_id=s", "rule_id=r"}},
      {"q key and sorted query",
       [](const API& a) {
         const auto& f = a.SearchApplicationList;
         return f(f.WithSize(5), f.WithQuery("x y"), f.WithFrom(0));
       },
       "/_application/search_application", "from=0&q=x+y&size=5", {}},
      {"if_version 0 and durations",
       [](const API& a) {
         const auto& f = a.Ingest->PutPipeline;
         return f("p", nullptr, f.WithIfVersion(0), f.WithMasterTimeout(90s), f.WithTimeout(500us));
       },
       "/_ingest/pipeline/p", "if_version=0&master_timeout=90000ms&timeout=500000nanos", {"id=p"}},
      {"version -1",
       [](const API& a) { return a.Watcher->PutWatch("w", a.Watcher->PutWatch.WithVersion(-1)); }, "/_watcher/watch/w", "version=-1",
       {"id=w"}},
      {"duration below two milliseconds", [](const API& a) { return a.ProfilingStatus(a.ProfilingStatus.WithTimeout(1999999ns)); },
       "/_profiling/status", "timeout=1ms", {}},
      {"list of one empty element", [](const API& a) { return a.ConnectorList(a.ConnectorList.WithIndexName({""})); }, "/_connector",
       "index_name=", {}},
      {"put without body field", [](const API& a) { return a.ConnectorSyncJobCheckIn("j"); },
       "/_connector/_sync_job/j/_check_in", "", {"connector_sync_job_id=j"}},
  };
  ExpectShapes(cases);
}

// Options belong to their call: nothing of one call's record reaches the next.
TEST_F(OtherRequestsTest, TwoCallsOfOneEntryStayApart) {
  const auto& f = Api().SynonymsGetSynonymsSets;
  ASSERT_TRUE(f(f.WithFrom(1), f.WithHeader("X-A", "1")).ok());
  ASSERT_TRUE(f(f.WithSize(2)).ok());
  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].rawQuery, "from=1");
  EXPECT_EQ(requests[1].rawQuery, "size=2");
  EXPECT_EQ(requests[0].Header("X-A"), "1");
  EXPECT_EQ(requests[1].Header("X-A"), "");
}

}  // namespace
}  // namespace trovex
