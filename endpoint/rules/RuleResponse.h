#pragma once

#include <cstddef>
#include <memory>

#include "RuleNotification.h"

namespace RulesEngine {
struct BehaviorRule;
}

// The response actions of behaviour rules, each match on a thread "RuleResponseThread" of its
// own. Until the actions exist this is a dry run: every action is logged, none is run, and the
// alert is sent as a detection with risk score and severity 99.
namespace ResponseActions {

using RulesEngine::Notifier;

// Takes the alert over; the thread finishes and sends it.
StatusCode StartRuleResponseThread(const std::shared_ptr<RulesEngine::BehaviorRule>& rule,
                                   const std::shared_ptr<Value::Map>& alert,
                                   Notifier notify = nullptr);
// Joins and forgets the threads that have finished; running ones stay.
void ReapRuleResponseThreads();
// Threads started and not yet reaped.
size_t RuleResponseThreadCount();
// Joins every thread; for an orderly end of tests.
void JoinRuleResponseThreads();

// What the response thread does, on the calling thread.
void RunDryResponse(const RulesEngine::BehaviorRule& rule, Value::Map& alert,
                    const Notifier& notify);

}  // namespace ResponseActions
