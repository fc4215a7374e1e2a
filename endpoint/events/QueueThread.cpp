#include "QueueThread.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>

#include "CallbackRegistry.h"
#include "Cgroup.h"
#include "Deduplicate.h"
#include "DocumentVolumeMonitor.h"
#include "EnrichmentCommon.h"
#include "EventDocumentSender.h"
#include "EventFilterList.h"
#include "EventOptions.h"
#include "EventPerformanceMonitor.h"
#include "FieldAccess.h"
#include "FileEventEnrich.h"
#include "FileObjectInMemoryCache.h"
#include "HeldWakeups.h"
#include "Log.h"
#include "PlatformTime.h"
#include "NetworkEventAggregator.h"
#include "NetworkEventEnrich.h"
#include "PerfProcessEnrich.h"
#include "ProcessCache.h"
#include "ProcessEventAggregator.h"
#include "StringLib.h"
#include "Trust.h"
#include "UninstallStop.h"
#include "UniqueLimits.h"
#include "Value.h"

namespace {

bool IsOneOf(uint32_t value, std::initializer_list<uint32_t> values) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// HTTP requests, UDP datagrams and ICMP: shown to the callbacks, never sent.
bool IsCallbackOnlyOpcode(uint32_t opcode) {
  return IsOneOf(opcode, {17, 59, 18, 20, 60, 62, 19, 21, 61, 63});
}

bool IsTcpConnectionOpcode(uint32_t opcode) {
  return IsOneOf(opcode, {12, 13, 15, 16, 55, 56, 57, 58});
}

// Dropped without the "Failed to enrich" line.
bool IsQuietDrop(StatusCode status) {
  return status == StatusCode::AlreadyExists || status == StatusCode::NotSupported ||
         status == StatusCode::ProcessIsTrusted || status == StatusCode::TheMessageIsIgnored ||
         status == StatusCode::AlreadyReported || status == StatusCode::ReportingLimitExceeded;
}

std::string Joined(const TextList& texts) {
  std::string joined;
  for (const std::string& text : texts) {
    if (!joined.empty()) joined += ", ";
    joined += text;
  }
  return joined;
}

}  // namespace

bool IsPrivateIPv4Address(const std::string& text) {
  struct Network {
    uint32_t base;
    uint32_t mask;
  };
  static const Network networks[] = {
      {0x0a000000u, 0xff000000u}, {0xac100000u, 0xfff00000u}, {0xc0a80000u, 0xffff0000u}};
  uint32_t address = 0;
  if (StringLib::ParseIPv4(text.data(), text.size(), &address) != StatusCode::Success) return false;
  address = ntohl(address);
  for (const Network& network : networks) {
    if ((address & network.mask) == network.base) return true;
  }
  return false;
}

struct QueueThread::Work {
  std::shared_ptr<Event> event;
  EventType type = EventType::None;
  std::shared_ptr<ProcessCacheEntry> cached;
  bool capturing = false;
  uint32_t captureMask = 0;
  uint8_t sessionData = 0;
  bool trusted = false;
  bool haveDocument = false;
  bool documentTaken = false;
  uint32_t documentEdits = 0;
  Value::Map document;
};

QueueThread& QueueThread::Instance() {
  static QueueThread* instance = [] {
    auto* thread = new QueueThread(Collaborators{
        &GetEventQueue(), &ProcessCache::Global(), &NetworkEventEnrich::Global(),
        &FileObjectInMemoryCache::Global(), &CallbackRegistry::Instance(),
        &ProcessEventAggregator::Instance(), &NetworkEventAggregator::Instance(), nullptr,
        &Cgroup::IsCpuLimitApplied, [] { return UninstallStopRequested.load() != 0; },
        [](uint32_t microseconds) { usleep(microseconds); }});
    thread->with_.sender = new EventDocumentSender(EventDocumentSender::Collaborators{
        &ProcessCache::Global(), &EventFilterList::Global(), &UniqueLimits::Global(),
        &DocumentVolumeMonitor::Global(), &thread->send_mask, nullptr});
    thread->drops = &EventQueueDrops();
    return thread;
  }();
  return *instance;
}

EventDocumentSender& QueueThread::GlobalSender() { return *Instance().with_.sender; }

QueueThread::QueueThread(Collaborators collaborators) : with_(std::move(collaborators)) {}

QueueThread::~QueueThread() {
  // A thread that never ran leaves the queue alone.
  const Thread::State state = thread_.GetState();
  if (state == Thread::Running || state == Thread::Finished) StopThread();
}

intptr_t QueueThread::Run(void* argument) {
  if (argument == nullptr) {
    NV_TRACE_RETURN(StatusCode::InvalidParameter);
    return StatusCode(StatusCode::InvalidParameter).value;
  }
  return static_cast<QueueThread*>(argument)->Loop();
}

intptr_t QueueThread::Loop() {
  for (;;) {
    if (stopping.load() != 0) return Finish();
    if (!with_.cpuLimitApplied()) with_.sleep(kThrottleUs);
    // The last refusals of a burst are reported here once the producers are quiet.
    if (drops != nullptr) drops->Report(PlatformTime::GetMonotonicMs());
    if (next_ >= batch_.size()) {
      batch_.clear();
      next_ = 0;
      const uint64_t maximum = std::max<uint64_t>(with_.queue->MaxSize(), 1);
      with_.queue->TimedPopMany(kWaitMs, batch_, maximum);
      // On a quiet host no later event would flush them: a held connection would wait forever.
      if (batch_.empty()) SendHeldAggregates(false);
    }
    while (next_ < batch_.size()) {
      // The rules engine and the document log are woken once per run, not once per event.
      Mantice::HeldWakeups held;
      for (size_t run = 0; run < kWakeupRun && next_ < batch_.size(); ++run) {
        // What is left stays in the batch for the next start.
        if (stopping.load() != 0) return Finish();
        std::shared_ptr<Event> event = std::move(batch_[next_++]);
        RunPipeline(std::move(event));
      }
    }
  }
}

intptr_t QueueThread::Finish() {
  // Held aggregates are finished events; at the service's stop they would be lost. After an
  // uninstall request only the uninstall's own events go on.
  if (!with_.uninstallRequested()) SendHeldAggregates(true);
  return 0;
}

void QueueThread::SendHeldAggregates(bool whateverTheirAge) {
  std::vector<std::shared_ptr<Event>> held;
  for (EventAggregator* aggregator : {with_.processAggregator, with_.networkAggregator}) {
    if (whateverTheirAge)
      aggregator->DrainAll(held);
    else
      aggregator->FlushDue(held);
  }
  for (const std::shared_ptr<Event>& aggregate : held) with_.sender->Send(aggregate);
}

StatusCode QueueThread::StartThread() {
  stopping.store(0);
  with_.queue->Reopen();
  with_.queue->SetMaxSize(kQueueMaximum);
  switch (thread_.GetState()) {
    case Thread::Running:
      return StatusCode::Success;
    case Thread::Finished:
      thread_.Join();
      thread_.Reset();
      break;
    case Thread::Joined:
      thread_.Reset();
      break;
    default:
      break;
  }
  const StatusCode started = thread_.Start(&Run, this);
  if (started != StatusCode::Success) NV_TRACE_CLEANUP(started);
  return started;
}

StatusCode QueueThread::StopThread() {
  stopping.store(1);
  with_.queue->Shutdown(false);
  {
    ScopedLock locked(captureStateLock_);
    capturing.store(0);
  }
  const Thread::State state = thread_.GetState();
  if (state != Thread::Running && state != Thread::Finished) return StatusCode::Success;
  thread_.Join();
  return thread_.Reset();
}

void QueueThread::RunPipeline(std::shared_ptr<Event> event) {
  if (!event) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    return;
  }
  const EventOptions& options = EventOptions::Global();
  Work work;
  work.event = event;
  work.type = event->GetEventType();
  work.capturing = capturing.load(std::memory_order_relaxed) != 0;
  work.captureMask = capture_mask.load(std::memory_order_relaxed);
  work.sessionData = options.SessionData.Get() ? 1 : 0;
  const bool isProcess = work.type == EventType::Process;
  const auto drop = [&] { FinishPerformanceEntry(event); };

  if (event->HasPerformanceEntry()) {
    if (std::shared_ptr<EventPerformanceMonitor> monitor = event->GetPerformanceEntry())
      monitor->StopQueueTimer();
  }
  if (isProcess && event->HasPid()) {
    ReadLocked locked(with_.cache->Lock());
    with_.cache->FindByPid(static_cast<uint32_t>(event->GetPid()), work.cached, true);
  }

  if (work.capturing && Trust::HasEntries()) {
    // Only read here: taken from the event's cache and put back, not copied.
    Value::Map early;
    uint32_t edits = 0;
    const StatusCode copied = event->TakeDocument(early, work.sessionData, 0, 0, &edits);
    if (copied != StatusCode::Success) NV_TRACE_CLEANUP(copied);
    const bool trusted = Trust::IsTrusted(early);
    if (copied == StatusCode::Success)
      event->RestoreDocument(std::move(early), edits, work.sessionData, 0, 0);
    if (trusted) {
      if (!isProcess) return drop();
      MarkTrusted(work, true);
    }
  }

  const StatusCode enriched = Enrich(work);
  CopyCommandLine(event);

  if (enriched != StatusCode::Success) {
    if (!IsQuietDrop(enriched)) {
      NV_LOG(LogDebug, "Failed to enrich event natively (%d), dropping it. type=%d",
             enriched.value, static_cast<int>(work.type));
      if (event->HasEventMessage()) NV_LOG(LogDebug, "Message: %s", event->GetEventMessage().c_str());
      if (event->HasEventAction())
        NV_LOG(LogDebug, "Action: %s", Joined(event->GetEventAction()).c_str());
    }
    return drop();
  }
  // The enrichment has taught the process cache about the process already.
  if (isProcess && (work.captureMask & 8u) == 0) return drop();

  if (with_.uninstallRequested() && !EventDocumentSender::IsUninstallProcess(event)) {
    ::FinishPerformanceEntry(event);
    return;
  }

  if (options.ExcludeLocalNetworkEvents.Get() && work.type == EventType::Network) {
    auto* network = static_cast<NetworkEvent*>(event.get());
    if (network->HasSourceAddress() && network->HasDestinationAddress() &&
        IsPrivateIPv4Address(network->GetSourceAddress()) &&
        IsPrivateIPv4Address(network->GetDestinationAddress())) {
      NV_LOG(LogDebug, "Skipping local network event due to advanced option");
      return drop();
    }
  }

  const bool trustLists = Trust::HasEntries();
  const bool descendantOpcode =
      isProcess && event->HasOpcode() && IsOneOf(event->GetOpcode(), {3, 5, 9});
  // Copied only when something will look at it.
  if (trustLists || (descendantOpcode && with_.cache->HasDescendantFilters())) {
    const StatusCode copied =
        event->TakeDocument(work.document, work.sessionData, 0, 0, &work.documentEdits);
    if (copied != StatusCode::Success) NV_TRACE_CLEANUP(copied);
    work.haveDocument = true;
    work.documentTaken = copied == StatusCode::Success;
  }
  if (trustLists && Trust::IsTrusted(work.document)) {
    if (!isProcess) return drop();
    MarkTrusted(work, true);
    work.trusted = true;
  } else if (isProcess) {
    MarkTrusted(work, false);
  }

  if (isProcess) MarkDescendants(work);
  // Back to the event unless a step above changed it; the sender then need not render again.
  if (work.documentTaken) {
    work.documentTaken = false;
    event->RestoreDocument(std::move(work.document), work.documentEdits, work.sessionData, 0, 0);
  }

  if (work.capturing && !work.trusted) {
    with_.callbacks->CallAll(&event);
    if (!event) return;
  }

  if (work.type == EventType::Network && event->HasOpcode()) {
    const uint32_t opcode = event->GetOpcode();
    if (IsCallbackOnlyOpcode(opcode)) return drop();
    if (options.DeduplicateNetworkEvents.Get() && IsTcpConnectionOpcode(opcode)) {
      bool duplicate = false;
      const StatusCode decided = EventDeduplication::Deduplicate(
          *with_.cache, std::static_pointer_cast<NetworkEvent>(event),
          options.DeduplicateBelowBytes.Get(), duplicate);
      if (decided != StatusCode::Success) {
        NV_TRACE_CLEANUP(decided);
      } else if (duplicate) {
        return drop();
      }
    }
  }

  const bool uninstallProcess = EventDocumentSender::IsUninstallProcess(event);
  if (uninstallProcess) {
    with_.processAggregator->RequestDrain();
    with_.networkAggregator->RequestDrain();
  }
  SendAndFlush(event, uninstallProcess);
  FinishPerformanceEntry(event);
  CountStatistics(event);
}

void QueueThread::MarkTrusted(Work& work, bool trusted) {
  for (Event* target : {work.event.get(), static_cast<Event*>(work.cached.get())}) {
    if (target == nullptr) continue;
    auto* process = static_cast<ProcessEvent*>(target);
    if (trusted)
      process->SetTrusted(true);
    else
      process->ClearTrusted();
  }
}

StatusCode QueueThread::Enrich(Work& work) {
  const EventOptions& options = EventOptions::Global();
  const std::shared_ptr<Event>& event = work.event;
  std::shared_ptr<ProcessCacheEntry> entry;
  switch (work.type) {
    case EventType::Network: {
      EnrichmentCommon::AttachCacheEntry(*with_.cache, event, entry);
      const StatusCode status =
          with_.network->Enrich(std::static_pointer_cast<NetworkEvent>(event), entry);
      if (!options.AncestryInAllEvents.Get() && event->HasProcessAncestry())
        event->ClearProcessAncestry();
      EnrichmentCommon::CopyProcessAncestry(event, entry);
      return status;
    }
    case EventType::Process: {
      EnrichmentCommon::AttachCacheEntry(*with_.cache, event, entry);
      auto process = std::static_pointer_cast<ProcessEvent>(event);
      const StatusCode status = EnrichProcessEvent(*with_.cache, process, entry);
      if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
      if (!options.HashMd5.Get()) process->ClearMd5();
      if (!options.HashSha1.Get()) process->ClearSha1();
      if (!options.HashSha256.Get()) process->ClearSha256();
      return status;
    }
    case EventType::File: {
      EnrichmentCommon::AttachCacheEntry(*with_.cache, event, entry);
      auto file = std::static_pointer_cast<FileEvent>(event);
      const StatusCode status = FileEventEnrich::Enrich(file, entry);
      EnrichmentCommon::CopyProcessAncestry(event, entry);
      if (options.MaxHashSizeSet.Get()) HashFile(file);
      return status;
    }
    default:
      NV_LOG(LogError, "Unsupported event type %d", static_cast<int>(work.type));
      return StatusCode::UnexpectedFailure;
  }
}

void QueueThread::HashFile(const std::shared_ptr<FileEvent>& event) {
  if (!event->HasFilePath() || !event->HasOpcode()) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return;
  }
  // Creation, modification, rename, overwrite and open.
  if (!IsOneOf(event->GetOpcode(), {0, 1, 3, 4, 5}) || event->HasSha256()) return;
  const std::shared_ptr<FileObject> object = with_.files->GetOrPlain(event->GetFilePath().Text());
  if (!object) return;
  FileInfo info;
  const uint64_t maximumMb = EventOptions::Global().MaxHashSizeMb.Get();
  if (maximumMb != 0) {
    if (object->GetInfoWithHashes(0, info) != StatusCode::Success) return;
    if (maximumMb <= (UINT64_MAX >> 20) && info.size > (maximumMb << 20)) return;
  }
  const StatusCode hashed = object->GetInfoWithHashes(FileHashOptions::Sha256, info);
  if (hashed != StatusCode::Success) {
    NV_TRACE_CLEANUP(hashed);
    return;
  }
  if (info.hashes && !info.hashes->sha256.empty()) event->SetSha256(info.hashes->sha256);
}

void QueueThread::CopyCommandLine(const std::shared_ptr<Event>& event) {
  if (!EventOptions::Global().CaptureCommandLine.Get()) {
    if (event->GetEventType() != EventType::Process) event->ClearCommandLine();
    return;
  }
  if (event->HasCommandLine()) {
    NV_TRACE_CLEANUP(StatusCode::AlreadyExists);
    return;
  }
  if (!event->HasPid()) {
    NV_TRACE_CLEANUP(StatusCode::CommandIsInvalid);
    return;
  }
  // Only the live process: a retired entry may be another process of the same pid.
  std::shared_ptr<ProcessCacheEntry> live;
  {
    ReadLocked locked(with_.cache->Lock());
    const StatusCode found =
        with_.cache->FindByPid(static_cast<uint32_t>(event->GetPid()), live, false);
    if (found != StatusCode::Success) {
      NV_TRACE_CLEANUP(found);
      return;
    }
  }
  if (!live || !live->HasCommandLine()) {
    NV_TRACE_CLEANUP(StatusCode::CommandIsInvalid);
    return;
  }
  event->SetCommandLine(live->GetCommandLine());
  if (live->HasCommandLineTruncated()) event->SetCommandLineTruncated(live->GetCommandLineTruncated());
}

void QueueThread::MarkDescendants(Work& work) {
  auto* event = static_cast<ProcessEvent*>(work.event.get());
  if (!event->HasOpcode()) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return;
  }
  if (!IsOneOf(event->GetOpcode(), {3, 5, 9})) return;
  std::shared_ptr<ProcessCacheEntry> parent;
  std::shared_ptr<ProcessCacheEntry> own;
  {
    ReadLocked locked(with_.cache->Lock());
    if (event->HasParentPid()) with_.cache->FindByPid(event->GetParentPid(), parent, true);
    if (event->HasPid()) with_.cache->FindByPid(static_cast<uint32_t>(event->GetPid()), own, true);
  }
  if (parent) {
    TextList inherited;
    if (parent->HasDescendentOfInherited()) {
      const TextList held = parent->GetDescendentOfInherited();
      inherited.insert(inherited.end(), held.begin(), held.end());
    }
    if (parent->HasDescendentOfDirectMatches()) {
      const TextList held = parent->GetDescendentOfDirectMatches();
      inherited.insert(inherited.end(), held.begin(), held.end());
    }
    std::sort(inherited.begin(), inherited.end());
    inherited.erase(std::unique(inherited.begin(), inherited.end()), inherited.end());
    if (!inherited.empty()) {
      if (own) own->SetDescendentOfInherited(inherited);
      event->SetDescendentOfInherited(std::move(inherited));
    }
  }
  if (!work.haveDocument) return;
  std::vector<std::string> matched;
  with_.cache->MatchDescendantFilters(work.document, matched);
  if (matched.empty()) return;
  if (own) own->SetDescendentOfDirectMatches(matched);
  event->SetDescendentOfDirectMatches(std::move(matched));
}

void QueueThread::SendAndFlush(const std::shared_ptr<Event>& event, bool uninstallProcess) {
  if (with_.processAggregator->Offer(event) != StatusCode::Success &&
      with_.networkAggregator->Offer(event) != StatusCode::Success) {
    with_.sender->Send(event, uninstallProcess);
  }
  SendHeldAggregates(false);
}

void QueueThread::FinishPerformanceEntry(const std::shared_ptr<Event>& event) {
  FieldAccess::MonitorFacts facts;
  if (!FieldAccess::TakePerformanceEntry(*event, facts)) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return;
  }
  const std::shared_ptr<EventPerformanceMonitor>& monitor = facts.monitor;
  if (!monitor) return;
  if (facts.named) return monitor->FinishNamed(std::move(facts.name));
  if (facts.hasPid && monitor->GetName().empty()) {
    std::shared_ptr<ProcessCacheEntry> entry;
    {
      ReadLocked locked(with_.cache->Lock());
      with_.cache->FindByPid(static_cast<uint32_t>(facts.pid), entry, true);
    }
    if (entry && entry->HasProcessPath())
      monitor->SetName(entry->GetProcessPath().Text());
    else if (entry && entry->HasProcessName())
      monitor->SetName(entry->GetProcessName());
  }
  monitor->Finish();
}

void QueueThread::CountStatistics(const std::shared_ptr<Event>& event) {
  if (!event->HasUniquePid()) {
    NV_TRACE_CLEANUP(StatusCode::AnInvalidOrCorruptedEventWasFoundInTheStore);
    return;
  }
  const auto type = static_cast<int32_t>(event->GetEventType());
  bool first = true;
  // The tree's read lock is enough: the counts live in the entries, under their own locks.
  const StatusCode walked = with_.cache->Tree().VisitAncestry(
      event->GetUniquePid(), [&](const ProcessTreeNode& node) {
        const std::shared_ptr<ProcessCacheEntry> entry = node.entry.lock();
        if (!entry) return false;
        entry->Statistics.Count(type, first);
        first = false;
        return true;
      });
  if (walked != StatusCode::Success) NV_TRACE_CLEANUP(walked);
}
