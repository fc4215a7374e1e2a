#include <gtest/gtest.h>

#include <functional>

#include "RecordedClientTest.h"
#include "TvqIndices.h"

// Index requests whose shapes one set of values per row cannot show: lists of one empty name,
// which of two required lists is checked first, and the two escapings inside one group.
namespace trovex {
namespace {

using tvqapi::API;
using tvqapi::Response;

class IndicesRequestsTest : public testing::RecordedClientTest {};

TEST_F(IndicesRequestsTest, PathShapes) {
  struct Case {
    const char* name;
    std::function<Result<Response>(const API&)> call;
    std::string method, path, query;
  };
  const Case cases[] = {
      // A list of one empty name passes the check and leaves an empty segment.
      {"delete one empty index", [](const API& a) { return a.Indices->Delete({""}); }, "DELETE", "/", ""},
      {"open one empty index", [](const API& a) { return a.Indices->Open({""}); }, "POST", "//_open", ""},
      {"rollover without new index", [](const API& a) { return a.Indices->Rollover("logs"); }, "POST", "/logs/_rollover", ""},
      {"rollover with new index",
       [](const API& a) { return a.Indices->Rollover("logs", a.Indices->Rollover.WithNewIndex("logs-2")); }, "POST",
       "/logs/_rollover/logs-2", ""},
      {"get alias name only", [](const API& a) { return a.Indices->GetAlias(a.Indices->GetAlias.WithName({"a", "b"})); }, "GET",
       "/_alias/a,b", ""},
      {"analyze index also in query", [](const API& a) { return a.Indices->Analyze(a.Indices->Analyze.WithIndex("logs")); }, "POST",
       "/logs/_analyze", "index=logs"},
      {"put template order 0",
       [](const API& a) { return a.Indices->PutTemplate("t", nullptr, a.Indices->PutTemplate.WithOrder(0)); }, "PUT", "/_template/t",
       "order=0"},
      // The caller's own escape passes under the index frame, the data-stream eight escape "%".
      {"caller escape passes", [](const API& a) { return a.Indices->Get({"%41"}); }, "GET", "/%41", ""},
      {"pchar escapes the percent", [](const API& a) { return a.Indices->Unfreeze("%41"); }, "POST", "/%2541/_unfreeze", ""},
      {"data stream stats one name", [](const API& a) { return a.Indices->DataStreamsStats(a.Indices->DataStreamsStats.WithName({"x"})); },
       "GET", "/_data_stream/x/_stats", ""},
  };
  for (const auto& c : cases) {
    server_->ClearRequests();
    auto result = c.call(Api());
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().Message();
    auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    const auto& got = requests[0];
    EXPECT_EQ(got.method, c.method) << c.name;
    EXPECT_EQ(got.rawPath, c.path) << c.name;
    EXPECT_EQ(got.rawQuery, c.query) << c.name;
  }
}

TEST_F(IndicesRequestsTest, DeleteAliasChecksTheIndexBeforeTheName) {
  auto result = Api().Indices->DeleteAlias({}, {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(), "index is required and cannot be nil or empty");
  result = Api().Indices->DeleteAlias({"i"}, {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(), "name is required and cannot be nil or empty");
  EXPECT_TRUE(server_->Requests().empty());
}

}  // namespace
}  // namespace trovex
