#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "RecordedClientTest.h"
#include "RecordingInstrumentation.h"
#include "TestServer.h"
#include "TvqCluster.h"
#include "TvqIndices.h"
#include "TvqMl.h"
#include "TvqOther.h"
#include "TvqQuery.h"
#include "TvqSecurity.h"
#include "TvqSnapshot.h"
#include "Trovex.h"

// One member of every endpoint group, under its group's escaping, as the loopback server
// receives it from a real client.
namespace trovex {
namespace {

using namespace std::chrono_literals;
using testing::RecordingInstrumentation;
using tvqapi::API;
using tvqapi::Response;

constexpr const char* kJson = "{\"a\":1}";
std::shared_ptr<Body> Json() { return MakeBody(kJson); }

class MemberRequestsTest : public testing::RecordedClientTest {};

struct Sent {
  const char* name;
  std::function<Result<Response>(const API&)> call;
  std::string method;
  std::string path;
  std::string query;
  std::string body;
  std::string contentType;
  std::vector<std::string> parts;
  bool bodyHook;
};

TEST_F(MemberRequestsTest, EachGroupUnderItsDialect) {
  const Sent cases[] = {
      // caller escaping: "%" passes, a raw "/", "?" or "#" stays in its segment
      {"indices create plain", [](const API& a) { return a.Indices->Create("logs"); }, "PUT", "/logs", "", "", "", {"index=logs"}, true},
      {"indices create worked example",
       [](const API& a) {
         return a.Indices->Create("logs", a.Indices->Create.WithMasterTimeout(250ms), a.Indices->Create.WithPretty(),
                                  a.Indices->Create.WithBody(Json()));
       },
       "PUT", "/logs", "master_timeout=250ms&pretty=true", kJson, "application/json", {"index=logs"}, true},
      {"indices create caller escape passes", [](const API& a) { return a.Indices->Create("a%2Fb"); }, "PUT", "/a%2Fb", "", "",
       "", {"index=a%2Fb"}, true},
      {"indices create raw slash stays in segment", [](const API& a) { return a.Indices->Create("a/b?c#d"); }, "PUT",
       "/a%2Fb%3Fc%23d", "", "", "", {"index=a/b?c#d"}, true},
      {"indices create sorted keys and short durations",
       [](const API& a) {
         return a.Indices->Create("i", a.Indices->Create.WithTimeout(999999ns), a.Indices->Create.WithMasterTimeout(1999999ns),
                                  a.Indices->Create.WithWaitForActiveShards("all"));
       },
       "PUT", "/i", "master_timeout=1ms&timeout=999999nanos&wait_for_active_shards=all", "", "", {"index=i"}, true},
      // pchar: sub-delimiters, ":" and "@" stay
      {"cluster health bare", [](const API& a) { return a.Cluster->Health(); }, "GET", "/_cluster/health", "", "", "", {}, false},
      {"cluster health indices",
       [](const API& a) {
         return a.Cluster->Health(a.Cluster->Health.WithIndex({"a:b@c", "x y/z"}), a.Cluster->Health.WithLevel("shards"),
                                  a.Cluster->Health.WithLocal(false));
       },
       "GET", "/_cluster/health/a:b@c,x%20y%2Fz", "level=shards&local=false", "", "", {"index=a:b@c,x y/z"}, false},
      {"ml delete trained model",
       [](const API& a) {
         return a.ML->DeleteTrainedModel("m!$&'()*+,;=", a.ML->DeleteTrainedModel.WithForce(false),
                                         a.ML->DeleteTrainedModel.WithTimeout(1min));
       },
       "DELETE", "/_ml/trained_models/m!$&'()*+,;=", "force=false&timeout=60000ms", "", "", {"model_id=m!$&'()*+,;="}, false},
      {"inference without task type", [](const API& a) { return a.InferenceInference("e5"); }, "POST", "/_inference/e5", "", "",
       "", {"inference_id=e5"}, true},
      {"inference with task type and body",
       [](const API& a) {
         return a.InferenceInference("e5", a.InferenceInference.WithTaskType("sparse_embedding"),
                                     a.InferenceInference.WithBody(Json()));
       },
       "POST", "/_inference/sparse_embedding/e5", "", kJson, "application/json",
       {"task_type=sparse_embedding", "inference_id=e5"}, true},
      {"security profile data",
       [](const API& a) {
         return a.Security->UpdateUserProfileData(Json(), "u_1", a.Security->UpdateUserProfileData.WithIfPrimaryTerm(0));
       },
       "PUT", "/_security/profile/u_1/_data", "if_primary_term=0", kJson, "application/json", {"uid=u_1"}, true},
      {"security profile data empty uid", [](const API& a) { return a.Security->UpdateUserProfileData(nullptr, ""); }, "PUT",
       "/_security/profile//_data", "", "", "", {"uid="}, true},
      {"snapshot create repository",
       [](const API& a) {
         return a.Snapshot->CreateRepository("backup:1", Json(), a.Snapshot->CreateRepository.WithVerify(true),
                                             a.Snapshot->CreateRepository.WithHeader("content-type", "text/plain"));
       },
       "PUT", "/_snapshot/backup:1", "verify=true", kJson, "text/plain", {"repository=backup:1"}, true},
      {"async submit bare", [](const API& a) { return a.AsyncSearch->Submit(); }, "POST", "/_async_search", "", "", "", {}, true},
      {"async submit kinds",
       [](const API& a) {
         const auto& s = a.AsyncSearch->Submit;
         return a.AsyncSearch->Submit(s.WithIndex({"logs-a", "logs-b"}), s.WithQuery("status:active"), s.WithSource({"a", "b"}),
                                      s.WithKeepAlive(5min), s.WithWaitForCompletionTimeout(0ns), s.WithTypedKeys(false),
                                      s.WithTrackTotalHits(1234567.5), s.WithFrom(0));
       },
       "POST", "/logs-a,logs-b/_async_search",
       "_source=a%2Cb&from=0&keep_alive=300000ms&q=status%3Aactive&track_total_hits=1.2345675e%2B06&typed_keys=false", "", "",
       {"index=logs-a,logs-b"}, true},
      {"async get", [](const API& a) { return a.AsyncSearch->Get("abc=", a.AsyncSearch->Get.WithTypedKeys(false)); }, "GET",
       "/_async_search/abc=", "typed_keys=false", "", "", {"id=abc="}, false},
      // segment: only the unreserved set stays
      {"watcher start", [](const API& a) { return a.Watcher->Start(); }, "POST", "/_watcher/_start", "", "", "", {}, false},
      {"watcher get watch escaped", [](const API& a) { return a.Watcher->GetWatch("a/b?x"); }, "GET", "/_watcher/watch/a%2Fb%3Fx",
       "", "", "", {"id=a/b?x"}, false},
      {"watcher get watch empty", [](const API& a) { return a.Watcher->GetWatch(""); }, "GET", "/_watcher/watch/", "", "", "",
       {"id="}, false},
      {"watcher opaque id", [](const API& a) { return a.Watcher->Start(a.Watcher->Start.WithOpaqueID("job-7")); }, "POST",
       "/_watcher/_start", "", "", "", {}, false},
      // a part ".." is sent as built
      {"dot segments stay", [](const API& a) { return a.Get("..", "x"); }, "GET", "/../_doc/x", "", "", "", {"index=..", "id=x"},
       false},
  };
  for (const auto& c : cases) {
    server_->ClearRequests();
    instrumentation_->events.clear();
    auto result = c.call(Api());
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().Message();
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
  server_->ClearRequests();
  ASSERT_TRUE(Api().Watcher->Start(Api().Watcher->Start.WithOpaqueID("job-7")).ok());
  EXPECT_EQ(server_->Requests().at(0).Header("X-Opaque-Id"), "job-7");
}

TEST_F(MemberRequestsTest, CallerEscapesThatDoNotDecodeFailInRequestMaking) {
  auto result = Api().Indices->Create("bad%zz");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(instrumentation_->events.front(), "Start indices.create");
  EXPECT_TRUE(instrumentation_->Saw("RecordError "));
  EXPECT_FALSE(instrumentation_->Saw("BeforeRequest"));
  EXPECT_EQ(instrumentation_->events.back(), "Close");
  EXPECT_TRUE(server_->Requests().empty());
}

}  // namespace
}  // namespace trovex
