#include "RuleResponse.h"

#include <list>
#include <string>
#include <utility>

#include "BehaviorRule.h"
#include "DocumentOutput.h"
#include "KDSEvent.h"
#include "Log.h"
#include "Mutex.h"
#include "RuleNotification.h"
#include "Thread.h"
#include "TraceStatus.h"
#include "Value.h"

namespace ResponseActions {

namespace {

const char* ActionName(uint8_t kind) {
  switch (kind) {
    case RulesEngine::RuleAction::KillProcess:
      return "kill_process";
    case RulesEngine::RuleAction::KillProcessTree:
      return "kill_process tree";
    case RulesEngine::RuleAction::Rollback:
      return "rollback";
    default:
      return "unknown";
  }
}

struct Job {
  std::shared_ptr<RulesEngine::BehaviorRule> rule;
  std::shared_ptr<Value::Map> alert;
  Notifier notify;
  Thread thread{"RuleResponseThread"};
};

struct Jobs {
  Mutex mutex;
  std::list<std::unique_ptr<Job>> list;
};

Jobs& GetJobs() {
  static Jobs* jobs = new Jobs;
  return *jobs;
}

intptr_t Body(void* argument) {
  Job& job = *static_cast<Job*>(argument);
  RunDryResponse(*job.rule, *job.alert, job.notify);
  return 0;
}

}  // namespace

void RunDryResponse(const RulesEngine::BehaviorRule& rule, Value::Map& alert,
                    const Notifier& notify) {
  for (const auto& action : rule.actions) {
    NV_LOG(LogInfo,
           "Response actions are not available, not running %s (state %u, field %s) "
           "for rule id %s",
           ActionName(action->kind), action->state, action->field.c_str(), rule.id.c_str());
  }
  KDSEvent::SetRiskScore(alert, 99);
  KDSEvent::SetSeverity(alert, 99);
  if (rule.kind == RulesEngine::Production) RulesEngine::NotifyEndUser(alert, false, notify);
  // The actions were not run: the alert claims no successful response.
  std::string outcome = "unknown";
  KDSEvent::SetOutcome(alert, outcome);
  if (const StatusCode sent = Comms::EnqueueDocument(alert, false); sent != StatusCode::Success) {
    NV_TRACE_CLEANUP(sent);
  }
}

StatusCode StartRuleResponseThread(const std::shared_ptr<RulesEngine::BehaviorRule>& rule,
                                   const std::shared_ptr<Value::Map>& alert, Notifier notify) {
  if (!rule || !alert) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  auto job = std::make_unique<Job>();
  job->rule = rule;
  job->alert = alert;
  job->notify = std::move(notify);
  Jobs& jobs = GetJobs();
  ScopedLock locked(jobs.mutex);
  Job* started = job.get();
  if (const StatusCode status = started->thread.Start(&Body, started);
      status != StatusCode::Success) {
    NV_RETURN_TRACED(status);
  }
  jobs.list.push_back(std::move(job));
  return StatusCode::Success;
}

void ReapRuleResponseThreads() {
  Jobs& jobs = GetJobs();
  ScopedLock locked(jobs.mutex);
  for (auto it = jobs.list.begin(); it != jobs.list.end();) {
    if ((*it)->thread.GetState() == Thread::Finished) {
      (*it)->thread.Join();
      it = jobs.list.erase(it);
    } else {
      ++it;
    }
  }
}

size_t RuleResponseThreadCount() {
  Jobs& jobs = GetJobs();
  ScopedLock locked(jobs.mutex);
  return jobs.list.size();
}

void JoinRuleResponseThreads() {
  Jobs& jobs = GetJobs();
  ScopedLock locked(jobs.mutex);
  for (auto& job : jobs.list) job->thread.Join();
  jobs.list.clear();
}

}  // namespace ResponseActions
