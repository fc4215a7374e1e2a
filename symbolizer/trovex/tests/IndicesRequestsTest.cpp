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
  const std::vector<testing::PathShape> cases = {
      // A list of one empty name passes the check and leaves an empty segment.
      {"delete one empty index", [](const API& a) { return a.Indices->Delete({""}); }, "/", "", {"index="}, "DELETE"},
      {"open one empty index", [](const API& a) { return a.Indices->Open({""}); }, "//_open", "", {"index="}, "POST"},
      {"rollover without new index", [](const API& a) { return a.Indices->Rollover("logs"); }, "/logs/_rollover", "",
       {"alias=logs"}, "POST"},
      {"rollover with new index",
       [](const API& a) { return a.Indices->Rollover("logs", a.Indices->Rollover.WithNewIndex("logs-2")); },
       "/logs/_rollover/logs-2", "", {"alias=logs", "new_index=logs-2"}, "POST"},
      {"get alias name only", [](const API& a) { return a.Indices->GetAlias(a.Indices->GetAlias.WithName({"a", "b"})); },
       "/_alias/a,b", "", {"name=a,b"}, "GET"},
      {"analyze index also in query", [](const API& a) { return a.Indices->Analyze(a.Indices->Analyze.WithIndex("logs")); },
       "/logs/_analyze", "index=logs", {"index=logs"}, "POST"},
      {"put template order 0",
       [](const API& a) { return a.Indices->PutTemplate("t", nullptr, a.Indices->PutTemplate.WithOrder(0)); }, "/_template/t",
       "order=0", {"name=t"}, "PUT"},
      // The caller's own escape passes under the index frame, the data-stream eight escape "%".
      {"caller escape passes", [](const API& a) { return a.Indices->Get({"%41"}); }, "/%41", "", {"index=%41"}, "GET"},
      {"pchar escapes the percent", [](const API& a) { return a.Indices->Unfreeze("%41"); }, "/%2541/_unfreeze", "",
       {"index=%41"}, "POST"},
      {"data stream stats one name",
       [](const API& a) { return a.Indices->DataStreamsStats(a.Indices->DataStreamsStats.WithName({"x"})); },
       "/_data_stream/x/_stats", "", {"name=x"}, "GET"},
  };
  ExpectShapes(cases);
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
