#include <arpa/inet.h>

#include <atomic>
#include <functional>

#include "BpfWatcher.h"
#include "CapabilityNames.h"
#include "Event.h"
#include "EventPerformanceMonitor.h"
#include "EventSources.h"
#include "EventTime.h"
#include "Log.h"
#include "RecordReader.h"
#include "TraceStatus.h"
#include "TtyIO.h"

namespace {

// Record kinds and variable-field types of the probes.
enum : uint64_t {
  kFork = 1, kExec = 2, kExit = 4, kSetsid = 8, kSetuid = 16, kSetgid = 32, kTtyWrite = 64,
  kFileDelete = 128, kFileCreate = 256, kFileRename = 512, kFileModify = 1024,
  kMemfdOpen = 2048, kShmemOpen = 4096, kAccepted = 8192, kAttempted = 16384, kClosed = 32768,
  kMemfdCreate = 65536, kShmget = 131072, kPtrace = 262144, kLoadModule = 524288,
};
enum : uint32_t {
  kCwd = 0, kArgv = 1, kEnv = 2, kFilename = 3, kPath = 4, kOldPath = 5, kNewPath = 6,
  kTtyOut = 7, kCgroupPath = 8, kSymlinkTarget = 9,
};

// Offsets of the shared parts.
constexpr size_t kHeaderTs = 0, kHeaderType = 8, kPids = 16;
struct Pids {
  static constexpr size_t kStart = 0, kTid = 8, kTgid = 12, kPpid = 16, kPgid = 20, kSid = 24;
};
struct Creds {
  static constexpr size_t kRuid = 0, kRgid = 4, kEuid = 8, kEgid = 12, kCapPermitted = 24,
                          kCapEffective = 32;
};
struct Net {
  static constexpr size_t kTransport = 0, kFamily = 4, kSaddr = 8, kDaddr = 24, kSport = 40,
                          kDport = 42, kBytesSent = 48, kBytesReceived = 56;
};
constexpr size_t kVarHeader = 12;      // nfields (4) and size (8)
constexpr uint32_t kArgvCutOff = 20480;

std::atomic<uint64_t> gTruncated{0};

void CountTruncated() {
  gTruncated.fetch_add(1, std::memory_order_relaxed);
  NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
}

void SetTime(Event& event, uint64_t sinceBoot) {
  uint64_t ticks = 0;
  if (EventTime::BootToTicks(sinceBoot, ticks)) event.SetTimestamp(ticks);
}

void Perf(Event& event, uint32_t type) {
  event.SetPerformanceEntry(EventPerformanceMonitor::Create(type, ""));
}

// Visits the variable fields that start at `at` (their count at at - 12) until the visitor
// says stop. A field that runs past the record's end is dropped and ends the walk. False when
// the walk did not reach the last field.
bool WalkFields(const RecordReader& record, size_t at,
                const std::function<bool(const VarField&)>& visit) {
  uint32_t count = 0;
  if (!record.Read(at - kVarHeader, count)) {
    CountTruncated();
    return false;
  }
  size_t offset = at;
  for (uint32_t i = 0; i < count; ++i) {
    VarField field;
    if (!record.Read(offset, field.type) || !record.Read(offset + 4, field.size) ||
        !record.Holds(offset + 8, field.size)) {
      CountTruncated();
      return false;
    }
    field.data = record.Bytes(offset + 8);
    if (!visit(field)) return false;
    offset += 8 + static_cast<size_t>(field.size);
  }
  return true;
}

bool TextOf(const VarField& field, std::string& text) {
  if (field.Text(text)) return true;
  NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
  return false;
}

bool Unhandled(uint32_t type) {
  NV_LOG(LogError, "Unhandled varlen field %d", static_cast<int>(type));
  return false;
}

void SetPidsOf(ProcessEvent& event, const RecordReader& record, size_t pids) {
  event.SetTid(record.At<uint32_t>(pids + Pids::kTid));
  event.SetPid(record.At<int32_t>(pids + Pids::kTgid));
}

void SetCredsOf(ProcessEvent& event, const RecordReader& record, size_t creds) {
  event.SetRuid(record.At<uint32_t>(creds + Creds::kRuid));
  event.SetRgid(record.At<uint32_t>(creds + Creds::kRgid));
  event.SetEuid(record.At<uint32_t>(creds + Creds::kEuid));
  event.SetEgid(record.At<uint32_t>(creds + Creds::kEgid));
  event.SetCapPermitted(
      CapabilitySet(record.At<uint64_t>(creds + Creds::kCapPermitted)));
  event.SetCapEffective(
      CapabilitySet(record.At<uint64_t>(creds + Creds::kCapEffective)));
}

void Hand(const std::shared_ptr<Event>& event) {
  event->CaptureSource = 2;
  SubmitToSink(event);
}

std::shared_ptr<ProcessEvent> Process(const RecordReader& record, uint32_t opcode, bool diagnostic) {
  auto event = MakeProcessEvent(false);
  SetTime(*event, record.At<uint64_t>(kHeaderTs));
  if (diagnostic) event->SetDiagnostic(true);
  event->SetOpcode(opcode);
  return event;
}

std::shared_ptr<Event> Fork(const RecordReader& record) {
  constexpr size_t kParent = 16, kChild = 44, kCreds = 72, kFields = 192;
  auto event = MakeProcessEvent(false);
  event->SetOpcode(9);
  const uint64_t start = record.At<uint64_t>(kChild + Pids::kStart);
  SetTime(*event, start - start % EventTime::ClockTickNs());
  SetPidsOf(*event, record, kChild);
  event->SetSessionId(record.At<uint32_t>(kChild + Pids::kSid));
  event->SetGroupLeaderPid(record.At<uint32_t>(kChild + Pids::kPgid));
  event->SetParentPid(record.At<uint32_t>(kParent + Pids::kTgid));
  SetCredsOf(*event, record, kCreds);
  Perf(*event, 4);
  WalkFields(record, kFields, [&](const VarField& field) {
    if (field.type == kCwd) return true;
    if (field.type != kCgroupPath) return Unhandled(field.type);
    return TextOf(field, event->CgroupPath);
  });
  return event;
}

std::shared_ptr<Event> Exit(const RecordReader& record) {
  constexpr size_t kExitCode = 152, kFields = 168;
  auto event = Process(record, 2, false);
  SetPidsOf(*event, record, kPids);
  event->SetSessionId(record.At<uint32_t>(kPids + Pids::kSid));
  event->SetGroupLeaderPid(record.At<uint32_t>(kPids + Pids::kPgid));
  event->SetExitCode(static_cast<uint32_t>(record.At<int32_t>(kExitCode)));
  Perf(*event, 4);
  WalkFields(record, kFields, [&](const VarField& field) {
    if (field.type != kCgroupPath) {
      NV_LOG(LogError, "Unhandled varlen field");
      return false;
    }
    return TextOf(field, event->CgroupPath);
  });
  return event;
}

std::shared_ptr<Event> IdChange(const RecordReader& record, uint64_t kind) {
  if (kind == kSetsid) {
    auto event = Process(record, 8, false);
    SetPidsOf(*event, record, kPids);
    event->SetSessionId(record.At<uint32_t>(kPids + Pids::kSid));
    event->SetGroupLeaderPid(record.At<uint32_t>(kPids + Pids::kPgid));
    Perf(*event, 4);
    return event;
  }
  auto event = Process(record, kind == kSetuid ? 6 : 7, false);
  SetPidsOf(*event, record, kPids);
  const bool uid = kind == kSetuid;
  event->SetRuid(record.At<uint32_t>(uid ? 152 : 160));
  event->SetEuid(record.At<uint32_t>(uid ? 156 : 164));
  event->SetRgid(record.At<uint32_t>(uid ? 160 : 152));
  event->SetEgid(record.At<uint32_t>(uid ? 164 : 156));
  Perf(*event, 4);
  return event;
}

std::shared_ptr<Event> File(const RecordReader& record, uint64_t kind) {
  constexpr size_t kFields = 170;
  auto event = MakeFileEvent(false);
  const uint32_t opcode = kind == kFileCreate ? 0 : kind == kFileDelete ? 2 : 3;
  event->SetOpcode(opcode);
  SetTime(*event, record.At<uint64_t>(kHeaderTs));
  const auto pid = record.At<int32_t>(kPids + Pids::kTgid);
  if (kind != kFileCreate) event->SetPid(pid);
  const bool complete = WalkFields(record, kFields, [&](const VarField& field) {
    if (field.type == kCgroupPath || field.type == kSymlinkTarget) return true;
    const bool newPath = kind == kFileRename ? field.type == kNewPath : field.type == kPath;
    const bool oldPath = kind == kFileRename && field.type == kOldPath;
    if (!newPath && !oldPath) return Unhandled(field.type);
    std::string path;
    if (!TextOf(field, path)) return false;
    if (newPath) {
      event->SetFilePath(FileSystemPath(path));
      event->SetFileName(FileNamePart(path));
    } else {
      event->SetOldFilePath(FileSystemPath(path));
      event->SetOldFileName(FileNamePart(path));
    }
    return true;
  });
  if (!complete) return event;
  if (kind == kFileCreate) event->SetPid(pid);
  Perf(*event, 7);
  return event;
}

std::shared_ptr<Event> Connection(const RecordReader& record, uint64_t kind) {
  constexpr size_t kNet = 44;
  const uint32_t family = record.At<uint32_t>(kNet + Net::kFamily);
  const int32_t v4 = kind == kAccepted ? 15 : kind == kAttempted ? 12 : 13;
  const int32_t v6 = kind == kAccepted ? 57 : kind == kAttempted ? 55 : 56;
  const int32_t opcode = family == 1 ? v4 : family == 2 ? v6 : -1;
  auto event = BpfWatcher::MakeNetworkEvent(opcode, record);
  if (!event) return nullptr;
  if (kind == kClosed) {
    const uint64_t sent = record.At<uint64_t>(kNet + Net::kBytesSent);
    const uint64_t received = record.At<uint64_t>(kNet + Net::kBytesReceived);
    event->SetTotalOutBytes(sent);
    event->SetSourceBytes(sent);
    event->SetTotalInBytes(received);
    event->SetDestinationBytes(received);
  }
  return event;
}

std::shared_ptr<Event> Diagnostic(const RecordReader& record, uint64_t kind) {
  if (kind == kMemfdCreate) {
    auto event = Process(record, 14, true);
    SetPidsOf(*event, record, kPids);
    const uint32_t flags = record.At<uint32_t>(44);
    event->SetMemfdFlags(flags);
    event->SetMemfdFlagCloexec((flags & 0x1) != 0);
    event->SetMemfdFlagAllowSeal((flags & 0x2) != 0);
    event->SetMemfdFlagHugetlb((flags & 0x4) != 0);
    event->SetMemfdFlagNoexecSeal((flags & 0x8) != 0);
    event->SetMemfdFlagExec((flags & 0x10) != 0);
    const bool complete = WalkFields(record, 60, [&](const VarField& field) {
      if (field.type != kFilename) return Unhandled(field.type);
      std::string name;
      if (!TextOf(field, name)) return false;
      event->SetMemfdName(name);
      return true;
    });
    if (complete) Perf(*event, 4);
    return event;
  }
  if (kind == kShmget) {
    auto event = Process(record, 15, true);
    SetPidsOf(*event, record, kPids);
    event->SetShmgetKey(static_cast<uint32_t>(record.At<int64_t>(44)));
    event->SetShmgetSize(record.At<uint64_t>(52));
    event->SetShmgetFlags(static_cast<uint64_t>(record.At<int64_t>(60)));
    Perf(*event, 4);
    return event;
  }
  if (kind == kPtrace) {
    auto event = Process(record, 16, true);
    SetPidsOf(*event, record, kPids);
    event->SetPtraceChildPid(record.At<uint32_t>(44));
    event->SetPtraceRequest(static_cast<uint64_t>(record.At<int64_t>(48)));
    event->SetPtraceAddr(record.At<uint64_t>(56));
    event->SetPtraceData(record.At<uint64_t>(64));
    Perf(*event, 4);
    return event;
  }
  auto event = Process(record, 17, true);
  SetPidsOf(*event, record, kPids);
  Perf(*event, 4);
  return event;
}

// The written bytes of a terminal write, with the device written to.
void AppendTtyRecord(const RecordReader& record) {
  constexpr size_t kTruncated = 44, kTty = 76, kFields = 128;
  constexpr size_t kMinor = 0, kMajor = 2, kRows = 4, kColumns = 6;
  const uint32_t pid = record.At<uint32_t>(kPids + Pids::kTgid);
  WalkFields(record, kFields, [&](const VarField& field) {
    if (field.type != kTtyOut) return true;
    const StatusCode status = AppendTtyIO(
        pid, record.At<uint64_t>(kHeaderTs) / 1000000ull, record.At<uint16_t>(kTty + kMajor),
        record.At<uint16_t>(kTty + kMinor), field.data, field.size,
        record.At<uint64_t>(kTruncated), record.At<uint16_t>(kTty + kRows),
        record.At<uint16_t>(kTty + kColumns));
    if (status != StatusCode::Success)
      NV_LOG(LogWarning, "Append to IO buffer failed for process %d", static_cast<int>(pid));
    return false;
  });
}

// The fixed size of each kind that builds an event; 0 for kinds that are dropped.
size_t FixedSize(uint64_t kind) {
  switch (kind) {
    case kFork: return 192;
    case kExec: return 172;
    case kExit: return 168;
    case kSetsid: return 152;
    case kSetuid:
    case kSetgid: return 168;
    case kTtyWrite: return 128;
    case kFileDelete:
    case kFileCreate:
    case kFileRename: return 170;
    case kAccepted:
    case kAttempted:
    case kClosed: return 124;
    case kMemfdCreate: return 60;
    case kShmget: return 68;
    case kPtrace: return 72;
    case kLoadModule: return 64;
    default: return 0;
  }
}

}  // namespace

uint64_t BpfWatcher::Truncated() { return gTruncated.load(std::memory_order_relaxed); }

void BpfWatcher::ParseRawRecord(const void* data, size_t size) {
  const RecordReader record(data, size);
  uint64_t kind = 0;
  if (!record.Read(kHeaderType, kind)) {
    CountTruncated();
    return;
  }
  if (kind == kFileModify || kind == kMemfdOpen || kind == kShmemOpen) return;
  const size_t fixed = FixedSize(kind);
  if (fixed == 0) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return;
  }
  if (!record.Holds(0, fixed)) {
    CountTruncated();
    return;
  }
  const bool lifecycle = kind == kFork || kind == kExec || kind == kExit;
  if (!lifecycle && record.At<int32_t>(kPids + Pids::kTgid) == EventTime::OwnPid()) return;

  std::shared_ptr<Event> event;
  switch (kind) {
    case kFork: event = Fork(record); break;
    case kExec: event = MakeExecEvent(record); break;
    case kExit:
      event = Exit(record);
      if (EventSources::Instance().ttyIoEnabled.load()) {
        FlushTtyIOOnExit(record.At<uint32_t>(kPids + Pids::kTgid),
                         record.At<uint64_t>(kHeaderTs) / 1000000ull);
      }
      break;
    case kSetsid:
    case kSetuid:
    case kSetgid: event = IdChange(record, kind); break;
    case kTtyWrite:
      if (EventSources::Instance().ttyIoEnabled.load()) AppendTtyRecord(record);
      return;
    case kFileDelete:
    case kFileCreate:
    case kFileRename: event = File(record, kind); break;
    case kAccepted:
    case kAttempted:
    case kClosed: event = Connection(record, kind); break;
    default: event = Diagnostic(record, kind); break;
  }
  if (event) Hand(event);
}

std::shared_ptr<ProcessEvent> BpfWatcher::MakeExecEvent(const RecordReader& record) {
  constexpr size_t kCreds = 44, kFields = 172;
  auto event = MakeProcessEvent(false);
  event->SetOpcode(5);
  SetTime(*event, record.At<uint64_t>(kHeaderTs));
  SetPidsOf(*event, record, kPids);
  event->SetSessionId(record.At<uint32_t>(kPids + Pids::kSid));
  event->SetGroupLeaderPid(record.At<uint32_t>(kPids + Pids::kPgid));
  SetCredsOf(*event, record, kCreds);
  Perf(*event, 4);
  WalkFields(record, kFields, [&](const VarField& field) {
    std::string text;
    switch (field.type) {
      case kCwd:
        if (!TextOf(field, text)) return false;
        event->SetWorkingDirectory(FileSystemPath(text));
        return true;
      case kArgv: {
        // Every NUL ends an argument, so arguments after an empty one are kept.
        TextList args;
        size_t start = 0;
        for (size_t i = 0; i < field.size; ++i) {
          if (field.data[i] != '\0') continue;
          args.emplace_back(field.data + start, i - start);
          start = i + 1;
        }
        if (start < field.size) args.emplace_back(field.data + start, field.size - start);
        event->SetArgsCount(static_cast<uint32_t>(args.size()));
        event->SetArgs(std::move(args));
        if (field.size == kArgvCutOff) event->SetCommandLineTruncated(true);
        return true;
      }
      case kEnv: {
        EventSources& sources = EventSources::Instance();
        ReadLocked hold(sources.envVarNamesLock);
        if (!sources.CaptureEnvVarNames.empty()) {
          event->SetEnvironmentVariables(
              FilterEnvironment(field.data, field.size, sources.CaptureEnvVarNames));
        }
        return true;
      }
      case kFilename:
        if (!TextOf(field, text)) return false;
        event->SetProcessName(FileNamePart(text));
        event->SetProcessPath(FileSystemPath(text));
        return true;
      case kCgroupPath:
        return TextOf(field, event->CgroupPath);
      default:
        NV_LOG(LogDebug, "Unhandled varlen field %d", static_cast<int>(field.type));
        NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
        return false;
    }
  });
  return event;
}

std::shared_ptr<NetworkEvent> BpfWatcher::MakeNetworkEvent(int32_t opcode,
                                                           const RecordReader& record) {
  constexpr size_t kNet = 44;
  auto event = ::MakeNetworkEvent(false);
  SetTime(*event, record.At<uint64_t>(kHeaderTs));
  if (opcode == -1) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return nullptr;
  }
  event->SetOpcode(static_cast<uint32_t>(opcode));
  event->SetPid(record.At<int32_t>(kPids + Pids::kTgid));
  event->SetSourcePort(record.At<uint16_t>(kNet + Net::kSport));
  event->SetDestinationPort(record.At<uint16_t>(kNet + Net::kDport));
  if (record.At<uint32_t>(kNet + Net::kTransport) != 1) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return nullptr;
  }
  event->SetNetworkTransport("tcp");
  const uint32_t family = record.At<uint32_t>(kNet + Net::kFamily);
  if (family != 1 && family != 2) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return nullptr;
  }
  char source[INET6_ADDRSTRLEN] = {}, destination[INET6_ADDRSTRLEN] = {};
  const int af = family == 1 ? AF_INET : AF_INET6;
  inet_ntop(af, record.Bytes(kNet + Net::kSaddr), source, sizeof(source));
  inet_ntop(af, record.Bytes(kNet + Net::kDaddr), destination, sizeof(destination));
  event->SetSourceAddress(source);
  event->SetSourceIpAddress(source);
  event->SetDestinationAddress(destination);
  event->SetDestinationIpAddress(destination);
  Perf(*event, 3);
  return event;
}
