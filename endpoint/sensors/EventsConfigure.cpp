#include "BpfWatcher.h"
#include "Deduplicate.h"
#include "Events.h"
#include "EventAggregator.h"
#include "EventDocumentSender.h"
#include "EventOptions.h"
#include "EventSink.h"
#include "EventSources.h"
#include "TtyIO.h"
#include "PolicyEvents.h"
#include "Log.h"
#include "NetworkEventAggregator.h"
#include "PerfGroupManager.h"
#include "PlexonWatcher.h"
#include "PolicyResponse.h"
#include "ProcessCache.h"
#include "ProcessEventAggregator.h"
#include "QueueThread.h"
#include "TraceStatus.h"
#include "UniqueLimits.h"

namespace {

bool OpensWith(const plexon_queue_attr& attribute) {
  plexon_queue queue;
  plexon_queue_attr attr = attribute;
  if (plexon_queue_open(&queue, &attr) != 0) return false;
  plexon_queue_close(&queue);
  return true;
}

const Events::WatcherFactory kDefaultFactory = {
    &Watcher::CanOpenPlexonQueue,
    &Watcher::CanOpenBypassQueue,
    [] { return std::shared_ptr<Watcher>(std::make_shared<PlexonWatcher>()); },
    [] { return std::shared_ptr<Watcher>(std::make_shared<BpfWatcher>()); },
    [] { return std::shared_ptr<Watcher>(std::make_shared<PerfGroupManager>()); },
};
const Events::WatcherFactory* gFactory = &kDefaultFactory;

bool IsOrdinaryFailure(int32_t code) { return code <= -1 && code >= -9999; }

void FailRequested(uint32_t requested, int32_t code, SourceStatusSet& statuses) {
  for (size_t bit = 0; bit < statuses.size(); ++bit) {
    if (requested & (1u << bit)) statuses[bit].status = code;
  }
}

}  // namespace

bool Watcher::CanOpenPlexonQueue(uint32_t requested) {
  plexon_queue_attr attr;
  PlexonWatcher::QueueAttributes(requested, attr);
  if (OpensWith(attr)) return true;
  NV_LOG(LogError,
         "Failed to open plexon queue proper for EBPF event source support check, errno: %d",
         errno);
  return false;
}

bool Watcher::CanOpenBypassQueue(uint32_t requested) {
  plexon_queue_attr attr;
  BpfWatcher::QueueAttributes(requested, attr);
  if (OpensWith(attr)) return true;
  NV_LOG(LogError,
         "Failed to open plexon queue in bypass mode for EBPF event source support check, "
         "errno: %d",
         errno);
  return false;
}

namespace Events {

void SetWatcherFactory(const WatcherFactory* factory) {
  gFactory = factory != nullptr ? factory : &kDefaultFactory;
}

CaptureMode SelectMode(const std::string& text) {
  if (text == "ebpf") return CaptureMode::Ebpf;
  if (text == "kprobe") return CaptureMode::Kprobe;
  if (text == "plexon") return CaptureMode::Plexon;
  return CaptureMode::Auto;
}

void ResetWatchers(uint32_t requested, CaptureMode mode, bool disableFdKprobes,
                   SourceStatusSet& statuses) {
  State& state = GetState();
  EventSources& sources = EventSources::Instance();
  state.running = true;
  state.activeFlags = requested;
  auto endWith = [&](int32_t code) {
    state.running = false;
    state.activeFlags = 0;
    FailRequested(requested, code, statuses);
  };

  StatusCode code = sources.StopWatchers();
  if (code != StatusCode::Success) {
    NV_TRACE_CLEANUP(code);
    if (IsOrdinaryFailure(code)) endWith(code);
    return;
  }
  sources.disableFdKprobes = disableFdKprobes;
  sources.captureMode = mode;
  sources.sink = &SubmitEvent;

  std::string text;
  {
    ScopedLock hold(sources.watchersLock);
    sources.watchers.clear();
    std::shared_ptr<Watcher> watcher;
    CaptureMode result = mode;
    switch (mode) {
      case CaptureMode::Plexon:
        if (gFactory->canOpenPlexon(requested)) watcher = gFactory->makePlexon(), text = "plexon";
        break;
      case CaptureMode::Ebpf:
        if (gFactory->canOpenBypass(requested)) watcher = gFactory->makeBpf(), text = "ebpf";
        break;
      case CaptureMode::Kprobe:
        watcher = gFactory->makePerfGroup(), text = "kprobe";
        break;
      default:
        if (gFactory->canOpenPlexon(requested)) {
          watcher = gFactory->makePlexon(), text = "plexon(auto)", result = CaptureMode::Plexon;
        } else if (gFactory->canOpenBypass(requested)) {
          watcher = gFactory->makeBpf(), text = "ebpf(auto)", result = CaptureMode::Ebpf;
        } else {
          watcher = gFactory->makePerfGroup(), text = "kprobe(auto)", result = CaptureMode::Kprobe;
        }
        break;
    }
    if (watcher) {
      sources.watchers.push_back(watcher);
      sources.captureMode = result;
    }
  }
  GetSettings().CaptureModeText.Set(text);
  NV_LOG(LogDebug, "ResetWatchers exit: captureMode: %s, capModeStr=%s",
         CaptureModeName(sources.captureMode), text.c_str());

  uint32_t served = 0;
  {
    ScopedLock hold(sources.watchersLock);
    if (sources.watchers.empty()) {
      NV_TRACE_CLEANUP(StatusCode::NotSupported);
      endWith(StatusCode::NotSupported);
      return;
    }
    sources.CreateLoop();
    for (const std::shared_ptr<Watcher>& watcher : sources.watchers)
      served |= watcher->Start(requested, served, *sources.Loop());
  }
  const uint32_t started = served & requested;
  if (started == 0) {
    state.activeFlags = 0;
    NV_TRACE_CLEANUP(StatusCode::FailedToCreateAnEvent);
    state.running = false;
    FailRequested(requested, StatusCode::FailedToCreateAnEvent, statuses);
    return;
  }
  code = sources.StartLoopThread();
  if (code != StatusCode::Success) {
    NV_TRACE_CLEANUP(code);
    if (IsOrdinaryFailure(code)) endWith(code);
    return;
  }
  if (started != state.activeFlags) {
    state.activeFlags = started;
    NV_TRACE_CLEANUP(StatusCode::PartialEventingFailure);
  }
}

std::string SourceMessage(const std::string& source, bool requested, const SourceStatus& entry) {
  if (entry.status == StatusCode::NotSupported)
    return source + " events are not supported on this platform";
  std::string message = entry.status == 0                       ? "Success "
                        : StatusCode::IsWarning(entry.status) ? "Warning "
                                                                : "Failure ";
  message += requested ? "enabling " : "disabling ";
  message += source + " events; current state is ";
  message += entry.enabled ? "enabled" : "disabled";
  if (entry.configurationChanged) message += " Source configuration changed.";
  return message;
}

void ReportSource(Value::Map& response, const std::string& source, int32_t action, bool requested,
                  const SourceStatus& entry) {
  PolicyResponse::SetActionFromError(response, static_cast<PolicyAction>(action),
                                     SourceMessage(source, requested, entry), entry.status);
}

StatusCode Configure(const PolicyEvents* record, Value::Map& response) {
  if (record == nullptr) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  NV_LOG(LogInfo, "Configuring Events");
  const CaptureMode mode = SelectMode(record->captureMode);

  EventOptions& options = EventOptions::Global();
  Settings& settings = GetSettings();
  QueueThread& thread = QueueThread::Instance();
  EventDocumentSender::Settings& sending = QueueThread::GlobalSender().GetSettings();
  sending.EnableCaps.Set(record->enableCaps);
  options.ExcludeLocalNetworkEvents.Set(record->excludeLocalNetworkEvents);
  if (options.DeduplicateNetworkEvents.Get() && !record->deduplicateNetworkEvents)
    EventDeduplication::DropConnectionCaches(ProcessCache::Global());
  options.DeduplicateNetworkEvents.Set(record->deduplicateNetworkEvents);
  options.DeduplicateBelowBytes.Set(record->deduplicateBelowBytes);
  options.AncestryInAllEvents.Set(record->ancestryInAllEvents);
  options.CaptureCommandLine.Set(record->captureCommandLine);
  options.MaxHashSizeSet.Set(record->fileHashing);
  options.MaxHashSizeMb.Set(record->fileHashLimitMb);
  options.HashMd5.Set(record->md5);
  options.HashSha1.Set(record->sha1);
  options.HashSha256.Set(record->sha256);

  uint32_t requested = 0, sendMask = 0;
  if (record->fileCapture) requested |= CaptureFlags::kFile;
  if (record->networkCapture) requested |= CaptureFlags::kNetwork;
  if (record->processCapture) requested |= CaptureFlags::kProcess;
  if (record->memfd) requested |= CaptureFlags::kMemory;
  if (record->fileSend) sendMask |= CaptureFlags::kFile;
  if (record->networkSend) sendMask |= CaptureFlags::kNetwork;
  if (record->processSend) sendMask |= CaptureFlags::kProcess;

  {
    WriteLocked hold(settings.CaptureEnvVarsLock);
    settings.CaptureEnvVars = record->captureEnvVars;
  }
  {
    // Read by the watchers; the terminal and fanotify component would own this copy.
    EventSources& sources = EventSources::Instance();
    WriteLocked hold(sources.envVarNamesLock);
    sources.CaptureEnvVarNames = std::move(record->captureEnvVars);
  }
  options.SessionData.Set(record->sessionData);

  State& state = GetState();
  SourceStatusSet statuses{};
  {
    ScopedLock hold(state.Lock);
    state.sendMask = sendMask;
    thread.send_mask.store(sendMask, std::memory_order_relaxed);
    state.emitDiagnosticFields = record->emitDiagnosticFields;
    sending.EmitDiagnosticFields.Set(record->emitDiagnosticFields);
    state.logUserTrustedApiEvents = record->logUserTrustedApiEvents;
    UniqueLimits::Global().Replace(record->uniqueRules);

    const uint32_t kAll = CaptureFlags::kFile | CaptureFlags::kNetwork | CaptureFlags::kProcess;
    bool modeChanged = false, fdChanged = false;
    if (mode != state.requestedMode) {
      state.requestedMode = mode;
      modeChanged = true;
    }
    if (record->disableFdKprobes != state.disableFdKprobes) {
      state.disableFdKprobes = record->disableFdKprobes;
      fdChanged = true;
    }
    for (size_t bit = 0; bit < statuses.size(); ++bit) {
      const uint32_t flag = 1u << bit;
      if ((modeChanged && (flag & kAll)) ||
          (fdChanged && (flag & (CaptureFlags::kFile | CaptureFlags::kProcess))))
        statuses[bit].configurationChanged = true;
    }

    // The enrichment thread reads the capture state once per event.
    ScopedLock capture(thread.CaptureStateLock());
    const bool wasRunning = state.running;
    if (requested == 0) {
      state.activeFlags = 0;
      if (wasRunning) {
        const StatusCode status = EventSources::Instance().StopWatchers();
        if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
        state.running = false;
        RemoveTtyIOCronJob();
      }
    } else if (requested != state.activeFlags || !wasRunning || modeChanged || fdChanged) {
      ResetWatchers(requested, mode, state.disableFdKprobes, statuses);
      if (state.running) AddTtyIOCronJob();
    }
    const uint32_t captured = state.running ? state.activeFlags & kAll : 0;
    thread.capture_mask.store(captured, std::memory_order_relaxed);
    thread.capturing.store(captured != 0 ? 1 : 0);
    for (size_t bit = 0; bit < statuses.size(); ++bit) {
      const uint32_t flag = 1u << bit;
      statuses[bit].enabled = (state.activeFlags & flag) != 0;
      if (statuses[bit].status == 0 && (requested & flag) != (state.activeFlags & flag))
        statuses[bit].status = StatusCode::Undefined;
    }
  }

  const struct {
    const char* source;
    PolicyAction action;
    bool requested;
    uint32_t bit;
  } reports[] = {
      {"process", PolicyAction::DetectProcessEvents, record->processCapture, 3},
      {"network", PolicyAction::DetectNetworkEvents, record->networkCapture, 2},
      {"file", PolicyAction::DetectFileWriteEvents, record->fileCapture, 1},
      {"file", PolicyAction::ConfigureFileEvents, record->fileCapture, 1},
      {"network", PolicyAction::ConfigureNetworkEvents, record->networkCapture, 2},
      {"process", PolicyAction::ConfigureProcessEvents, record->processCapture, 3},
  };
  for (const auto& report : reports) {
    ReportSource(response, report.source, static_cast<int32_t>(report.action), report.requested,
                 statuses[report.bit]);
  }

  ProcessEventAggregator::Instance().Configure(record->aggregateProcess);
  NetworkEventAggregator::Instance().Configure(record->aggregateNetwork);
  {
    ScopedLock hold(state.Lock);
    SetMaxAncestryLength(record->processAncestryLength);
  }
  return StatusCode::Success;
}

}  // namespace Events
