#include "RuleResponseActions.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <utility>

#include "BehaviorRule.h"
#include "DocumentOutput.h"
#include "KDSEvent.h"
#include "KDSUtilities.h"
#include "Log.h"
#include "PlatformProcesses.h"
#include "PlatformTime.h"
#include "ProcessCache.h"
#include "ProcessOperationResponseAction.h"
#include "Stopwatch.h"
#include "TraceStatus.h"
#include "Value.h"

namespace ResponseActions {

namespace {

constexpr uint32_t kRiskResponded = 73;
constexpr uint32_t kRiskDetected = 99;

uint64_t RuleMonotonicUs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}
uint64_t RuleMonotonicMs() { return RuleMonotonicUs() / 1000u; }

std::atomic<uint64_t>& LastTreeWalkHoldUs() {
  static std::atomic<uint64_t> held{0};
  return held;
}

struct KillTreeWalk {
  RwLock lock;
  std::string rootEntityId;
  std::set<std::string> treeEntityIds;
  std::set<int32_t> killedPids;
  uint64_t lastKillMs = 0;
  const RulesEngine::RuleAction* action = nullptr;
  Value::Map* alert = nullptr;
  std::shared_ptr<KilledProcessSet> killed;
};

void AppendResponseEntry(Value::Map& alert, const RulesEngine::RuleAction& action,
                         const std::string& name, int32_t pid, const std::string& uniquePid,
                         int32_t status) {
  uint64_t nowNs = 0;
  PlatformTime::GetRealTimeNs(nowNs);
  Value::Map entry, definition, process;
  StatusCode built = entry.SetString(
      "@timestamp", KDSUtilities::FormatTimestamp(static_cast<int64_t>(nowNs / 1000000000u), nowNs % 1000000000u));
  if (built == StatusCode::Success && action.entry) built = definition.CopyFrom(*action.entry);
  if (built == StatusCode::Success) built = entry.MoveMapIn("action", definition);
  if (built == StatusCode::Success) built = process.SetString("name", name);
  if (built == StatusCode::Success) built = process.SetU64("pid", pid > 0 ? static_cast<uint64_t>(pid) : 0);
  if (built == StatusCode::Success) built = process.SetString("entity_id", uniquePid);
  if (built == StatusCode::Success) built = entry.MoveMapIn("process", process);
  if (built == StatusCode::Success) built = entry.SetString("message", StatusCode::GetName(status));
  if (built == StatusCode::Success)
    built = entry.SetS64("result", status == StatusCode::ProcessWasAlreadyKilled ? 0 : status);
  if (built == StatusCode::Success) built = alert.AppendMap("Responses", entry);
  if (built != StatusCode::Success) NV_TRACE_CLEANUP(built);
}

// The entity id that the action names: a text field of one of the alert's events.
StatusCode TargetEntityId(const RulesEngine::RuleAction& action, const Value::Map& alert,
                          std::string& entityId) {
  Value::Map event;
  if (const StatusCode status = alert.GetMapFromArray("Events", action.state, event);
      status != StatusCode::Success)
    return status;
  if (event.GetAtPath(action.field, entityId) != StatusCode::Success || entityId.empty())
    return StatusCode::NotFound;
  return StatusCode::Success;
}

void KillTreeMember(const std::shared_ptr<ProcessCacheEntry>& process,
                    const std::set<std::string>& entityIds, KillTreeWalk* walk, bool firstWalk) {
  if (walk == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    return;
  }
  WriteLocked locked(walk->lock);
  if (firstWalk) walk->treeEntityIds.insert(entityIds.begin(), entityIds.end());
  if (!process) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    return;
  }
  if (!process->HasUniqueParentPid() || !process->HasUniquePid() || !process->HasPid()) {
    NV_TRACE_CLEANUP(StatusCode::InvalidState);
    return;
  }
  if (process->GetUniquePid() != walk->rootEntityId &&
      walk->treeEntityIds.count(process->GetUniqueParentPid()) == 0)
    return;
  const int32_t pid = process->GetPid();
  if (walk->killedPids.count(pid) == 0) {
    KillProcess(process, *walk->action, *walk->alert, *walk->killed);
    walk->killedPids.insert(pid);
    walk->lastKillMs = RuleMonotonicMs();
  }
  walk->treeEntityIds.insert(entityIds.begin(), entityIds.end());
}

void KillTreeMemberHook(const std::shared_ptr<ProcessCacheEntry>& entry,
                        const std::set<std::string>& entityIds, void* user, bool& result) {
  KillTreeMember(entry, entityIds, static_cast<KillTreeWalk*>(user), false);
  result = true;
}

}  // namespace

uint64_t LastTreeWalkLockMicroseconds() { return LastTreeWalkHoldUs().load(); }

TreeKillTimings& TreeTimings() {
  static TreeKillTimings timings;
  return timings;
}

StatusCode KillProcess(const std::shared_ptr<ProcessCacheEntry>& process,
                       const RulesEngine::RuleAction& action, Value::Map& alert,
                       KilledProcessSet& killed) {
  StatusCode status = StatusCode::Success;
  int32_t pid = 0;
  std::string uniquePid, name;
  if (!process) {
    status = StatusCode::InvalidParameter;
  } else {
    pid = process->GetPid();
    uniquePid = process->HasUniquePid() ? process->GetUniquePid() : std::string();
    name = process->HasProcessName() ? process->GetProcessName() : std::string();
    bool known = false;
    {
      ReadLocked locked(killed.lock);
      known = killed.uniquePids.count(uniquePid) != 0;
    }
    if (pid == getpid()) {
      status = StatusCode::FailedToKillProcess;
    } else if (known) {
      NV_LOG(LogInfo, "UniquePid %s was already killed", uniquePid.c_str());
      status = StatusCode::ProcessWasAlreadyKilled;
    } else {
      // The creation time is the process's own start; the event time is only a fallback.
      const uint64_t ticks = process->HasCreationTime() ? process->GetCreationTime() : process->GetTimestamp();
      const uint64_t start = FileTimeToUnixSeconds(ticks);
      if (start == 0) {
        status = StatusCode::UnexpectedFailure;
      } else {
        status = PlatformProcesses::SignalProcess(pid, SIGKILL, start);
        if (status == StatusCode::Success) {
          WriteLocked locked(killed.lock);
          killed.uniquePids.insert(uniquePid);
        }
      }
    }
  }
  NV_LOG(LogInfo, "%s process pid=%d, name=%s, result=%d",
         status == StatusCode::Success ? "Successfully killed" : "Failed to kill", pid, name.c_str(),
         status.value);
  AppendResponseEntry(alert, action, name, pid, uniquePid, status);
  return status;
}

StatusCode RunKillProcessAction(ProcessCache& cache, const RulesEngine::RuleAction& action,
                                Value::Map& alert, KilledProcessSet& killed, bool enabled) {
  if (!enabled) return StatusCode::Success;
  if (action.kind != RulesEngine::RuleAction::KillProcess) return StatusCode::InvalidType;
  std::string entityId;
  if (const StatusCode status = TargetEntityId(action, alert, entityId); status != StatusCode::Success)
    return status;
  uint32_t pid = 0;
  if (const StatusCode status = cache.GetPidByEntityId(entityId, pid); status != StatusCode::Success)
    return status;
  std::shared_ptr<ProcessCacheEntry> process;
  {
    ReadLocked locked(cache.Lock());
    if (const StatusCode status = cache.FindByPid(pid, process, true); status != StatusCode::Success)
      return status;
  }
  if (!process->HasUniquePid() || process->GetUniquePid() != entityId) return StatusCode::NotFound;
  return KillProcess(process, action, alert, killed);
}

StatusCode KillProcessTree(ProcessCache& cache, const RulesEngine::RuleAction& action,
                           Value::Map& alert, const std::shared_ptr<KilledProcessSet>& killed,
                           bool enabled) {
  if (!enabled) return StatusCode::Success;
  if (action.kind != RulesEngine::RuleAction::KillProcessTree) return StatusCode::InvalidType;
  KillTreeWalk walk;
  if (const StatusCode status = TargetEntityId(action, alert, walk.rootEntityId); status != StatusCode::Success)
    return status;
  walk.action = &action;
  walk.alert = &alert;
  walk.killed = killed;
  const std::string name = "KillProcessTree_" + walk.rootEntityId;
  // Registered before the walk: a process the cache adds meanwhile waits for the cache lock and
  // is then judged against the whole tree.
  if (const StatusCode registered = cache.RegisterCreationHook(name, &KillTreeMemberHook, &walk);
      registered != StatusCode::Success)
    return registered;
  StatusCode walked = StatusCode::Success;
  {
    WriteLocked locked(cache.Lock());
    const uint64_t lockedAtUs = RuleMonotonicUs();
    std::shared_ptr<ProcessTreeNode> root;
    walked = cache.Tree().FindNode(walk.rootEntityId, root);
    std::deque<std::shared_ptr<ProcessTreeNode>> pending;
    if (walked == StatusCode::Success) pending.push_back(root);
    while (!pending.empty()) {
      const std::shared_ptr<ProcessTreeNode> node = pending.front();
      pending.pop_front();
      std::set<std::string> entityIds;
      cache.Tree().GetEntityIds(node->pid, entityIds);
      std::shared_ptr<ProcessCacheEntry> process;
      if (cache.FindByPid(node->pid, process, true) != StatusCode::Success) process.reset();
      KillTreeMember(process, entityIds, &walk, true);
      ReadLocked treeLocked(cache.Tree().Lock());
      pending.insert(pending.end(), node->children.begin(), node->children.end());
    }
    LastTreeWalkHoldUs().store(RuleMonotonicUs() - lockedAtUs);
  }
  const TreeKillTimings timings = TreeTimings();
  const uint64_t waitBegan = RuleMonotonicMs();
  while (walked == StatusCode::Success) {
    uint64_t lastKill = 0;
    {
      ReadLocked locked(walk.lock);
      lastKill = walk.lastKillMs;
    }
    const uint64_t now = RuleMonotonicMs();
    if (lastKill == 0 || now - waitBegan > timings.limitMs || now - lastKill > timings.quietMs) break;
    usleep(timings.pollMs * 1000u);
  }
  const StatusCode removed = cache.UnregisterCreationHook(name);
  if (walked != StatusCode::Success) return walked;
  if (removed != StatusCode::Success) return StatusCode::NotFound;
  cache.RefreshRetiredExpiry();
  return StatusCode::Success;
}

StatusCode Rollback(const RulesEngine::RuleAction& action) {
  if (action.kind == RulesEngine::RuleAction::Rollback) {
    NV_LOG(LogError, "%s", "Rollback action is invalid for this platform");
    return StatusCode::InvalidInput;
  }
  NV_LOG(LogError, "%s", "Invalid action state");
  return StatusCode::InvalidType;
}

}  // namespace ResponseActions
