#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "RuleNotification.h"
#include "RwLock.h"
#include "StatusCode.h"
#include "Thread.h"

class ProcessCache;
class ProcessCacheEntry;
namespace RulesEngine {
struct BehaviorRule;
struct RuleAction;
}  // namespace RulesEngine
namespace Value {
class Map;
}

// The automatic responses of behaviour rules: kill the named process or its whole tree, each
// attempt recorded in the alert's Responses, then the alert scored and sent.
namespace ResponseActions {

// The waits of a tree kill, in milliseconds; tests shorten them.
struct TreeKillTimings {
  uint64_t quietMs = 5000;   // the walk ends this long after its last kill
  uint64_t limitMs = 60000;  // and in any case this long after it began
  uint32_t pollMs = 1000;
};
TreeKillTimings& TreeTimings();
// How long the last tree kill's first walk held the process cache's write lock.
uint64_t LastTreeWalkLockMicroseconds();

// The unique pids the actions of one match have killed.
struct KilledProcessSet {
  RwLock lock;
  std::set<std::string> uniquePids;
};

struct RuleResponseJob {
  std::shared_ptr<RulesEngine::BehaviorRule> rule;
  std::shared_ptr<Value::Map> alert;
  RulesEngine::Notifier notify;
  ProcessCache* cache = nullptr;  // the process-wide cache when null
};

// The thread body's work on the calling thread: every action of the rule, then the alert.
StatusCode RunRuleAction(const RuleResponseJob* job);

// Kills one cached process unless it is the agent or already killed for this match, and
// appends the attempt to the alert's Responses.
StatusCode KillProcess(const std::shared_ptr<ProcessCacheEntry>& process,
                       const RulesEngine::RuleAction& action, Value::Map& alert,
                       KilledProcessSet& killed);
StatusCode RunKillProcessAction(ProcessCache& cache, const RulesEngine::RuleAction& action,
                                Value::Map& alert, KilledProcessSet& killed, bool enabled);
StatusCode KillProcessTree(ProcessCache& cache, const RulesEngine::RuleAction& action,
                           Value::Map& alert, const std::shared_ptr<KilledProcessSet>& killed,
                           bool enabled);
StatusCode Rollback(const RulesEngine::RuleAction& action);

// Starts a "RuleResponseThread" for the match, which sends the alert; when no thread can be
// started the alert is still sent, scored as a failed response. Then reaps finished threads.
StatusCode StartRuleResponseThread(const std::shared_ptr<RulesEngine::BehaviorRule>& rule,
                                   const std::shared_ptr<Value::Map>& alert,
                                   RulesEngine::Notifier notify = nullptr,
                                   ProcessCache* cache = nullptr);
// How a response thread is started; nullptr restores Thread::Start.
using RuleThreadStarter = StatusCode (*)(Thread& thread, ThreadBody body, void* argument);
void SetRuleThreadStarterForTest(RuleThreadStarter starter);
// Joins and drops the finished threads; running ones stay.
void ReapRuleResponseThreads();
size_t RuleResponseThreadCount();
// Joins every thread; for an orderly end of tests.
void JoinRuleResponseThreads();

}  // namespace ResponseActions
