#include <gtest/gtest.h>

#include <functional>

#include "RecordedClientTest.h"
#include "TvqSnapshot.h"

// Snapshot, lifecycle, rollup and transform requests: independent optional parts, the clone's
// argument order and empty parts that leave empty segments.
namespace trovex {
namespace {

using tvqapi::API;
using tvqapi::Response;

class SnapshotRequestsTest : public testing::RecordedClientTest {};

TEST_F(SnapshotRequestsTest, Shapes) {
  const std::vector<testing::PathShape> cases = {
      {"status neither", [](const API& a) { return a.Snapshot->Status(); }, "/_snapshot/_status", "", {}},
      {"status repository", [](const API& a) { return a.Snapshot->Status(a.Snapshot->Status.WithRepository("r")); },
       "/_snapshot/r/_status", "", {"repository=r"}},
      // Only the snapshot set: it stands where the repository would, as the request type is given.
      {"status snapshot only", [](const API& a) { return a.Snapshot->Status(a.Snapshot->Status.WithSnapshot({"s1", "s2"})); },
       "/_snapshot/s1,s2/_status", "", {"snapshot=s1,s2"}},
      {"status both",
       [](const API& a) { return a.Snapshot->Status(a.Snapshot->Status.WithRepository("r"), a.Snapshot->Status.WithSnapshot({"s"})); },
       "/_snapshot/r/s/_status", "", {"repository=r", "snapshot=s"}},
      {"clone body third", [](const API& a) { return a.Snapshot->Clone("r", "s", nullptr, "t"); }, "/_snapshot/r/s/_clone/t", "",
       {"repository=r", "snapshot=s", "target_snapshot=t"}},
      {"cleanup empty repository", [](const API& a) { return a.Snapshot->CleanupRepository(""); }, "/_snapshot//_cleanup", "",
       {"repository="}},
      {"transform stop empty id", [](const API& a) { return a.TransformStopTransform(""); }, "/_transform//_stop", "",
       {"transform_id="}},
      {"snapshot get size -1 offset 0",
       [](const API& a) { return a.Snapshot->Get("r", {"s"}, a.Snapshot->Get.WithSize(-1), a.Snapshot->Get.WithOffset(0)); },
       "/_snapshot/r/s", "offset=0&size=-1", {"repository=r", "snapshot=s"}},
      {"rollup caps recorded as id", [](const API& a) { return a.Rollup->GetCaps(a.Rollup->GetCaps.WithIndex("logs")); },
       "/_rollup/data/logs", "", {"id=logs"}},
      {"searchable clear cache index also in query",
       [](const API& a) { return a.SearchableSnapshotsClearCache(a.SearchableSnapshotsClearCache.WithIndex({"a", "b"})); },
       "/a,b/_searchable_snapshots/cache/clear", "index=a%2Cb", {"index=a,b"}},
      {"rare action probability is an integer",
       [](const API& a) { return a.Snapshot->RepositoryAnalyze("r", a.Snapshot->RepositoryAnalyze.WithRareActionProbability(0)); },
       "/_snapshot/r/_analyze", "rare_action_probability=0", {"repository=r"}},
  };
  ExpectShapes(cases);
}

}  // namespace
}  // namespace trovex
