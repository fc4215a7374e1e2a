#include "PlexonWatcher.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "AlreadyRunning.h"
#include "CapabilityNames.h"
#include "Event.h"
#include "EventPerformanceMonitor.h"
#include "EventSources.h"
#include "EventTime.h"
#include "HeldWakeups.h"
#include "Log.h"
#include "PlatformTime.h"
#include "PlexonQueueStart.h"
#include "TraceStatus.h"
#include "TtyIO.h"

namespace {

constexpr uint32_t kProcessType = 4, kNetworkType = 3, kFileType = 7;
constexpr uint64_t kCommandLineLimit = 20479;

// Arguments of a NUL-separated command line, through the library's iterator.
TextList Arguments(const plexon_process& process) {
  TextList args;
  plexon_cmdline_iter it;
  plexon_cmdline_iter_init(&it, process.cmdline, process.cmdline_len);
  for (const char* arg = plexon_cmdline_iter_next(&it); arg != nullptr;
       arg = plexon_cmdline_iter_next(&it)) {
    args.emplace_back(arg);
  }
  return args;
}

void Submit(const std::shared_ptr<Event>& event) {
  event->CaptureSource = 2;
  SubmitToSink(event);
}

bool AddressText(const plexon_sockaddr& address, std::string& text) {
  char buffer[INET6_ADDRSTRLEN] = {};
  const int family = address.af == AF_INET6 ? AF_INET6 : AF_INET;
  if (inet_ntop(family, address.addr, buffer, sizeof(buffer)) == nullptr) return false;
  text = buffer;
  return true;
}

std::shared_ptr<Event> MakeNetwork(const plexon_event& event) {
  if (event.socket == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::InvalidState);
    return nullptr;
  }
  const plexon_socket& socket = *event.socket;
  std::string local, remote;
  if (!AddressText(socket.local, local) || !AddressText(socket.remote, remote)) {
    const int error = errno;
    NV_LOG(LogTrace, "Function returned error status (%s) because of system status (%d/%s)",
           StatusCode::GetName(StatusCode::InvalidState), error, strerror(error));
    return nullptr;
  }
  const bool ipv6 = socket.local.af == AF_INET6;
  uint32_t opcode;
  if (event.events & PLEXON_EVENT_SOCK_CONN_ESTABLISHED) {
    opcode = socket.conn == PLEXON_CONN_ACCEPTED ? (ipv6 ? 57 : 15) : (ipv6 ? 55 : 12);
  } else {
    opcode = ipv6 ? 56 : 13;
  }
  auto network = MakeNetworkEvent(false);
  network->SetOpcode(opcode);
  network->SetNetworkTransport("tcp");
  network->SetSourceAddress(local);
  network->SetSourceIpAddress(local);
  network->SetSourcePort(ntohs(socket.local.port));
  network->SetDestinationAddress(remote);
  network->SetDestinationIpAddress(remote);
  network->SetDestinationPort(ntohs(socket.remote.port));
  if (event.events & PLEXON_EVENT_SOCK_CONN_CLOSED) {
    network->SetTotalOutBytes(socket.bytes_sent);
    network->SetSourceBytes(socket.bytes_sent);
    network->SetTotalInBytes(socket.bytes_received);
    network->SetDestinationBytes(socket.bytes_received);
  }
  return network;
}

std::shared_ptr<Event> MakeFile(const plexon_event& event) {
  if (event.file == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::InvalidState);
    return nullptr;
  }
  const plexon_file& record = *event.file;
  uint32_t opcode;
  if (record.op_mask & PLEXON_FILE_CREATE) {
    opcode = 0;
  } else if (record.op_mask & PLEXON_FILE_REMOVE) {
    opcode = 2;
  } else if (record.op_mask & PLEXON_FILE_MOVE) {
    opcode = 3;
  } else {
    NV_TRACE_CLEANUP(StatusCode::TheMessageIsIgnored);
    return nullptr;
  }
  auto file = MakeFileEvent(false);
  file->SetOpcode(opcode);
  if (record.path != nullptr) {
    file->SetFilePath(FileSystemPath(record.path));
    file->SetFileName(FileNamePart(record.path));
  }
  if (record.old_path != nullptr) {
    file->SetOldFilePath(FileSystemPath(record.old_path));
    file->SetOldFileName(FileNamePart(record.old_path));
  }
  return file;
}

std::shared_ptr<ProcessEvent> MakeDiagnostic(const plexon_event& event) {
  const uint64_t kinds = event.events;
  if (kinds & PLEXON_EVENT_SHM) {
    if (event.shm == nullptr) {
      NV_TRACE_CLEANUP(StatusCode::InvalidState);
      return nullptr;
    }
    const plexon_shm& shm = *event.shm;
    if (shm.kind != 3 && shm.kind != 1) return nullptr;
    auto process = MakeProcessEvent(true);
    process->SetDiagnostic(true);
    if (shm.kind == 3) {
      process->SetOpcode(14);
      process->SetMemfdFlags(shm.flags);
      process->SetMemfdFlagCloexec((shm.flags & 0x1) != 0);
      process->SetMemfdFlagAllowSeal((shm.flags & 0x2) != 0);
      process->SetMemfdFlagHugetlb((shm.flags & 0x4) != 0);
      process->SetMemfdFlagNoexecSeal((shm.flags & 0x8) != 0);
      process->SetMemfdFlagExec((shm.flags & 0x10) != 0);
      if (shm.path != nullptr) process->SetMemfdName(shm.path);
    } else {
      process->SetOpcode(15);
      process->SetShmgetKey(static_cast<uint32_t>(shm.key));
      process->SetShmgetSize(shm.size);
      process->SetShmgetFlags(shm.shmflg);
    }
    return process;
  }
  if (kinds & PLEXON_EVENT_PTRACE) {
    auto process = MakeProcessEvent(true);
    process->SetDiagnostic(true);
    process->SetOpcode(16);
    process->SetPtraceChildPid(static_cast<uint32_t>(event.ptrace_pid));
    process->SetPtraceRequest(event.ptrace_request);
    process->SetPtraceAddr(event.ptrace_addr);
    process->SetPtraceData(event.ptrace_data);
    return process;
  }
  if (kinds & PLEXON_EVENT_MODULE_LOAD) {
    if (event.module == nullptr) {
      NV_TRACE_CLEANUP(StatusCode::InvalidState);
      return nullptr;
    }
    auto process = MakeProcessEvent(true);
    process->SetDiagnostic(true);
    process->SetOpcode(17);
    return process;
  }
  return nullptr;
}

void SubmitProcess(const plexon_event& event, const std::shared_ptr<ProcessEvent>& process) {
  PlexonWatcher::FillProcessFields(event, *process);
  Submit(process);
}

// The chunks of one event share a device: they are sent as one text.
void AppendChunks(const plexon_event& event) {
  const plexon_tty& first = *event.tty;
  std::string text;
  uint64_t truncated = 0;
  for (const plexon_tty* chunk = event.tty; chunk != nullptr; chunk = chunk->next) {
    text.append(chunk->data, chunk->length);
    truncated += chunk->truncated;
  }
  const uint32_t pid = event.process->pid;
  const StatusCode status = AppendTtyIO(pid, event.time / 1000000ull, first.major, first.minor,
                                        text.data(), text.size(), truncated, first.rows, first.cols);
  if (status != StatusCode::Success)
    NV_LOG(LogWarning, "Append to IO buffer failed for process %d", static_cast<int>(pid));
}

}  // namespace

PlexonWatcher::PlexonWatcher()
    : timer_(&OnReady, this), io_(&OnReady, this), pollTimer_(&OnReady, this) {
  plexon_queue_init_null(&queue_);
}

PlexonWatcher::~PlexonWatcher() {
  if (running_) plexon_queue_close(&queue_);
}

void PlexonWatcher::QueueAttributes(uint32_t requested, plexon_queue_attr& attr) {
  PlexonQueueStart::Attributes(requested, PLEXON_QF_MIN_AGG | PLEXON_QF_ENTRY_LEADER, attr);
}

uint32_t PlexonWatcher::Start(uint32_t requested, uint32_t, EventLoop& loop) {
  stopping_.store(false);
  plexon_queue_attr attr;
  QueueAttributes(requested, attr);
  if (!PlexonQueueStart::Open("PlexonWatcher", running_, requested, attr, queue_)) return 0;
  EventSources::Instance().terminalCaptureSource = 2;
  ringBase_ = ringDrops_.Total();
  io_.Start(loop, plexon_queue_get_epollfd(&queue_));
  timer_.Start(loop, 1.0, 1.0);
  loop_ = &loop;
  running_ = true;
  AlreadyRunning::ReportRunningProcesses(nullptr, true);
  loop.SendWake();
  return PlexonQueueStart::Served(requested);
}

StatusCode PlexonWatcher::Stop(EventLoop& loop) {
  stopping_.store(true);
  ScopedLock hold(loop.LoopMutex());
  if (running_) {
    io_.Stop(loop);
    timer_.Stop(loop);
    pollTimer_.Stop(loop);
    loop_ = nullptr;
    loop.SendWake();
    plexon_queue_close(&queue_);
    running_ = false;
  }
  return StatusCode::Success;
}

void PlexonWatcher::OnReady(void* self) { static_cast<PlexonWatcher*>(self)->Drain(); }

void PlexonWatcher::Drain() {
  // The enrichment thread is woken once per run of events, not once per event.
  Mantice::HeldWakeups held;
  // The drain holds the loop mutex that a stop waits for, and on a busy host the ring may never
  // run empty: a stop ends it.
  size_t run = 0;
  while (!stopping_.load(std::memory_order_relaxed)) {
    plexon_event* event = plexon_queue_get_event1(&queue_);
    if (event == nullptr) break;
    ++drained_;
    HandleEvent(*event);
    if (++run % kWakeupRun == 0) Mantice::HeldWakeups::Release();
  }
  if (!stopping_.load(std::memory_order_relaxed) && loop_ != nullptr) {
    const uint32_t afterUs = plexon_queue_poll_after_us(&queue_);
    if (afterUs != 0) pollTimer_.Start(*loop_, afterUs / 1e6, 0.0);
  }
  // Reading the counts asks the kernel, so at most once a second (the timer's pace).
  const uint64_t now = PlatformTime::GetMonotonicMs();
  if (now - statsReadMs_ < 1000) return;
  statsReadMs_ = now;
  plexon_queue_stats stats{};
  if (plexon_queue_get_stats(&queue_, &stats) != 0) return;
  ringDrops_.RaiseTo(ringBase_ + stats.lost);
  ringDrops_.Report(now);
}

void PlexonWatcher::HandleEvent(const plexon_event& event) {
  if (event.process == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::InvalidState);
    return;
  }
  const plexon_process& process = *event.process;
  const uint64_t kinds = event.events;
  if (kinds & (PLEXON_EVENT_FORK | PLEXON_EVENT_EXEC | PLEXON_EVENT_EXIT)) {
    auto built = MakeProcessEvent(false);
    if (kinds & PLEXON_EVENT_FORK) {
      built->SetOpcode(9);
      built->SetParentPid(process.ppid);
      FillProcessFields(event, *built);
      uint64_t ticks = 0;
      const uint64_t tick = EventTime::ClockTickNs();
      if (EventTime::BootToTicks(process.time_boot - process.time_boot % tick, ticks))
        built->SetTimestamp(ticks);
      Submit(built);
      return;
    }
    built->SetOpcode((kinds & PLEXON_EVENT_EXEC) ? 5 : 2);
    // The terminal output of the process comes before its end, as on the other capture road.
    if ((kinds & PLEXON_EVENT_EXIT) && EventSources::Instance().ttyIoEnabled.load())
      FlushTtyIOOnExit(process.pid, event.time / 1000000ull);
    SubmitProcess(event, built);
    return;
  }
  if (static_cast<int32_t>(process.pid) == EventTime::OwnPid()) return;

  if (kinds & PLEXON_EVENT_ID_CHANGE) {
    static constexpr struct {
      uint32_t change;
      uint32_t opcode;
    } kChanges[] = {{PLEXON_ID_CHANGE_UIDS, 6}, {PLEXON_ID_CHANGE_GIDS, 7}, {PLEXON_ID_CHANGE_SID, 8}};
    for (const auto& change : kChanges) {
      if (!(event.id_change & change.change)) continue;
      auto built = MakeProcessEvent(false);
      built->SetOpcode(change.opcode);
      SubmitProcess(event, built);
    }
    return;
  }
  if (kinds & PLEXON_EVENT_TTY) {
    if (event.tty != nullptr && EventSources::Instance().ttyIoEnabled.load()) AppendChunks(event);
    return;
  }
  if (kinds & (PLEXON_EVENT_SHM | PLEXON_EVENT_PTRACE | PLEXON_EVENT_MODULE_LOAD)) {
    if (auto built = MakeDiagnostic(event)) SubmitProcess(event, built);
    return;
  }
  std::shared_ptr<Event> built;
  if (kinds & PLEXON_EVENT_FILE) {
    built = MakeFile(event);
  } else if (kinds & (PLEXON_EVENT_SOCK_CONN_ESTABLISHED | PLEXON_EVENT_SOCK_CONN_CLOSED)) {
    built = MakeNetwork(event);
  }
  if (!built) return;
  FillCommonFields(event, *built);
  Submit(built);
}

void PlexonWatcher::FillProcessFields(const plexon_event& event, ProcessEvent& target) {
  const plexon_process& process = *event.process;
  target.SetSessionId(process.sid);
  target.SetGroupLeaderPid(process.pgid);
  target.SetCapPermitted(CapabilitySet(process.cap_permitted));
  target.SetCapEffective(CapabilitySet(process.cap_effective));
  if (process.cmdline != nullptr) {
    TextList args = Arguments(process);
    target.SetArgsCount(static_cast<uint32_t>(args.size()));
    target.SetArgs(std::move(args));
  }
  if (process.cwd != nullptr) target.SetWorkingDirectory(FileSystemPath(process.cwd));
  if (process.flags & PLEXON_PROCESS_EXIT) target.SetExitCode(static_cast<uint32_t>(process.exit_code));
  if (process.env != nullptr) {
    EventSources& sources = EventSources::Instance();
    ReadLocked hold(sources.envVarNamesLock);
    if (!sources.CaptureEnvVarNames.empty()) {
      target.SetEnvironmentVariables(
          FilterEnvironment(process.env, process.env_len, sources.CaptureEnvVarNames));
    }
  }
  FillCommonFields(event, target);
}

void PlexonWatcher::FillCommonFields(const plexon_event& event, Event& target) {
  const plexon_process& process = *event.process;
  uint64_t ticks = 0;
  if (EventTime::BootToTicks(event.time, ticks)) target.SetTimestamp(ticks);
  target.SetPid(static_cast<int32_t>(process.pid));
  target.SetRuid(process.uid);
  target.SetRgid(process.gid);
  target.SetEuid(process.euid);
  target.SetEgid(process.egid);
  if (process.cmdline != nullptr) {
    std::string line;
    for (const std::string& arg : Arguments(process)) {
      if (!line.empty()) line += ' ';
      line += arg;
    }
    target.SetCommandLine(std::move(line));
    if (process.cmdline_len > kCommandLineLimit) target.SetCommandLineTruncated(true);
  }
  if (process.exe != nullptr) {
    target.SetProcessName(FileNamePart(process.exe));
    target.SetProcessPath(FileSystemPath(process.exe));
  }
  if (process.cgroup != nullptr) target.CgroupPath = process.cgroup;
  const uint32_t type = target.GetEventType() == EventType::Process   ? kProcessType
                        : target.GetEventType() == EventType::Network ? kNetworkType
                                                                 : kFileType;
  target.SetPerformanceEntry(EventPerformanceMonitor::Create(type, ""));
}

plexon_queue* PlexonWatcher::GetQueue() {
  if (running_) return &queue_;
  NV_LOG(LogError, "PlexonWatcher is not started, cannot get ebpf events context");
  return nullptr;
}
