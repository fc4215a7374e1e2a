#include <gtest/gtest.h>

#include <functional>

#include "RecordedClientTest.h"
#include "TvqMl.h"

// Machine-learning requests: arguments given in another order than the path, integer parts,
// any-value scores and the two escapings of the group.
namespace trovex {
namespace {

using namespace std::chrono_literals;
using tvqapi::API;
using tvqapi::Response;

class MLRequestsTest : public testing::RecordedClientTest {};

TEST_F(MLRequestsTest, Shapes) {
  const std::vector<testing::PathShape> cases = {
      {"snapshot before job in the call", [](const API& a) { return a.ML->RevertModelSnapshot("s1", "j1"); },
       "/_ml/anomaly_detectors/j1/model_snapshots/s1/_revert", "", {"job_id=j1", "snapshot_id=s1"}},
      {"alias before model in the call", [](const API& a) { return a.ML->PutTrainedModelAlias("a1", "m1"); },
       "/_ml/trained_models/m1/model_aliases/a1", "", {"model_id=m1", "model_alias=a1"}},
      {"definition part 0", [](const API& a) { return a.ML->PutTrainedModelDefinitionPart(nullptr, "m", 0); },
       "/_ml/trained_models/m/definition/0", "", {"model_id=m", "part=0"}},
      {"definition part -3", [](const API& a) { return a.ML->PutTrainedModelDefinitionPart(nullptr, "m", -3); },
       "/_ml/trained_models/m/definition/-3", "", {"model_id=m", "part=-3"}},
      {"category absent", [](const API& a) { return a.ML->GetCategories("j"); }, "/_ml/anomaly_detectors/j/results/categories", "",
       {"job_id=j"}},
      {"category 0", [](const API& a) { return a.ML->GetCategories("j", a.ML->GetCategories.WithCategoryID(0)); },
       "/_ml/anomaly_detectors/j/results/categories/0", "", {"job_id=j", "category_id=0"}},
      {"score integer", [](const API& a) { return a.ML->GetRecords("j", a.ML->GetRecords.WithRecordScore(75)); },
       "/_ml/anomaly_detectors/j/results/records", "record_score=75", {"job_id=j"}},
      {"score float", [](const API& a) { return a.ML->GetRecords("j", a.ML->GetRecords.WithRecordScore(75.0)); },
       "/_ml/anomaly_detectors/j/results/records", "record_score=75", {"job_id=j"}},
      {"score fraction", [](const API& a) { return a.ML->GetBuckets("j", a.ML->GetBuckets.WithAnomalyScore(62.5)); },
       "/_ml/anomaly_detectors/j/results/buckets", "anomaly_score=62.5", {"job_id=j"}},
      {"score text", [](const API& a) { return a.ML->GetInfluencers("j", a.ML->GetInfluencers.WithInfluencerScore("high")); },
       "/_ml/anomaly_detectors/j/results/influencers", "influencer_score=high", {"job_id=j"}},
      {"identifier with slash and question mark", [](const API& a) { return a.ML->DeleteJob("a/b?c"); },
       "/_ml/anomaly_detectors/a%2Fb%3Fc", "", {"job_id=a/b?c"}},
      {"percent escaped under pchar", [](const API& a) { return a.ML->DeleteJob("%41"); }, "/_ml/anomaly_detectors/%2541", "",
       {"job_id=%41"}},
      {"percent passes in the update ten", [](const API& a) { return a.ML->UpdateJob("%41", nullptr); },
       "/_ml/anomaly_detectors/%41/_update", "", {"job_id=%41"}},
      {"optional identifier drops out", [](const API& a) { return a.ML->GetJobStats(); }, "/_ml/anomaly_detectors/_stats", "", {}},
      {"empty identifier leaves its segment", [](const API& a) { return a.ML->CloseJob(""); }, "/_ml/anomaly_detectors//_close", "",
       {"job_id="}},
      {"negative timeout and present-false flag",
       [](const API& a) { return a.ML->CloseJob("j", a.ML->CloseJob.WithTimeout(-5ns), a.ML->CloseJob.WithForce(false)); },
       "/_ml/anomaly_detectors/j/_close", "force=false&timeout=-5nanos", {"job_id=j"}},
      {"from and size 0",
       [](const API& a) { return a.ML->GetFilters(a.ML->GetFilters.WithFrom(0), a.ML->GetFilters.WithSize(0)); }, "/_ml/filters",
       "from=0&size=0", {}},
  };
  ExpectShapes(cases);
}

TEST_F(MLRequestsTest, BodyTypesWithoutABodyStillCallTheBodyHook) {
  ASSERT_TRUE(Api().ML->DeleteExpiredData().ok());
  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "DELETE");
  EXPECT_EQ(requests[0].Header("Content-Type"), "");
  EXPECT_TRUE(instrumentation_->Saw("RecordRequestBody ml.delete_expired_data"));
}

}  // namespace
}  // namespace trovex
