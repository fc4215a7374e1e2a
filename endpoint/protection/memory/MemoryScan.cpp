#include "MemoryScan.h"

#include <algorithm>

#include "CallbackRegistry.h"
#include "Cron.h"
#include "DelayedEnrichment.h"
#include "Log.h"
#include "MemoryProtection.h"
#include "PlatformProcesses.h"
#include "PlatformTime.h"
#include "ProcessCache.h"
#include "ProcessCacheEntry.h"
#include "TraceStatus.h"
#include "YaraLib.h"

namespace {

constexpr const char* kEventCallbackName = "memoryProtection";
constexpr uint32_t kFoldedPortStart = 32768;

// The service hands the offers to the cloud services; without them the offer is only traced.
void OfferToReputation(const std::shared_ptr<Value::Map>&, bool production) {
  NV_LOG(LogTrace, "Reputation offer of a %s memory alert skipped: no cloud services",
         production ? "production" : "diagnostic");
}

void OnEnrichedEvent(std::shared_ptr<Event>* event, void*) {
  if (event == nullptr) return;
  const StatusCode status = MemoryScan::OnEvent(*event);
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
}

StatusCode ScheduleForConnection(MemoryScanState& state, const std::shared_ptr<Event>& event) {
  auto* network = dynamic_cast<NetworkEvent*>(event.get());
  if (network == nullptr || !event->HasUniquePid() || !network->HasNetworkType() ||
      !network->HasNetworkTransport() || !network->HasNetworkDirection() ||
      !network->HasDestinationPort())
    return StatusCode::AnInvalidOrCorruptedEventWasFoundInTheStore;
  const std::string key = MemoryScan::ConnectionKey(
      network->GetNetworkType(), network->GetNetworkTransport(), network->GetDestinationPort());
  const int32_t pid = event->GetPid();
  ProcessCache& cache = state.hooks.processCache != nullptr ? *state.hooks.processCache
                                                            : ProcessCache::Global();
  std::shared_ptr<ProcessCacheEntry> entry;
  {
    ReadLocked locked(cache.Lock());
    const StatusCode found = cache.FindByPid(static_cast<uint32_t>(pid), entry, false);
    if (found != StatusCode::Success) return found;
  }
  const std::string direction = network->GetNetworkDirection();
  ScopedLock held(entry->MemoryScanKeysLock);
  std::set<std::string>& keys =
      direction == "ingress" ? entry->MemoryScanIngressKeys : entry->MemoryScanEgressKeys;
  if (!keys.insert(key).second) return StatusCode::Success;
  NV_LOG(LogDebug, "Network Event - pid:%d %s %s", pid, direction.c_str(), key.c_str());
  state.scheduleQueue.Enqueue(event, state.Now());
  return StatusCode::Success;
}

}  // namespace

MemoryScanHooks MemoryScanHooks::Defaults() {
  MemoryScanHooks hooks;
  hooks.now = [] { return PlatformTime::GetMonotonicMs(); };
  hooks.signal = &PlatformProcesses::SignalProcess;
  hooks.send = [](const std::shared_ptr<Value::Map>& alert) { Alerts::EnrichAndSend(alert); };
  hooks.notify = &EndUserNotification::Show;
  hooks.offer = &OfferToReputation;
  return hooks;
}

namespace MemoryScan {

MemoryScanState& State() {
  static MemoryScanState* state = new MemoryScanState;
  return *state;
}

namespace {
[[maybe_unused]] MemoryScanState& gScanStateBuiltBeforeMain = State();
}  // namespace

std::string ConnectionKey(const std::string& type, const std::string& transport, uint32_t port) {
  const uint32_t folded = std::min(port, kFoldedPortStart);
  return type + ":" + transport + ":" + std::to_string(folded) +
         (port >= kFoldedPortStart ? "+" : "");
}

StatusCode OnEvent(const std::shared_ptr<Event>& event) {
  if (!event) return StatusCode::InvalidParameter;
  if (!event->HasTimestamp() || !event->HasPid())
    return StatusCode::AnInvalidOrCorruptedEventWasFoundInTheStore;
  MemoryScanState& state = State();
  MemoryProtectionSettings& settings = MemoryProtection::Settings();
  if (event->GetEventType() == EventType::Process) {
    if (!event->HasEventAction()) return StatusCode::AnInvalidOrCorruptedEventWasFoundInTheStore;
    const TextList actions = event->GetEventAction();
    const std::string action = actions.empty() ? std::string() : actions.front();
    if (action == "exec" || action == "start" || (action == "fork" && settings.forkScan.load())) {
      const uint64_t now = state.Now();
      state.scheduleQueue.Enqueue(event, now + MemoryScanState::kFirstScanDelayMs);
      state.scheduleQueue.Enqueue(event, now + MemoryScanState::kSecondScanDelayMs);
    } else if (action == "end") {
      state.scanQueue.RemoveProcess(event->GetPid());
      state.scheduleQueue.RemoveProcess(event->GetPid());
    }
    return StatusCode::Success;
  }
  if (event->GetEventType() == EventType::Network && settings.scanOnNetworkEvent.load())
    return ScheduleForConnection(state, event);
  return StatusCode::Success;
}

void OnTick() {
  MemoryScanState& state = State();
  state.scheduleQueue.OnTick(state.scanQueue, state.hooks.now, state.stop);
  const uint64_t now = state.Now();
  WriteLocked locked(state.alertedLock);
  for (auto it = state.alerted.begin(); it != state.alerted.end();) {
    it = it->second.time + MemoryScanState::kAlertedLifetimeMs < now ? state.alerted.erase(it)
                                                                      : std::next(it);
  }
}

void Tick(void*) { OnTick(); }

StatusCode StartScanning() {
  MemoryScanState& state = State();
  state.stop = false;
  state.stopEvent.Reset();
  YaraLib* yara = YaraLib::Get();
  if (yara == nullptr) {
    yara = &YaraLib::Create();
    const StatusCode initialized = YaraLib::Initialize();
    if (initialized != StatusCode::Success) NV_TRACE_CLEANUP(initialized);
  }
  state.yara = yara;
  StatusCode status = state.thread.Start(&WorkerMain, nullptr);
  if (status == StatusCode::Success) {
    Cron* cron = Cron::Get();
    status = cron != nullptr ? cron->AddJob(&Tick, nullptr, 1) : StatusCode(StatusCode::InvalidState);
    state.cronJob = status == StatusCode::Success;
  }
  if (status == StatusCode::Success) {
    status = CallbackRegistry::Instance().Register(kEventCallbackName, &OnEnrichedEvent);
  }
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    StopScanning();
    return status;
  }
  state.registered = true;
  return StatusCode::Success;
}

void StopScanning() {
  MemoryScanState& state = State();
  if (state.cronJob) {
    if (Cron* cron = Cron::Get()) cron->RemoveJob(&Tick);
    state.cronJob = false;
  }
  state.stop = true;
  state.stopEvent.SignalStop();
  if (state.registered) {
    const StatusCode status = CallbackRegistry::Instance().Unregister(kEventCallbackName);
    if (status != StatusCode::Success) {
      NV_LOG(LogWarning, "Error while deregistering for events: %s", StatusCode::GetName(status));
    }
    state.registered = false;
  }
  for (MemoryProcessQueue* queue : {&state.scheduleQueue, &state.scanQueue}) {
    queue->condition.Lock();
    queue->stopped = true;
    queue->condition.Broadcast();
    queue->condition.Unlock();
  }
  if (state.thread.IsRunning()) {
    state.thread.Join();
    state.thread.Reset();
  }
  state.scheduleQueue.Clear();
  state.scanQueue.Clear();
}

}  // namespace MemoryScan
