#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "Queues.h"
#include "TestServer.h"

namespace symbolizer {
namespace {

using json = nlohmann::json;
using trovex::testserver::Fault;

// A client without retries, so that refused and dropped requests fail at once.
class QueuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = trovex::testserver::Server::Start();
    server_->SetAlias(kLeafFramesQueue, kLeafFramesQueue);
    trovex::Config config;
    config.Addresses = {server_->Url()};
    config.DisableRetry = true;
    auto made = trovex::NewClient(config);
    ASSERT_TRUE(made.ok()) << made.error().Message();
    client_.ctx = trovex::Context::Background();
    client_.client = made.value();
  }
  void Put(const std::string& id, json source, bool due = true) {
    auto when = std::chrono::system_clock::now() + (due ? -std::chrono::minutes(1) : std::chrono::minutes(10));
    source["Symbolization.time.next"] = RFC3339Nano(when);
    server_->PutDocument(kLeafFramesQueue, id, source.dump());
  }
  std::vector<trovex::testserver::RecordedRequest> Requests(const std::string& pathPart) {
    std::vector<trovex::testserver::RecordedRequest> out;
    for (auto& r : server_->Requests()) {
      if (r.path.find(pathPart) != std::string::npos) out.push_back(r);
    }
    return out;
  }

  std::unique_ptr<trovex::testserver::Server> server_;
  TrovexClient client_;
};

TEST_F(QueuesTest, DueEntriesAreTakenAndDeleted) {
  Put("a", {{"Stacktrace.frame.id", {"f1", "f2"}}, {"Symbolization.retries", 2}});
  Put("b", {{"Stacktrace", {{"frame", {{"id", "f3"}}}}}, {"Symbolization", {{"retries", 1}}}});  // nested form
  Put("c", {{"Stacktrace.frame.id", {"f4"}}});
  Put("later", {{"Stacktrace.frame.id", {"f5"}}}, false);
  auto taken = dequeueLeafFrames(client_);
  ASSERT_TRUE(taken.ok()) << taken.error().Message();
  ASSERT_EQ(taken.value().size(), 3u);
  std::map<std::string, int64_t> got;
  for (const auto& e : taken.value()) {
    std::string ids;
    for (const auto& r : e.records) ids += r + ",";
    got[ids] = e.retries;
  }
  EXPECT_EQ(got, (std::map<std::string, int64_t>{{"f1,f2,", 2}, {"f3,", 1}, {"f4,", 0}}));
  EXPECT_EQ(server_->DocumentCount(kLeafFramesQueue), 1u);
  EXPECT_TRUE(server_->Document(kLeafFramesQueue, "later"));

  auto searches = Requests("/_search");
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].query["size"], "1000");
  EXPECT_EQ(searches[0].query["track_total_hits"], "false");
  auto deletes = Requests("/_bulk");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].query["refresh"], "true");
  EXPECT_EQ(deletes[0].body, "{\"delete\":{\"_id\":\"a\"}}\n{\"delete\":{\"_id\":\"b\"}}\n{\"delete\":{\"_id\":\"c\"}}\n");
}

TEST_F(QueuesTest, OfAThousandDueEntriesTenRandomOnesAreTaken) {
  for (int i = 0; i < 1000; ++i) Put("e" + std::to_string(i), {{"Stacktrace.frame.id", {"f" + std::to_string(i)}}});
  auto first = dequeueLeafFrames(client_);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_EQ(first.value().size(), 10u);
  EXPECT_EQ(server_->DocumentCount(kLeafFramesQueue), 990u);
  auto second = dequeueLeafFrames(client_);
  ASSERT_TRUE(second.ok());
  std::set<std::string> ids;
  for (const auto* taken : {&first.value(), &second.value()}) {
    for (const auto& e : *taken) ids.insert(e.records.at(0));
  }
  EXPECT_EQ(ids.size(), 20u) << "an entry was taken twice";
  // Not simply the first ten of the search order.
  std::set<std::string> front;
  for (int i = 0; i < 10; ++i) front.insert("f" + std::to_string(i));
  std::set<std::string> firstIds;
  for (const auto& e : first.value()) firstIds.insert(e.records.at(0));
  EXPECT_NE(firstIds, front);
}

TEST_F(QueuesTest, FailedDeleteLeavesTheQueueAndRefusedDeleteStillReturns) {
  Put("a", {{"Stacktrace.frame.id", {"f1"}}});
  // curl sends once more on a fresh connection when a kept-alive one closes unanswered.
  server_->InjectFault(Fault::Drop(-1).On("POST", std::string("/") + kLeafFramesQueue + "/_bulk"));
  auto failed = dequeueLeafFrames(client_);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Message().starts_with("failed to delete: ")) << failed.error().Message();
  EXPECT_TRUE(server_->Document(kLeafFramesQueue, "a")) << "the entry must stay queued";
  server_->ClearFaults();

  server_->InjectFault(Fault::Status(400).On("POST", std::string("/") + kLeafFramesQueue + "/_bulk"));
  auto refused = dequeueLeafFrames(client_);
  ASSERT_TRUE(refused.ok()) << refused.error().Message();
  ASSERT_EQ(refused.value().size(), 1u);
  EXPECT_EQ(refused.value()[0].records, std::vector<std::string>{"f1"});
}

TEST_F(QueuesTest, UnsupportedIdentifierShapesAreDroppedAndRefusedSearchesTakeNothing) {
  Put("bad", {{"Stacktrace.frame.id", {1, 2}}});
  Put("text", {{"Stacktrace.frame.id", "f0"}});  // not a list: read as the nested form, which is missing
  Put("good", {{"Stacktrace.frame.id", {"f1"}}});
  auto taken = dequeueLeafFrames(client_);
  ASSERT_TRUE(taken.ok()) << taken.error().Message();
  ASSERT_EQ(taken.value().size(), 1u);
  EXPECT_EQ(taken.value()[0].records, std::vector<std::string>{"f1"});
  EXPECT_EQ(server_->DocumentCount(kLeafFramesQueue), 0u);  // both deleted

  Put("c", {{"Stacktrace.frame.id", {"f2"}}});
  server_->InjectFault(Fault::Status(500).On("POST", std::string("/") + kLeafFramesQueue + "/_search"));
  auto none = dequeueLeafFrames(client_);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().empty());
  EXPECT_TRUE(server_->Document(kLeafFramesQueue, "c"));
  server_->InjectFault(Fault::Status(200, 1, "not json").On("POST", std::string("/") + kLeafFramesQueue + "/_search"));
  auto undecodable = dequeueLeafFrames(client_);
  ASSERT_FALSE(undecodable.ok());
  EXPECT_TRUE(undecodable.error().Message().starts_with("failed to parse the response body")) << undecodable.error().Message();
}

}  // namespace
}  // namespace symbolizer
