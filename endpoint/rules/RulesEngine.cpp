#include "RulesEngine.h"

#include <cinttypes>
#include <vector>

#include "CallbackRegistry.h"
#include "EndUserNotification.h"
#include "Environment.h"
#include "Event.h"
#include "EventRecord.h"
#include "EventSchema.h"
#include "Log.h"
#include "PlatformTime.h"
#include "PolicyConfig.h"
#include "PolicyRulesEngine.h"
#include "RuleDetection.h"
#include "TraceStatus.h"
#include "Value.h"

namespace RulesEngine {

Engine::Engine() {
  saved_.entries[0] = {
      PolicyAction::ConfigureDiagnosticMaliciousBehavior, PolicyResponseStatus::Failure, {}};
  saved_.entries[1] = {PolicyAction::ConfigureMaliciousBehavior, PolicyResponseStatus::Failure, {}};
  CreateEnvironment();
}

Engine::~Engine() { Stop(); }

void Engine::CreateEnvironment() {
  WriteLocked locked(lock_);
  ruleSets_.clear();
  ruleSets_[Production];
  ruleSets_[Diagnostic];
  diagnostic_ = std::make_unique<RulqLib::Environment>(EventSchema::Build());
  compiled_[Diagnostic] = 0;
  production_ = std::make_unique<RulqLib::Environment>(EventSchema::Build());
  compiled_[Production] = 0;
}

RulqLib::Environment* Engine::EnvironmentOf(uint8_t kind) {
  if (kind == Production) return production_.get();
  if (kind == Diagnostic) return diagnostic_.get();
  return nullptr;
}

void Engine::SetSavedFlags(bool reputation, bool sampleCollection) {
  savedReputation_ = reputation;
  savedSampleCollection_ = sampleCollection;
}

size_t Engine::RuleCount(uint8_t kind) {
  ReadLocked locked(lock_);
  const auto found = ruleSets_.find(kind);
  return found == ruleSets_.end() ? 0 : found->second.size();
}

size_t Engine::CompiledCount(uint8_t kind) { return kind < 3 ? compiled_[kind].load() : 0; }

std::shared_ptr<BehaviorRule> Engine::FindRule(uint8_t kind, const std::string& id) {
  ReadLocked locked(lock_);
  const auto set = ruleSets_.find(kind);
  if (set == ruleSets_.end()) return nullptr;
  const auto rule = set->second.find(id);
  return rule == set->second.end() ? nullptr : rule->second;
}

void Engine::ReadEnvironment(uint8_t kind,
                             const std::function<void(const RulqLib::Environment&)>& fn) {
  ReadLocked locked(lock_);
  if (const RulqLib::Environment* environment = EnvironmentOf(kind)) fn(*environment);
}

void Engine::GetRuleTimes(std::vector<RulqLib::RuleTime>& out) {
  ReadLocked locked(lock_);
  for (const uint8_t kind : {Production, Diagnostic}) {
    if (const RulqLib::Environment* environment = EnvironmentOf(kind))
      environment->GetRuleTimes(out);
  }
}

void Engine::NoteDrop() {
  const uint64_t dropped = dropped_.fetch_add(1) + 1;
  const uint64_t now = PlatformTime::GetMonotonicMs();
  uint64_t last = lastDropLogMs_.load();
  const bool first = !droppedBefore_.exchange(true);
  if (!first && now - last < kDropLogIntervalMs) return;
  if (!first && !lastDropLogMs_.compare_exchange_strong(last, now)) return;
  if (first) lastDropLogMs_ = now;
  NV_LOG(LogWarning, "Rules engine queue is full or closed, %" PRIu64 " events dropped so far",
         dropped);
}

void Engine::TakeHeldWakeups() { queue_.TakeHeldWakeups(true); }

StatusCode Engine::OnEvent(const std::shared_ptr<Event>& event) {
  if (!queue_.Push(event)) NoteDrop();
  return StatusCode::Success;
}

void Engine::EventCallback(std::shared_ptr<Event>* event, void* engine) {
  if (event != nullptr && *event) static_cast<Engine*>(engine)->OnEvent(*event);
}

namespace {

// The whole records of one event for both passes, each written at most once and only when a
// rule of a pass is to run on it.
class EventRecords {
 public:
  EventRecords(const Event& event, bool production, bool diagnostic)
      : event_(event),
        both_(production && diagnostic),
        hidden_(event.HasAssignedHiddenFields()) {}

  // The pass's probe; the one of the pass before when it read the same paths and the same
  // fields (no hidden field assigned, or both with or both without them).
  const RulqLib::EventRecord* Probe(const std::shared_ptr<const RulqLib::ElementPaths>& paths,
                                    bool includeHidden) {
    if (probed_ && (includeHidden == probedHidden_ || !hidden_) && SamePaths(probedPaths_, paths))
      return &probe_;
    probed_ = event_.BuildProbeRecord(paths, includeHidden, probe_) == StatusCode::Success;
    probedPaths_ = paths;
    probedHidden_ = includeHidden;
    return probed_ ? &probe_ : nullptr;
  }

  std::shared_ptr<const RulqLib::EventRecord> Full(bool includeHidden) {
    // Without a hidden field assigned both passes read the same tree.
    std::shared_ptr<RulqLib::EventRecord>& wanted = includeHidden && hidden_ ? with_ : without_;
    if (wanted || failed_) return wanted;
    StatusCode status = StatusCode::Success;
    if (hidden_ && both_)
      status = event_.BuildEventRecords(without_, with_);
    else
      status = event_.BuildEventRecord(wanted, includeHidden);
    if (status != StatusCode::Success) {
      NV_TRACE_CLEANUP(status);
      failed_ = true;
      without_.reset();
      with_.reset();
    }
    return wanted;
  }

 private:
  // Two environments loaded from one artifact index the same paths in lists of their own; the
  // last comparison is kept (with both lists, so that their addresses name no others).
  static bool SamePaths(const std::shared_ptr<const RulqLib::ElementPaths>& a,
                        const std::shared_ptr<const RulqLib::ElementPaths>& b) {
    if (a == b) return true;
    if (!a || !b) return false;
    thread_local std::shared_ptr<const RulqLib::ElementPaths> comparedA, comparedB;
    thread_local bool same = false;
    if (a != comparedA || b != comparedB) {
      comparedA = a;
      comparedB = b;
      same = *a == *b;
    }
    return same;
  }

  const Event& event_;
  const bool both_;
  const bool hidden_;
  bool failed_ = false;
  bool probed_ = false;
  bool probedHidden_ = false;
  std::shared_ptr<const RulqLib::ElementPaths> probedPaths_;
  RulqLib::EventRecord probe_;
  std::shared_ptr<RulqLib::EventRecord> without_;
  std::shared_ptr<RulqLib::EventRecord> with_;
};

// One pass's view of the event: its probe with or without hidden fields, and its whole record.
class PassRecords : public RulqLib::RecordSource {
 public:
  PassRecords(EventRecords& records, bool includeHidden)
      : records_(records), includeHidden_(includeHidden) {}

  const RulqLib::EventRecord* Probe(
      const std::shared_ptr<const RulqLib::ElementPaths>& paths) override {
    return records_.Probe(paths, includeHidden_);
  }
  std::shared_ptr<const RulqLib::EventRecord> Full() override {
    return records_.Full(includeHidden_);
  }

 private:
  EventRecords& records_;
  const bool includeHidden_;
};

}  // namespace

void Engine::Pass(RulqLib::RecordSource& source, uint8_t kind, EventDocuments& documents) {
  std::vector<RulqLib::QueryMatch> matches;
  {
    WriteLocked locked(lock_);
    if (RulqLib::Environment* environment = EnvironmentOf(kind))
      environment->IngestEvent(source, matches);
  }
  for (const RulqLib::QueryMatch& match : matches) HandleMatch(kind, match, documents);
}

void Engine::ProcessEvent(const Event& event) {
  // An environment without rules cannot match; its tree would be built for nothing.
  const bool production = compiled_[Production].load(std::memory_order_relaxed) != 0;
  const bool diagnostic = compiled_[Diagnostic].load(std::memory_order_relaxed) != 0;
  if (!production && !diagnostic) return;
  if (!event.HasElementTree()) {
    NV_TRACE_CLEANUP(StatusCode::NotImplemented);
    return;
  }
  // Most events concern no rule: each pass first reads only the fields its index looks at, and
  // the whole trees are written once, for the pass that needs them first.
  EventRecords records(event, production, diagnostic);
  EventDocuments documents;
  if (production) {
    PassRecords source(records, false);
    Pass(source, Production, documents);
  }
  if (diagnostic) {
    PassRecords source(records, true);
    Pass(source, Diagnostic, documents);
  }
}

StatusCode Engine::ThreadMain() {
  NV_LOG(LogInfo, "Rules engine thread started");
  std::shared_ptr<Event> event;
  while (queue_.WaitPop(event)) {
    if (event) ProcessEvent(*event);
    event.reset();
  }
  NV_TRACE_CLEANUP(StatusCode::ShuttingDown);
  NV_LOG(LogInfo, "Rules engine thread ended");
  return StatusCode::ShuttingDown;
}

intptr_t Engine::ThreadBody(void* engine) {
  return static_cast<Engine*>(engine)->ThreadMain().value;
}

StatusCode Engine::StartWorker(std::string& mainMessage) {
  if (thread_.GetState() != Thread::Created) {
    NV_TRACE_CLEANUP(StatusCode::InvalidState);
    mainMessage = "Failed to start rules engine";
    return StatusCode::ZivedediIsNotYetFullyStarted;
  }
  queue_.Reset();
  if (const StatusCode status = thread_.Start(&ThreadBody, this); status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    mainMessage = "Failed to start rules engine";
    return StatusCode::ZivedediIsNotYetFullyStarted;
  }
  const StatusCode registered =
      CallbackRegistry::Instance().Register(kEventCallbackName, &EventCallback, this);
  if (registered == StatusCode::Success) {
    callbackRegistered_ = true;
    NV_LOG(LogInfo, "Successfully registered rules engine events callback");
  } else {
    NV_TRACE_CLEANUP(registered);
  }
  mainMessage = "Successfully started rules engine";
  return StatusCode::Success;
}

StatusCode Engine::Stop() {
  queue_.Shutdown(true);
  if (callbackRegistered_) {
    if (const StatusCode status = CallbackRegistry::Instance().Unregister(kEventCallbackName);
        status != StatusCode::Success) {
      NV_RETURN_TRACED(status);
    }
    callbackRegistered_ = false;
    NV_LOG(LogInfo, "Successfully deregistered rules engine events callback");
  }
  if (thread_.GetState() == Thread::Created) return StatusCode::Success;
  NV_LOG(LogDebug, "Joining Rules engine thread");
  if (const StatusCode status = thread_.Join(); status != StatusCode::Success)
    NV_RETURN_TRACED(status);
  if (const StatusCode status = thread_.Reset(); status != StatusCode::Success)
    NV_RETURN_TRACED(status);
  NV_LOG(LogInfo, "Rules engine thread stopped");
  return StatusCode::Success;
}

Engine& Global() {
  // Built before main, so an event before the first policy finds empty environments.
  static Engine* engine = [] {
    auto* built = new Engine;
    // Fed by the events thread a run at a time; never destroyed.
    built->TakeHeldWakeups();
    return built;
  }();
  return *engine;
}

namespace {
[[maybe_unused]] Engine& gBuiltBeforeMain = Global();
}  // namespace

StatusCode OnPolicy(const std::shared_ptr<const PolicySection>& section,
                    const ArtifactMap& artifacts, Value::Map& response) {
  const auto* reader = dynamic_cast<const PolicyRulesEngine*>(section.get());
  if (reader == nullptr) return Global().Configure(nullptr, artifacts, response);
  RulesEngineConfig config = reader->settings;
  // The section holds the identity as the policy core builds it, already under "Zivededi";
  // alerts carry what lies below that key, so it is not nested twice.
  Value::Map zivededi;
  if (const auto& applied = reader->AppliedPolicy();
      applied && applied->GetAtPath("Zivededi", zivededi) == StatusCode::Success) {
    auto status = std::make_shared<Value::Map>();
    status->CopyFrom(zivededi);
    config.endpointStatus = std::move(status);
  }
  return Global().Configure(&config, artifacts, response);
}

StatusCode Start() {
  const StatusCode status = PolicyConfig::RegisterConfigurationCallback("rulesEngine", &OnPolicy);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    Global().Stop();
    Global().ReapResponses();
    Global().ClearSavedFlags();
  }
  return status;
}

StatusCode Shutdown() {
  Global().Stop();
  Global().ReapResponses();
  Global().ClearSavedFlags();
  return StatusCode::Success;
}

}  // namespace RulesEngine
