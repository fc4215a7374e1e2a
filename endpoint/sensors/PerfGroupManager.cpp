#include "PerfGroupManager.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <unordered_set>

#include "AlreadyRunning.h"
#include "Event.h"
#include "EventPerformanceMonitor.h"
#include "EventSources.h"
#include "EventTime.h"
#include "Log.h"
#include "PerfIterator.h"
#include "PerfProbeTables.h"
#include "PlatformProcesses.h"
#include "PlatformTime.h"
#include "FdPerfWatcher.h"
#include "FilePerfWatcher.h"
#include "NetworkPerfWatcher.h"
#include "ProcessPerfWatcher.h"
#include "TraceStatus.h"

namespace {

constexpr uint32_t kRecordSample = PERF_RECORD_SAMPLE;
constexpr uint32_t kRecordFork = PERF_RECORD_FORK;
constexpr uint32_t kRecordExit = PERF_RECORD_EXIT;

const char* const kKprobeModeFailed =
    " Failed to start kprobe-based events (possibly due to secure boot). ";

template <class T>
T RecordValue(const uint8_t* record, size_t at) {
  T value{};
  memcpy(&value, record + at, sizeof(value));
  return value;
}

uint32_t PerfRecordType(const uint8_t* record) { return RecordValue<uint32_t>(record, 0); }
uint16_t PerfRecordSize(const uint8_t* record) { return RecordValue<uint16_t>(record, 6); }

// Time and CPU of the three record types read; false for any other or a short record.
bool PerfRecordTimeAndCpu(const uint8_t* record, uint64_t& time, uint32_t& cpu) {
  const uint32_t type = PerfRecordType(record);
  const uint16_t size = PerfRecordSize(record);
  if (type == kRecordSample && size >= 44) {
    time = RecordValue<uint64_t>(record, 16);
    cpu = RecordValue<uint32_t>(record, 32);
    return true;
  }
  if ((type == kRecordFork || type == kRecordExit) && size >= 60) {
    time = RecordValue<uint64_t>(record, 24);
    cpu = RecordValue<uint32_t>(record, 56);
    return true;
  }
  return false;
}

uint32_t PerfRecordPid(const uint8_t* record) {
  const uint32_t type = PerfRecordType(record);
  if (type != kRecordSample && type != kRecordFork && type != kRecordExit) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return 0;
  }
  return RecordValue<uint32_t>(record, 8);
}

void AppendModeNote(std::string& message, const char* note, bool fullStop) {
  if (!message.empty() && message.back() != '.') {
    message += fullStop ? "." : ". ";
  }
  message += note;
}

std::shared_ptr<Event> GroupLeaderRecord(const RawRecord&, uint32_t) { return nullptr; }

uint64_t RealTimeTicks() {
  uint64_t ns = 0;
  PlatformTime::GetRealTimeNs(ns);
  return ns / 100 + EventTime::kEpochTicks;
}

int32_t PerformanceTypeOf(EventType type) {
  switch (type) {
    case EventType::File:
      return 7;
    case EventType::Network:
      return 3;
    case EventType::Process:
      return 4;
    default:
      return -1;
  }
}

}  // namespace

ProbeSet ProbeSet::Agent() {
  ProbeSet set;
  set.leader = PerfProbeTables::Leader();
  set.leader[0].handler = GroupLeaderRecord;
  set.process = PerfProbeTables::Process();
  ProcessPerfWatcher::BindHandlers(set.process);
  set.file = PerfProbeTables::File();
  FilePerfWatcher::BindHandlers(set.file);
  set.descriptor = PerfProbeTables::Descriptor();
  FdPerfWatcher::BindHandlers(set.descriptor);
  set.network = PerfProbeTables::Network();
  NetworkPerfWatcher::BindHandlers(set.network);
  return set;
}

PerfGroupManager::PerfGroupManager()
    : PerfGroupManager(ProbeSet::Agent(), std::make_shared<KprobeSystem>(KprobeSystem::Host()),
                       PerfApi::Host()) {}

PerfGroupManager::PerfGroupManager(ProbeSet probes, std::shared_ptr<const KprobeSystem> system,
                                   PerfApi perf)
    : probes_(std::move(probes)), system_(std::move(system)), perf_(std::move(perf)) {}

PerfGroupManager::~PerfGroupManager() {
  rings_.clear();
  ReleaseWatchers();
}

void PerfGroupManager::ReleaseWatchers() {
  process_.reset();
  network_.reset();
  descriptor_.reset();
  file_.reset();
  leader_.reset();
  ReleaseTraceFs();
}

int PerfGroupManager::RingDescriptor(size_t cpu) const {
  if (cpu >= rings_.size()) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return -1;
  }
  return rings_[cpu]->Descriptor();
}

void PerfGroupManager::SetHandler(uint64_t sampleId, const HandlerEntry& entry) {
  WriteLocked locked(handlersLock_);
  handlers_[sampleId] = entry;
}

void PerfGroupManager::EraseHandler(uint64_t sampleId) {
  WriteLocked locked(handlersLock_);
  handlers_.erase(sampleId);
}

size_t PerfGroupManager::HandlerCount() {
  ReadLocked locked(handlersLock_);
  return handlers_.size();
}

uint32_t PerfGroupManager::Start(uint32_t requested, uint32_t servedSoFar, EventLoop& loop) {
  if (started_) {
    return 0;
  }
  stopping_.store(false);
  message_.clear();
  const bool process = (requested & CaptureFlags::kProcess) && !(servedSoFar & CaptureFlags::kProcess);
  const bool file = (requested & CaptureFlags::kFile) && !(servedSoFar & CaptureFlags::kFile);
  const bool network =
      (requested & CaptureFlags::kNetwork) && !(servedSoFar & CaptureFlags::kNetwork);
  const bool descriptors =
      file || (process && !EventSources::Instance().disableFdKprobes);
  if (!process && !file && !network) {
    return 0;
  }
  const auto modeFailed = [this]() -> uint32_t {
    AppendModeNote(message_, kKprobeModeFailed, false);
    NV_TRACE_CLEANUP(StatusCode::FailedToCreateAnEvent);
    NV_LOG(LogWarning, "%s", message_.c_str());
    return 0;
  };
  if (network && !probes_.tracepointsOnly) {
    NetworkPerfWatcher::ScanExistingSockets();
  }
  if (Setup() != StatusCode::Success) {
    return modeFailed();
  }
  if (leader_->Init() != StatusCode::Success || leader_->Open() != StatusCode::Success) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return modeFailed();
  }
  const auto& leaders = leader_->Descriptors();
  if (leaders.size() != rings_.size()) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
  }
  for (size_t cpu = 0; cpu < rings_.size() && cpu < leaders.size(); ++cpu) {
    rings_[cpu]->SetDescriptor(leaders[cpu]);
  }
  const uint64_t pageSize = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  for (const auto& ring : rings_) {
    if (!ring->Mapped() && ring->Map(ring->Descriptor(), pageSize) != StatusCode::Success) {
      return modeFailed();
    }
  }
  uint32_t served = 0;
  if (process) {
    if (process_->Init() == StatusCode::Success && process_->Open() == StatusCode::Success) {
      served |= CaptureFlags::kProcess;
    } else {
      AppendModeNote(message_, " Failed to start process events.", false);
    }
  }
  if (descriptors && (descriptor_->Init() != StatusCode::Success ||
                      descriptor_->Open() != StatusCode::Success)) {
    AppendModeNote(message_, " Failed to start file descriptor tracking events.", false);
    served &= ~CaptureFlags::kProcess;
  }
  if (file) {
    if (file_->Init() == StatusCode::Success && file_->Open() == StatusCode::Success) {
      served |= CaptureFlags::kFile;
    } else {
      AppendModeNote(message_, " Failed to start file events.", false);
    }
  }
  if (network) {
    if (network_->Init() == StatusCode::Success && network_->Open() == StatusCode::Success) {
      served |= CaptureFlags::kNetwork;
    } else {
      AppendModeNote(message_, " Failed to start network events.", true);
    }
  }
  for (const auto& ring : rings_) {
    {
      ScopedLock hold(loop.LoopMutex());
      ring->Watcher().Start(loop, ring->Descriptor());
      loop.SendWake();
    }
    if (perf_.ioctl(ring->Descriptor(), PERF_EVENT_IOC_RESET, PERF_IOC_FLAG_GROUP) != 0 ||
        perf_.ioctl(ring->Descriptor(), PERF_EVENT_IOC_ENABLE, PERF_IOC_FLAG_GROUP) != 0) {
      NV_TRACE_CLEANUP(StatusCode::AnIoctlCallFailed);
      AppendModeNote(message_, " Failed to enable the group file descriptor.", true);
      NV_LOG(LogWarning, "%s", message_.c_str());
      return 0;
    }
  }
  if (process && !probes_.tracepointsOnly) {
    AlreadyRunning::ReportRunningProcesses(ProcessPerfWatcher::AddThread, false);
  }
  if (!message_.empty()) {
    NV_LOG(LogWarning, "%s", message_.c_str());
  }
  started_ = true;
  return served | (requested & (0x1u | CaptureFlags::kMemory));
}

StatusCode PerfGroupManager::Stop(EventLoop& loop) {
  if (!setUp_) {
    return StatusCode::Success;
  }
  for (const auto& watcher : {network_, file_, descriptor_, process_}) {
    if (watcher) {
      watcher->Close();
    }
  }
  // Every ring is disabled before the loop's lock is taken: while one still fills, a drain holding
  // the lock would never end.
  stopping_.store(true);
  for (const auto& ring : rings_) {
    if (ring->Descriptor() >= 0) {
      perf_.ioctl(ring->Descriptor(), PERF_EVENT_IOC_DISABLE, PERF_IOC_FLAG_GROUP);
    }
  }
  for (const auto& ring : rings_) {
    ScopedLock hold(loop.LoopMutex());
    ring->Watcher().Stop(loop);
    loop.SendWake();
  }
  {
    WriteLocked locked(ringLock_);
    for (const auto& ring : rings_) {
      ring->Unmap();
    }
    rings_.clear();
    merge_.clear();
    needRecord_.assign(needRecord_.size(), true);
    if (leader_) {
      leader_->Close();
    }
  }
  ProcessPerfWatcher::ClearOnStop();
  FdPerfWatcher::ClearOnStop();
  FilePerfWatcher::ClearOnStop();
  NetworkPerfWatcher::ClearOnStop();
  ReleaseWatchers();
  EventSources::Instance().activeCaptureBackend = 0;
  setUp_ = false;
  started_ = false;
  return StatusCode::Success;
}

void PerfGroupManager::OnRingReadable() {
  bool completed = false;
  {
    ReadLocked locked(ringLock_);
    if (ownPid_ == 0) {
      ownPid_ = static_cast<uint32_t>(getpid());
    }
    completed = DrainRings();
  }
  PruneCheck(completed);
}

void PerfGroupManager::PruneCheck(bool completed) {
  constexpr uint64_t kPruneInterval = 60ull * 10000000;
  if (pruneDeadline_ == 0) {
    pruneDeadline_ = RealTimeTicks() + kPruneInterval;
    return;
  }
  if (!completed || pruneDeadline_ >= lastCompletion_) {
    return;
  }
  NV_LOG(LogTrace, "Process cache cleanup occurred because of timeout");
  std::unordered_set<uint32_t> pids;
  const StatusCode status = PlatformProcesses::ListPids(pids);
  if (status == StatusCode::Success) {
    std::unordered_set<int32_t> live;
    for (const uint32_t pid : pids) {
      live.insert(static_cast<int32_t>(pid));
    }
    ProcessPerfWatcher::PruneDead(live);
  } else {
    NV_TRACE_CLEANUP(status);
  }
  pruneDeadline_ = RealTimeTicks() + kPruneInterval;
}

bool PerfGroupManager::DrainRings() {
  bool completed = false;
  while (!stopping_.load(std::memory_order_relaxed)) {
    for (size_t cpu = 0; cpu < rings_.size(); ++cpu) {
      if (!needRecord_[cpu] || !rings_[cpu]->Mapped()) {
        continue;
      }
      for (const uint8_t* record = rings_[cpu]->Next(); record != nullptr;
           record = rings_[cpu]->Next()) {
        uint64_t time = 0;
        uint32_t recordCpu = 0;
        if (!PerfRecordTimeAndCpu(record, time, recordCpu)) {
          continue;
        }
        if (PerfRecordType(record) == kRecordSample && PerfRecordPid(record) == ownPid_) {
          continue;
        }
        auto at = merge_.end();
        while (at != merge_.begin() && std::prev(at)->time > time) {
          --at;
        }
        merge_.insert(at, {time, cpu, record});
        needRecord_[cpu] = false;
        break;
      }
    }
    if (merge_.empty()) {
      break;
    }
    // The ring it came from fetches next, whatever CPU the record names.
    const MergedRecord next = merge_.front();
    merge_.pop_front();
    const uint8_t* record = next.record;
    needRecord_[next.ring] = true;
    completed |= DispatchRecord(record);
  }
  return completed;
}

bool PerfGroupManager::DispatchRecord(const uint8_t* record) {
  const uint32_t type = PerfRecordType(record);
  std::shared_ptr<Event> event;
  if (type == kRecordSample) {
    HandlerEntry entry;
    {
      ReadLocked locked(handlersLock_);
      const auto found = handlers_.find(RecordValue<uint64_t>(record, 24));
      if (found == handlers_.end() || found->second.handler == nullptr) {
        return false;
      }
      entry = found->second;
    }
    const uint32_t rawSize = RecordValue<uint32_t>(record, 40);
    if (rawSize > static_cast<uint32_t>(PerfRecordSize(record)) - 44u) {
      NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
      return false;
    }
    const RawRecord raw{record + 44, rawSize, entry.firstFieldOffset, entry.kind};
    event = entry.handler(raw, PerfRecordPid(record));
  } else if (type == kRecordFork) {
    const uint32_t pid = RecordValue<uint32_t>(record, 8);
    const uint32_t ppid = RecordValue<uint32_t>(record, 12);
    const uint32_t tid = RecordValue<uint32_t>(record, 16);
    if (pid == tid) {
      event = ProcessPerfWatcher::OnForkRecord(static_cast<int32_t>(pid), static_cast<int32_t>(ppid));
    }
    ProcessPerfWatcher::AddThread(static_cast<int32_t>(pid), static_cast<int32_t>(tid));
  } else if (type == kRecordExit) {
    event = ProcessPerfWatcher::OnExitRecord(RecordValue<int32_t>(record, 16));
  }
  if (!event) {
    return false;
  }
  const int32_t performanceType = PerformanceTypeOf(event->GetEventType());
  if (performanceType < 0) {
    NV_TRACE_CLEANUP(StatusCode::NotSupported);
  } else if (!event->HasPerformanceEntry() || !event->GetPerformanceEntry()) {
    event->SetPerformanceEntry(EventPerformanceMonitor::Create(performanceType, ""));
  }
  lastCompletion_ = RealTimeTicks();
  event->SetTimestamp(lastCompletion_);
  event->SetPid(static_cast<int32_t>(PerfRecordPid(record)));
  if (event->GetEventType() == EventType::Process) {
    ProcessPerfWatcher::CompleteEvent(*event, type == kRecordExit);
  }
  event->CaptureSource = 1;
  SubmitToSink(event);
  return true;
}
