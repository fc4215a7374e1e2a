#include "EnrichUtils.h"
#include "EnrichmentCommon.h"
#include "FieldAccess.h"
#include "Log.h"

namespace EnrichUtils {
namespace {


// One lookup by pid in the live table; the target itself when it is the leader.
void EnrichLeader(ProcessCache& cache, ProcessEvent* target, LeaderKind kind, bool hasPid,
                  uint32_t leaderPid, const char* name) {
  if (!hasPid) {
    NV_LOG(LogDebug, "%s pid not set for pid(%d)", name, target->GetPid());
    if (kind == LeaderKind::Group) FieldAccess::ClearGroupLeader(*target);
    return;
  }
  std::shared_ptr<ProcessCacheEntry> found;
  const ProcessEvent* leader = target;
  if (static_cast<uint32_t>(target->GetPid()) != leaderPid || !target->HasPid()) {
    found = EnrichmentCommon::FindLive(cache, leaderPid);
    if (!found) {
      NV_LOG(LogDebug, "%s process not found for pid(%d)", name,
             static_cast<int>(leaderPid));
      if (kind == LeaderKind::Group) FieldAccess::ClearGroupLeader(*target);
      return;
    }
    leader = found.get();
  }
  FieldAccess::CopyLeader(*target, *leader, kind);
  if (kind != LeaderKind::Entry || !leader->HasParentPid()) return;
  if (std::shared_ptr<ProcessCacheEntry> parent =
          EnrichmentCommon::FindLive(cache, leader->GetParentPid()))
    FieldAccess::CopyEntryLeaderParent(*target, *parent);
}

}  // namespace

void EnrichSessionLeader(ProcessCache& cache, ProcessEvent* target) {
  if (target == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    return;
  }
  EnrichLeader(cache, target, LeaderKind::Session, target->HasSessionId(),
               target->HasSessionId() ? target->GetSessionId() : 0, "Session");
}

void EnrichGroupLeader(ProcessCache& cache, ProcessEvent* target) {
  if (target == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    return;
  }
  EnrichLeader(cache, target, LeaderKind::Group, target->HasGroupLeaderPid(),
               target->HasGroupLeaderPid() ? target->GetGroupLeaderPid() : 0, "Group leader");
}

void EnrichEntryLeader(ProcessCache& cache, ProcessEvent* target) {
  if (target == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    return;
  }
  EnrichLeader(cache, target, LeaderKind::Entry, target->HasEntryLeaderPid(),
               target->HasEntryLeaderPid() ? target->GetEntryLeaderPid() : 0, "Entry leader");
}

}  // namespace EnrichUtils
