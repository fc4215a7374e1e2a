#include <memory>
#include <utility>
#include <vector>

#include "BehaviorRule.h"
#include "DocumentOutput.h"
#include "KDSEvent.h"
#include "Log.h"
#include "ProcessCache.h"
#include "RuleResponseActions.h"
#include "RwLock.h"
#include "Thread.h"
#include "TraceStatus.h"
#include "Value.h"

namespace ResponseActions {

namespace {

struct RuleResponseRegistry {
  RwLock lock;
  std::vector<std::shared_ptr<Thread>> threads;
};

RuleResponseRegistry& RuleResponseThreads() {
  static RuleResponseRegistry* registry = new RuleResponseRegistry;
  return *registry;
}

// Scores, notifies and sends the alert once the actions are over.
StatusCode FinishRuleAlert(const RuleResponseJob& job, bool failed) {
  Value::Map& alert = *job.alert;
  const bool production = job.rule->kind == RulesEngine::Production;
  const uint32_t score = production && !failed ? 73 : 99;
  KDSEvent::SetRiskScore(alert, score);
  KDSEvent::SetSeverity(alert, score);
  if (production) RulesEngine::NotifyEndUser(alert, true, job.notify);
  std::string outcome = "success";
  KDSEvent::SetOutcome(alert, outcome);
  const StatusCode sent = Comms::EnqueueDocument(alert, false);
  if (sent != StatusCode::Success) NV_TRACE_CLEANUP(sent);
  return sent;
}

StatusCode StartOnThread(Thread& thread, ThreadBody body, void* argument) { return thread.Start(body, argument); }

RuleThreadStarter& Starter() {
  static RuleThreadStarter starter = &StartOnThread;
  return starter;
}

intptr_t RuleResponseBody(void* argument) {
  std::unique_ptr<RuleResponseJob> job(static_cast<RuleResponseJob*>(argument));
  return RunRuleAction(job.get()).value;
}

}  // namespace

StatusCode RunRuleAction(const RuleResponseJob* job) {
  auto killed = std::make_shared<KilledProcessSet>();
  if (job == nullptr || !job->rule || !job->alert) return StatusCode::InvalidParameter;
  ProcessCache& cache = job->cache != nullptr ? *job->cache : ProcessCache::Global();
  const bool enabled = job->rule->kind == RulesEngine::Production;
  bool failed = false;
  bool rolledBack = false;
  for (const std::shared_ptr<RulesEngine::RuleAction>& action : job->rule->actions) {
    if (!action) continue;
    StatusCode result = StatusCode::Success;
    switch (action->kind) {
      case RulesEngine::RuleAction::KillProcess:
        result = RunKillProcessAction(cache, *action, *job->alert, *killed, enabled);
        break;
      case RulesEngine::RuleAction::KillProcessTree:
        result = KillProcessTree(cache, *action, *job->alert, killed, enabled);
        break;
      case RulesEngine::RuleAction::Rollback:
        if (rolledBack) {
          NV_LOG(LogInfo, "Skipping secondary rollback action");
          continue;
        }
        rolledBack = true;
        result = Rollback(*action);
        break;
      default:
        NV_LOG(LogError, "failed to execute unknown response action");
        continue;
    }
    if (result != StatusCode::Success && result != StatusCode::ProcessWasAlreadyKilled) failed = true;
  }
  return FinishRuleAlert(*job, failed);
}

StatusCode StartRuleResponseThread(const std::shared_ptr<RulesEngine::BehaviorRule>& rule,
                                   const std::shared_ptr<Value::Map>& alert,
                                   RulesEngine::Notifier notify, ProcessCache* cache) {
  if (!rule || !alert) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  auto job = std::make_unique<RuleResponseJob>();
  job->rule = rule;
  job->alert = alert;
  job->notify = std::move(notify);
  job->cache = cache;
  auto thread = std::make_shared<Thread>("RuleResponseThread");
  const StatusCode started = Starter()(*thread, &RuleResponseBody, job.get());
  if (started == StatusCode::Success) {
    job.release();
    RuleResponseRegistry& registry = RuleResponseThreads();
    WriteLocked locked(registry.lock);
    registry.threads.push_back(thread);
  } else {
    NV_LOG(LogTrace, "Cleanup status (%s)", StatusCode::GetName(started));
    // Nothing was carried out, but the match is still reported.
    FinishRuleAlert(*job, true);
  }
  ReapRuleResponseThreads();
  return started;
}

void SetRuleThreadStarterForTest(RuleThreadStarter starter) {
  Starter() = starter != nullptr ? starter : &StartOnThread;
}

void ReapRuleResponseThreads() {
  RuleResponseRegistry& registry = RuleResponseThreads();
  WriteLocked locked(registry.lock);
  for (auto it = registry.threads.begin(); it != registry.threads.end();) {
    if ((*it)->GetState() == Thread::Finished) {
      if ((*it)->Join() != StatusCode::Success) NV_LOG(LogInfo, "Failed to join a response thread");
      it = registry.threads.erase(it);
    } else {
      ++it;
    }
  }
}

size_t RuleResponseThreadCount() {
  RuleResponseRegistry& registry = RuleResponseThreads();
  ReadLocked locked(registry.lock);
  return registry.threads.size();
}

void JoinRuleResponseThreads() {
  RuleResponseRegistry& registry = RuleResponseThreads();
  std::vector<std::shared_ptr<Thread>> threads;
  {
    WriteLocked locked(registry.lock);
    threads.swap(registry.threads);
  }
  for (const auto& thread : threads) thread->Join();
}

}  // namespace ResponseActions
