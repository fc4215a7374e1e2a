#include <csignal>
#include <string>

#include "AlertDetails.h"
#include "EnrichUtils.h"
#include "EnrichmentCommon.h"
#include "EventPerformanceMonitor.h"
#include "Exceptionlist.h"
#include "HostPaths.h"
#include "KDSEvent.h"
#include "Log.h"
#include "MemoryProtection.h"
#include "MemoryReader.h"
#include "MemoryScan.h"
#include "MemoryScanRuleState.h"
#include "ProcFile.h"
#include "ProcessCache.h"
#include "ProcessCacheEntry.h"
#include "TraceStatus.h"
#include "Trust.h"
#include "Value.h"

namespace {

constexpr int32_t kMemoryScanImpact = 15;
constexpr uint32_t kAlertProcessLookup = 11;
constexpr uint64_t kTicksPerSecond = 10000000;

struct ScanSettingsCopy {
  bool diagnostic = false;
  bool production = false;
  bool prevention = false;
  std::shared_ptr<Value::Map> zivededi;
};

ProcessCache& ScanProcessCache(MemoryScanState& state) {
  return state.hooks.processCache != nullptr ? *state.hooks.processCache : ProcessCache::Global();
}

// The start the event or the process cache gives the process, in 100 ns ticks since 1601.
bool ExpectedStartTicks(MemoryScanState& state, const Event& event, uint64_t& ticks) {
  if (const auto* process = dynamic_cast<const ProcessEvent*>(&event);
      process != nullptr && process->HasStartTime()) {
    ticks = process->GetStartTime();
    return true;
  }
  ProcessCache& cache = ScanProcessCache(state);
  std::shared_ptr<ProcessCacheEntry> entry;
  {
    ReadLocked locked(cache.Lock());
    if (cache.FindByPid(static_cast<uint32_t>(event.GetPid()), entry, false) != StatusCode::Success)
      return false;
  }
  if (!entry->HasStartTime()) return false;
  ticks = entry->GetStartTime();
  return true;
}

bool ProcStartTicks(int32_t pid, uint64_t& ticks) {
  const std::string path = HostPaths::Get("/proc/" + std::to_string(pid) + "/stat");
  ProcFile::StatInfo stat;
  if (ProcFile::ParseStat(path.c_str(), stat) != StatusCode::Success) return false;
  return EnrichUtils::ProcStartTimeToTicks(stat.starttime, ticks) == StatusCode::Success;
}

// A pid is scanned and killed only while it still names the process its event was about: a
// process that is gone or whose start differs is dropped. startSeconds is what the kill checks.
bool SameProcessAsEvent(MemoryScanState& state, const Event& event, uint64_t& startSeconds) {
  uint64_t actual = 0;
  if (!ProcStartTicks(event.GetPid(), actual)) {
    NV_LOG(LogDebug, "Dropping memory scan of pid %d: the process is gone", event.GetPid());
    return false;
  }
  uint64_t expected = actual;
  if (ExpectedStartTicks(state, event, expected)) {
    const uint64_t difference = expected > actual ? expected - actual : actual - expected;
    if (difference > MemoryScanState::kStartTimeToleranceTicks) {
      NV_LOG(LogDebug, "Dropping memory scan of pid %d: its start time does not match its event",
             event.GetPid());
      return false;
    }
  }
  startSeconds = expected > EnrichmentCommon::kTicksTo1970
                     ? (expected - EnrichmentCommon::kTicksTo1970) / kTicksPerSecond
                     : 0;
  return true;
}

YaraRuleSetKey RuleSetKeyFor(bool diagnostic, bool production) {
  MemoryScanRuleState& rules = MemoryScanRuleState::Global();
  ReadLocked locked(rules.lock);
  if (diagnostic && production) return rules.combined;
  return production ? rules.production : rules.diagnostic;
}

std::string EventMessageText(const Event& event) {
  return event.HasEventMessage() ? event.GetEventMessage() : std::string();
}

bool IsTrustedAlert(const Value::Map& alert) { return Trust::HasEntries() && Trust::IsTrusted(alert); }

// Builds the filter document of one set; false switches the set off for this scan.
bool PassesFilter(MemoryScanContext& context, bool production) {
  std::shared_ptr<Value::Map> alert;
  const StatusCode built = production
                               ? AlertBuilders::BuildProductionAlert(context.steps, alert)
                               : AlertBuilders::BuildDiagnosticAlert(context.steps, alert);
  if (built != StatusCode::Success) {
    NV_LOG(LogDebug, "Unable to generate a filterable %s alert: %s",
           production ? "production" : "diagnostic", StatusCode::GetName(built));
    return false;
  }
  if (IsTrustedAlert(*alert) || Exceptionlist::Global().MatchesAlert(*alert)) {
    NV_LOG(LogDebug, "%s MemoryScan skipping %s on account of trust status or exception.",
           production ? "Production" : "Diagnostic", EventMessageText(*context.event).c_str());
    return false;
  }
  return true;
}

// The alert of one set after the scan, or nullptr when trust, an exception or a repeat
// suppresses it.
std::shared_ptr<Value::Map> ResultAlert(MemoryScanContext& context, bool production,
                                        std::string& names) {
  std::shared_ptr<Value::Map> alert;
  const StatusCode built = production
                               ? AlertBuilders::BuildProductionAlert(context.steps, alert)
                               : AlertBuilders::BuildDiagnosticAlert(context.steps, alert);
  if (built != StatusCode::Success) NV_TRACE_CLEANUP(built);
  if (!alert) return nullptr;
  MemoryScan::SetEndpoint(alert.get(), context.zivededi);
  MemoryScan::GetAllNames(*alert, names);
  const std::string message = EventMessageText(*context.event);
  const int32_t pid = context.event->GetPid();
  if (IsTrustedAlert(*alert)) {
    NV_LOG(LogDebug, "Trusting %s on account of trust status.", message.c_str());
    return nullptr;
  }
  if (Exceptionlist::Global().MatchesAlert(*alert)) {
    NV_LOG(LogDebug, "Ignoring %s on account of exception status.", message.c_str());
    return nullptr;
  }
  if (MemoryScan::WasRecentlyAlerted(pid, names, production)) {
    NV_LOG(LogDebug, "Ignoring previously alerted %s for pid(%d), names(%s).", message.c_str(), pid,
           names.c_str());
    return nullptr;
  }
  return alert;
}

void MarkPreventionFailed(Value::Map& alert) {
  std::string outcome = "failure";
  KDSEvent::SetOutcome(alert, outcome);
  KDSEvent::SetRiskScore(alert, 99);
  KDSEvent::SetSeverity(alert, 99);
}

}  // namespace

void MemoryScan::PreventAndNotify(MemoryScanContext& context, Value::Map& alert,
                                  uint64_t startSeconds) {
  MemoryScanState& state = State();
  const Event& event = *context.event;
  EndUserNotification::Request request;
  request.kind = EndUserNotification::MemoryThreat;
  request.pid = event.HasPid() ? static_cast<uint64_t>(event.GetPid()) : 0;
  if (event.HasProcessPath()) request.filePath = event.GetProcessPath().Text();
  std::string name;
  if (MemoryProtection::GetValueAtPath(
          alert, "process.Ext.memory_region.malware_signature.primary.signature.name", name) ==
      StatusCode::Success) {
    request.ruleName = UnicodeString(name);
  }
  request.action = context.prevention ? EndUserNotification::Prevented
                                      : EndUserNotification::Detected;
  if (context.prevention) {
    const int32_t pid = event.GetPid();
    bool failed = false;
    if (!event.HasPid()) {
      NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
      NV_LOG(LogDebug, "Unable to check if a process(%d) is critical: %s", pid,
             StatusCode::GetName(StatusCode::InvalidParameter));
      failed = true;
    } else if (pid == 0 || pid == 1) {
      NV_LOG(LogDebug, "Refuse to kill a critical process(%d).", pid);
      failed = true;
    } else {
      // A refusal for a changed start time means the scanned process is gone, as -199 does.
      const StatusCode killed = state.hooks.signal(pid, SIGKILL, startSeconds);
      if (killed != StatusCode::Success && killed != StatusCode::RequestedProcessWasNotFound &&
          killed != StatusCode::TimestampMismatch) {
        NV_LOG(LogInfo, "Unable to terminate a process(%d) with malicious payload: %s", pid,
               StatusCode::GetName(killed));
        failed = true;
      }
    }
    if (failed) MarkPreventionFailed(alert);
  }
  if (state.hooks.notify(request) != StatusCode::Success) {
    NV_LOG(LogDebug, "Failed to spawn end user pop for memory scan.");
  }
}

namespace {

void SendResults(MemoryScanState& state, MemoryScanContext& context, uint64_t startSeconds) {
  std::string diagnosticNames;
  std::string productionNames;
  if (!context.diagnosticMatches.empty()) {
    if (auto alert = ResultAlert(context, false, diagnosticNames)) {
      state.hooks.offer(alert, false);
      state.hooks.send(alert);
    }
  }
  if (!context.productionMatches.empty()) {
    if (auto alert = ResultAlert(context, true, productionNames)) {
      MemoryScan::PreventAndNotify(context, *alert, startSeconds);
      state.hooks.offer(alert, true);
      state.hooks.send(alert);
    }
  }
  WriteLocked locked(state.alertedLock);
  AlertedProcess& record = state.alerted[context.event->GetPid()];
  record.time = state.Now();
  record.productionNames = productionNames;
  record.diagnosticNames = diagnosticNames;
}

// The next due entry of the scan queue; nullptr once the queue is stopped.
std::shared_ptr<Event> TakeDueEntry(MemoryScanState& state) {
  MemoryProcessQueue& queue = state.scanQueue;
  std::shared_ptr<Event> event;
  queue.condition.Lock();
  while (!queue.stopped) {
    if (queue.due_entries.empty()) {
      queue.condition.Wait();
      continue;
    }
    const uint64_t now = state.Now();
    const uint64_t due = queue.due_entries.begin()->first.due_ms;
    if (due > now) {
      const uint64_t wait = due - now;
      queue.condition.TimedWait(wait > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(wait));
      continue;
    }
    event = queue.Erase(queue.due_entries.begin());
    if (event) break;
  }
  queue.condition.Unlock();
  return event;
}

void ScanEntry(MemoryScanState& state, const std::shared_ptr<Event>& event) {
  const int32_t pid = event->GetPid();
  const std::shared_ptr<EventPerformanceMonitor> monitor = EventPerformanceMonitor::CreateForPid(
      kMemoryScanImpact, static_cast<uint32_t>(pid), &ScanProcessCache(state));
  ScanSettingsCopy settings;
  {
    MemoryProtectionSettings& source = MemoryProtection::Settings();
    ScopedLock held(source.lock);
    settings.diagnostic = source.diagnosticScan;
    settings.production = source.productionScan;
    settings.prevention = source.productionPrevention;
    settings.zivededi = source.zivededi;
  }
  uint64_t startSeconds = 0;
  if ((settings.diagnostic || settings.production) &&
      SameProcessAsEvent(state, *event, startSeconds)) {
    MemoryScanContext context;
    context.diagnostic = settings.diagnostic;
    context.production = settings.production;
    context.event = event;
    context.key = RuleSetKeyFor(settings.diagnostic, settings.production);
    context.prevention = settings.prevention;
    context.zivededi = settings.zivededi;
    context.steps.steps.push_back(
        AlertBuilders::ProcessStep(static_cast<uint64_t>(pid), kAlertProcessLookup));
    context.steps.steps.push_back(
        [&context](std::shared_ptr<Value::Map>& alert, bool production) {
          return MemoryScan::BuildAlert(context, alert.get(), production);
        });
    if (context.diagnostic) context.diagnostic = PassesFilter(context, false);
    if (context.production) context.production = PassesFilter(context, true);
    if ((context.diagnostic || context.production) && !state.stop.load()) {
      NV_LOG(LogDebug, "Scanning process [%d] for memory signature", pid);
      MemoryScan::ScanProcess(context);
      if (!state.stop.load()) SendResults(state, context, startSeconds);
    }
  }
  if (monitor) monitor->Finish();
}

}  // namespace

namespace MemoryScan {

bool ProcessNext() {
  MemoryScanState& state = State();
  const std::shared_ptr<Event> event = TakeDueEntry(state);
  if (!event) return false;
  if (event->GetPid() != state.hooks.ownPid) ScanEntry(state, event);
  return true;
}

intptr_t WorkerMain(void*) {
  MemoryScanState& state = State();
  while (!state.stop.load()) ProcessNext();
  return 0;
}

bool WasRecentlyAlerted(int32_t pid, const std::string& names, bool production) {
  MemoryScanState& state = State();
  const uint64_t now = state.Now();
  ReadLocked locked(state.alertedLock);
  const auto found = state.alerted.find(pid);
  if (found == state.alerted.end()) return false;
  if (now >= found->second.time + MemoryScanState::kAlertedLifetimeMs) return false;
  return names == (production ? found->second.productionNames : found->second.diagnosticNames);
}

void GetAllNames(const Value::Map& alert, std::string& names) {
  Value::Map region;
  if (alert.GetAtPath("process.Ext.memory_region.malware_signature", region) !=
      StatusCode::Success) {
    NV_TRACE_CLEANUP(StatusCode::NotFound);
    return;
  }
  if (region.GetString("all_names", names) != StatusCode::Success)
    NV_TRACE_CLEANUP(StatusCode::NotFound);
}

void SetEndpoint(Value::Map* alert, const std::shared_ptr<Value::Map>& zivededi) {
  if (alert == nullptr || !zivededi) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    return;
  }
  Value::Map copy;
  copy.CopyFrom(*zivededi);
  alert->SetMap("Zivededi", copy);
}

}  // namespace MemoryScan
