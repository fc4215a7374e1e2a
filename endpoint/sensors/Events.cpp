#include "Events.h"

#include "ChangeRegistry.h"
#include "Cron.h"
#include "DescendantHooks.h"
#include "EventSink.h"
#include "EventSources.h"
#include "PolicyEvents.h"
#include "Log.h"
#include "PolicyConfig.h"
#include "ProcessCache.h"
#include "QueueThread.h"
#include "TraceStatus.h"
#include "TtyIO.h"

namespace Events {

namespace {

constexpr uint32_t kPrunePeriodSeconds = 60;

// A name another component registered first is not this component's to remove.
bool gEventsOwnsFilterListEntry = false;
bool gEventsOwnsTrustEntry = false;

StatusCode RemarkDescendants() {
  ProcessCache::Global().MarkDescendantMatches();
  return StatusCode::Success;
}
StatusCode RefreshTrust() { return ProcessCache::Global().RefreshTrust(); }

StatusCode BuildDescendantFilter(const Value::Map& filter, std::string& id) {
  return ProcessCache::Global().AddDescendantFilter(filter, id);
}

StatusCode QueryDescendant(uint32_t pid, const std::string& entityId,
                           const std::vector<std::string>& filterIds, bool& result) {
  return ProcessCache::Global().IsDescendantOf(pid, entityId, filterIds, result);
}

StatusCode ConfigureCallback(const std::shared_ptr<const PolicySection>& section,
                             const ArtifactMap&, Value::Map& response) {
  return Configure(dynamic_cast<const PolicyEvents*>(section.get()), response);
}

StatusCode Fail(StatusCode status) {
  NV_TRACE_CLEANUP(status);
  NV_LOG(LogError, "Failed to initialize the Events plugin, error [%d]", status.value);
  Stop();
  return status;
}

}  // namespace

State& GetState() {
  static State state;
  return state;
}

Settings& GetSettings() {
  static Settings settings;
  return settings;
}

StatusCode Start() {
  EventSources::Instance().sink = &SubmitEvent;
  // A watcher's drain submits a run of events and wakes the enrichment thread once for it.
  GetEventQueue().TakeHeldWakeups(true);
  // The cache outlives the component, so the hooks stay after a stop.
  FilterLib::SetDescendantHooks(&BuildDescendantFilter, &QueryDescendant);
  if (!gEventsOwnsFilterListEntry) {
    const StatusCode listed =
        ChangeRegistry::EventFilterLists().Register("events", &RemarkDescendants);
    if (listed == StatusCode::Success) gEventsOwnsFilterListEntry = true;
    else NV_TRACE_CLEANUP(listed);
  }
  // The queue is opened again with what it holds: events queued before a stop are not lost.
  QueueThread& thread = QueueThread::Instance();
  const bool wasRunning = thread.GetThreadObject().IsRunning();
  StatusCode status = thread.StartThread();
  if (status != StatusCode::Success) return Fail(status);
  if (wasRunning) return StatusCode::Success;
  if (Cron* cron = Cron::Get()) cron->AddJob(&PruneProcessCacheJob, nullptr, kPrunePeriodSeconds);
  status = PolicyConfig::RegisterConfigurationCallback("events", &ConfigureCallback);
  if (status != StatusCode::Success) return Fail(status);
  status = ChangeRegistry::TrustedApplications().Register("events", &RefreshTrust);
  if (status != StatusCode::Success) return Fail(status);
  gEventsOwnsTrustEntry = true;
  return StatusCode::Success;
}

StatusCode Stop() {
  QueueThread& thread = QueueThread::Instance();
  thread.stopping.store(1);
  if (Cron* cron = Cron::Get()) cron->RemoveJob(&PruneProcessCacheJob);
  GetEventQueue().Shutdown(false);
  {
    State& state = GetState();
    ScopedLock hold(state.Lock);
    ScopedLock capture(thread.CaptureStateLock());
    const StatusCode status = EventSources::Instance().StopWatchers();
    if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
    thread.capturing.store(0);
    state.running = false;
    RemoveTtyIOCronJob();
  }
  // A later start registers both again.
  if (gEventsOwnsTrustEntry) ChangeRegistry::TrustedApplications().Unregister("events");
  if (gEventsOwnsFilterListEntry) ChangeRegistry::EventFilterLists().Unregister("events");
  gEventsOwnsTrustEntry = false;
  gEventsOwnsFilterListEntry = false;
  return thread.StopThread();
}

}  // namespace Events
