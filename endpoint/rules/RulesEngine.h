#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ArtifactMap.h"
#include "BehaviorRule.h"
#include "MaxQueue.h"
#include "PolicyResponse.h"
#include "PolicyRulesEngine.h"
#include "RuleTime.h"
#include "RwLock.h"
#include "StatusCode.h"
#include "Thread.h"

class Event;
class PolicySection;
namespace RulqLib {
class Environment;
class RecordSource;
struct EventRecord;
struct QueryMatch;
}  // namespace RulqLib
namespace EndUserNotification {
struct Request;
}

namespace RulesEngine {

class EventDocuments;

constexpr const char* kProductionArtifact = "production-rules-linux-v1";
constexpr const char* kDiagnosticArtifact = "diagnostic-rules-linux-v1";
constexpr const char* kEventCallbackName = "RulesEngineEvent_Callback";
constexpr uint64_t kQueueMaximum = 1000;
// Limits on an artifact, which comes from outside: beyond them it is refused or the rule left out.
constexpr size_t kMaxArtifactBytes = 32u << 20;
constexpr size_t kMaxRules = 20000;
constexpr size_t kMaxQueryBytes = 64u << 10;
// A full queue is reported at most once in this interval, with the count of drops so far.
constexpr uint64_t kDropLogIntervalMs = 60000;

// The outcome of one rule kind as the policy response records it.
struct ResponseEntry {
  PolicyAction action = PolicyAction::ConfigureMaliciousBehavior;
  PolicyResponseStatus status = PolicyResponseStatus::Success;
  std::string message;
};

using RuleSet = std::unordered_map<std::string, std::shared_ptr<BehaviorRule>>;

// The two rule sets, their query environments, the queue of events and the worker thread.
// The process has one (Global()); tests make their own.
class Engine {
 public:
  // Where the engine's effects leave it; the defaults are the agent's own.
  struct Hooks {
    std::function<StatusCode(const EndUserNotification::Request&)> notify;
    // Takes the rule's alert over for its response actions. Unset: the alert is sent as a
    // detection and no action runs.
    std::function<StatusCode(const std::shared_ptr<BehaviorRule>&,
                             const std::shared_ptr<Value::Map>&)>
        startResponse;
    // Whether the policy allows the cloud feature ("reputation-lookup", "sample-collection").
    std::function<bool(const char*)> cloudFeatureAllowed;
    // Hands a match to the cloud reputation service: source 0 with the rule's id, or 5 for
    // other rules. With wait set it answers the verdict (1: block, the alert is sent); else
    // the check runs later. Unset: nothing is submitted.
    std::function<int32_t(int32_t source, const std::string& ruleId, const Value::Map& alert,
                          bool diagnostic, bool wait)>
        submitReputation;
  };

  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The configuration callback; the outcome goes to actions 18 and 19 of the response. 0.
  StatusCode Configure(const RulesEngineConfig* config, const ArtifactMap& artifacts,
                       Value::Map& response);
  // Queues the event for the worker; a full or closed queue drops it (counted). 0.
  StatusCode OnEvent(const std::shared_ptr<Event>& event);
  // Pushes of a thread under Mantice::HeldWakeups wake the worker at the hold's release.
  void TakeHeldWakeups();
  // Closes and empties the queue, deregisters the event callback and joins the worker.
  StatusCode Stop();
  // Empties both rule sets and gives both kinds a fresh environment.
  void CreateEnvironment();
  // Reads one artifact into the rule set of the kind; 0 once the rule list was walked.
  StatusCode LoadRules(const std::string& content, uint8_t kind, int32_t mode,
                       ResponseEntry& entry);
  // Turns one match into an alert and sends it or hands it to its response actions. 0.
  StatusCode HandleMatch(uint8_t kind, const RulqLib::QueryMatch& match);
  // As above, the alert sharing the events' document form with other alerts of the same pass.
  StatusCode HandleMatch(uint8_t kind, const RulqLib::QueryMatch& match,
                         EventDocuments& documents);
  // Both passes over one event, on the calling thread.
  void ProcessEvent(const Event& event);
  // The worker's body; ShuttingDown once the queue is closed and empty.
  StatusCode ThreadMain();

  void SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }
  // Joins the response threads that have finished; run when the engine stops.
  void SetResponseReaper(std::function<void()> reap) { reapResponses_ = std::move(reap); }
  void ReapResponses() {
    if (reapResponses_) reapResponses_();
  }
  // The reputation and sample-collection switches of the current configuration, which rule
  // loading and match handling read; the plug-in stop clears them.
  void SetSavedFlags(bool reputation, bool sampleCollection);
  void ClearSavedFlags() { SetSavedFlags(false, false); }

  // --- for the metrics producer and the tests
  Thread::State ThreadState() const { return thread_.GetState(); }
  bool CallbackRegistered() const { return callbackRegistered_.load(); }
  uint64_t DroppedEvents() const { return dropped_.load(); }
  uint64_t QueuedEvents() { return queue_.Size(); }
  size_t RuleCount(uint8_t kind);
  std::shared_ptr<BehaviorRule> FindRule(uint8_t kind, const std::string& id);
  // Rules compiled into the kind's environment.
  size_t CompiledCount(uint8_t kind);
  // Runs fn on the kind's environment under the engine read lock.
  void ReadEnvironment(uint8_t kind, const std::function<void(const RulqLib::Environment&)>& fn);
  // Every loaded rule's evaluation time, production rules first, under one read hold.
  void GetRuleTimes(std::vector<RulqLib::RuleTime>& out);

 private:
  struct Saved {
    RulesEngineConfig config;
    ResponseEntry entries[2];  // diagnostic, production
    std::string digests[2];
  };

  static void EventCallback(std::shared_ptr<Event>* event, void* engine);
  static intptr_t ThreadBody(void* engine);
  RulqLib::Environment* EnvironmentOf(uint8_t kind);
  bool ConfigurationChanged(const RulesEngineConfig& config, const ArtifactMap& artifacts);
  StatusCode StartWorker(std::string& mainMessage);
  void NoteDrop();
  void Pass(RulqLib::RecordSource& source, uint8_t kind, EventDocuments& documents);

  RwLock lock_;
  std::unique_ptr<RulqLib::Environment> production_;
  std::unique_ptr<RulqLib::Environment> diagnostic_;
  std::map<uint8_t, RuleSet> ruleSets_;
  std::atomic<size_t> compiled_[3]{};
  Saved saved_;
  // The deep copy of the current configuration's endpoint status that loaded rules share.
  std::shared_ptr<const Value::Map> currentStatus_;
  std::atomic<bool> savedReputation_{false};
  std::atomic<bool> savedSampleCollection_{false};

  Mantice::MaxQueue<std::shared_ptr<Event>> queue_{kQueueMaximum};
  Thread thread_{"RulesEngineThread"};
  std::atomic<bool> callbackRegistered_{false};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> lastDropLogMs_{0};
  std::atomic<bool> droppedBefore_{false};
  Hooks hooks_;
  std::function<void()> reapResponses_;
};

// The process-wide engine, built before main.
Engine& Global();

// The "rulesEngine" component: registers the configuration callback with the policy core.
StatusCode Start();
// Stops the engine, reaps finished response threads and drops the saved switches. 0.
StatusCode Shutdown();

// The configuration callback as the policy core calls it.
StatusCode OnPolicy(const std::shared_ptr<const PolicySection>& section,
                    const ArtifactMap& artifacts, Value::Map& response);

}  // namespace RulesEngine
