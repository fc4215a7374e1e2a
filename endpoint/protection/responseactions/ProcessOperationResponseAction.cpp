#include "ProcessOperationResponseAction.h"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <memory>

#include "KDSUtilities.h"
#include "Log.h"
#include "PlatformProcesses.h"
#include "ProcessCache.h"
#include "ResponseActionsCommon.h"
#include "ResponseActionsState.h"
#include "TraceStatus.h"
#include "Value.h"

namespace {

constexpr uint64_t kUnixEpochTicks = 116444736000000000ull;
constexpr uint64_t kMaxTicksAfterEpoch = 42949672949999999ull;
constexpr uint32_t kDetailParts = PlatformProcesses::DetailBasic | PlatformProcesses::DetailNames;
constexpr uint32_t kListParts = kDetailParts | PlatformProcesses::DetailOwner;

bool IsGonePid(uint64_t pid) {
  return pid == 0 || pid >= INT_MAX || kill(static_cast<pid_t>(pid), 0) != 0;
}

// The agent itself and the management agent are never signalled.
bool IsSparedPid(uint64_t pid) {
  const int32_t agent = ResponseActions::AgentPid();
  return pid == static_cast<uint64_t>(getpid()) || (agent > 0 && pid == static_cast<uint64_t>(agent));
}

// The command line; a kernel thread has none and is shown by its name.
std::string CommandOf(const PlatformProcesses::ProcessInfo& info) {
  std::string line;
  for (const std::string& argument : info.arguments) {
    if (!line.empty()) line += ' ';
    line += argument;
  }
  return line.empty() ? "[" + info.name + "]" : line;
}

}  // namespace

uint64_t FileTimeToUnixSeconds(uint64_t ticks) {
  if (ticks <= kUnixEpochTicks || ticks - kUnixEpochTicks > kMaxTicksAfterEpoch) return 0;
  return (ticks - kUnixEpochTicks) / 10000000ull;
}

ProcessOperationResponseAction::ProcessOperationResponseAction(ProcessCache& cache) : cache_(cache) {}

StatusCode ProcessOperationResponseAction::GetRunningProcesses(std::vector<RunningProcess>& list) {
  std::vector<PlatformProcesses::ProcessInfo> processes;
  if (const StatusCode status = PlatformProcesses::EnumerateProcesses(processes, kListParts);
      status != StatusCode::Success)
    return status;
  list.reserve(list.size() + processes.size());
  for (const PlatformProcesses::ProcessInfo& info : processes) {
    RunningProcess entry;
    entry.pid = static_cast<int32_t>(info.pid);
    entry.user = info.effectiveUserName;
    entry.command = CommandOf(info);
    entry.suspended = PlatformProcesses::IsProcessStopped(info) ? 1 : 0;
    entry.createTime = info.startTime;
    entry.entityId = KDSUtilities::MakeEntityId(entry.pid, static_cast<int64_t>(info.startTime), 0);
    list.push_back(std::move(entry));
  }
  return StatusCode::Success;
}

StatusCode ProcessOperationResponseAction::KillProcess(uint64_t pid, bool tree, bool skipCritical,
                                                       std::string& commandLine, bool& noAction,
                                                       uint64_t expectedStart) {
  noAction = false;
  if (IsGonePid(pid)) {
    noAction = true;
    return StatusCode::Success;
  }
  if (IsSparedPid(pid)) return StatusCode::NotPermitted;
  if (tree) return StatusCode::NotImplemented;
  PlatformProcesses::ProcessInfo info;
  info.pid = static_cast<int64_t>(pid);
  PlatformProcesses::QueryHandle handle;
  if (PlatformProcesses::GetProcessDetails(info, kDetailParts, handle) == StatusCode::Success)
    commandLine = CommandOf(info);
  if (skipCritical) {
    NV_LOG(LogError, "SkipCriticalProcess is not supported on this OS");
    return StatusCode::NotSupported;
  }
  const StatusCode status =
      PlatformProcesses::SignalProcess(static_cast<int32_t>(pid), SIGKILL, expectedStart);
  if (status == StatusCode::RequestedProcessWasNotFound) {
    noAction = true;
    return StatusCode::Success;
  }
  if (status == StatusCode::TimestampMismatch)
    NV_LOG(LogDebug, "Refusing to kill process pid %llu, create time %llu, pid reuse detected",
           static_cast<unsigned long long>(pid), static_cast<unsigned long long>(expectedStart));
  return status;
}

StatusCode ProcessOperationResponseAction::SuspendProcess(uint64_t pid, bool tree, bool skipCritical,
                                                          std::string& commandLine, bool& noAction,
                                                          uint64_t expectedStart) {
  noAction = false;
  if (IsGonePid(pid)) return StatusCode::NotFound;
  if (IsSparedPid(pid)) return StatusCode::NotPermitted;
  if (tree) return StatusCode::NotImplemented;
  PlatformProcesses::ProcessInfo info;
  info.pid = static_cast<int64_t>(pid);
  PlatformProcesses::QueryHandle handle;
  if (PlatformProcesses::GetProcessDetails(info, kDetailParts, handle) == StatusCode::Success) {
    commandLine = CommandOf(info);
    if (PlatformProcesses::IsProcessStopped(info)) {
      noAction = true;
      return StatusCode::Success;
    }
  } else {
    NV_TRACE_CLEANUP(StatusCode::InvalidState);
  }
  if (skipCritical) {
    NV_LOG(LogError, "SkipCriticalProcess is not supported on this OS");
    return StatusCode::NotSupported;
  }
  const StatusCode status =
      PlatformProcesses::SignalProcess(static_cast<int32_t>(pid), SIGSTOP, expectedStart);
  if (status == StatusCode::TimestampMismatch) {
    NV_LOG(LogDebug, "Refusing to suspend process pid %llu, create time %llu, pid reuse detected",
           static_cast<unsigned long long>(pid), static_cast<unsigned long long>(expectedStart));
    return StatusCode::NotFound;
  }
  return status;
}

StatusCode ProcessOperationResponseAction::ByEntityId(Operation operation, const std::string& entityId,
                                                      uint64_t& pid, bool tree, bool skipCritical,
                                                      std::string& commandLine, bool& noAction) {
  if (entityId.empty()) return StatusCode::NotFound;
  const auto run = [&](uint64_t target, uint64_t start) {
    pid = target;
    return operation == Operation::Kill
               ? KillProcess(target, tree, skipCritical, commandLine, noAction, start)
               : SuspendProcess(target, tree, skipCritical, commandLine, noAction, start);
  };
  uint32_t cachedPid = 0;
  if (cache_.GetPidByEntityId(entityId, cachedPid) == StatusCode::Success) {
    std::shared_ptr<ProcessCacheEntry> entry;
    {
      ReadLocked locked(cache_.Lock());
      if (const StatusCode found = cache_.FindByPid(cachedPid, entry, true);
          found != StatusCode::Success)
        return found;
    }
    if (!entry->HasUniquePid() || entry->GetUniquePid() != entityId) return StatusCode::NotFound;
    const uint64_t start = entry->HasCreationTime() ? FileTimeToUnixSeconds(entry->GetCreationTime()) : 0;
    return run(cachedPid, start);
  }
  std::vector<RunningProcess> processes;
  if (GetRunningProcesses(processes) != StatusCode::Success) return StatusCode::NotFound;
  for (const RunningProcess& process : processes) {
    if (process.entityId == entityId) return run(static_cast<uint64_t>(process.pid), process.createTime);
  }
  return StatusCode::NotFound;
}

StatusCode ProcessOperationResponseAction::KillProcessByEntityId(const std::string& entityId,
                                                                 uint64_t& pid, bool tree,
                                                                 bool skipCritical,
                                                                 std::string& commandLine,
                                                                 bool& noAction) {
  return ByEntityId(Operation::Kill, entityId, pid, tree, skipCritical, commandLine, noAction);
}

StatusCode ProcessOperationResponseAction::SuspendProcessByEntityId(const std::string& entityId,
                                                                    uint64_t& pid, bool tree,
                                                                    bool skipCritical,
                                                                    std::string& commandLine,
                                                                    bool& noAction) {
  return ByEntityId(Operation::Suspend, entityId, pid, tree, skipCritical, commandLine, noAction);
}

StatusCode ProcessOperationResponseAction::Handle(const std::string& command,
                                                  const std::string& comment,
                                                  const std::string& actionId,
                                                  const std::string& entityId, int64_t startedAt,
                                                  uint64_t pid, bool tree, bool skipCriticalProcess,
                                                  bool valid) {
  int32_t status = StatusCode::Success;
  bool noAction = false;
  std::string commandLine;
  std::vector<RunningProcess> processes;
  uint64_t target = pid;
  if (!valid) {
    status = StatusCode::InvalidInput;
  } else if (command == "running-processes") {
    NV_LOG(LogDebug, "Handle Response Action: command [%s]", command.c_str());
    status = GetRunningProcesses(processes);
  } else if (command == "kill-process" || command == "suspend-process") {
    NV_LOG(LogDebug,
           "Handle Response Action: command [%s], pid %llu, entity_id %s, tree %d, skip_critical_process %d",
           command.c_str(), static_cast<unsigned long long>(pid), entityId.c_str(), tree ? 1 : 0,
           skipCriticalProcess ? 1 : 0);
    const bool kill = command == "kill-process";
    if (!entityId.empty())
      status = kill ? KillProcessByEntityId(entityId, target, tree, skipCriticalProcess, commandLine, noAction)
                    : SuspendProcessByEntityId(entityId, target, tree, skipCriticalProcess, commandLine,
                                               noAction);
    else
      status = kill ? KillProcess(pid, tree, skipCriticalProcess, commandLine, noAction, 0)
                    : SuspendProcess(pid, tree, skipCriticalProcess, commandLine, noAction, 0);
  }
  Value::Map content;
  StatusCode built =
      content.SetString("code", ResponseActionsCommon::StatusText(actionId, command, status, noAction));
  std::string error;
  if (status != StatusCode::Success) {
    error = ResponseActionsCommon::kFailedMessage;
    NV_LOG(LogDebug, "Handle Response Action: command [%s], failed %s", command.c_str(),
           StatusCode::GetName(status));
  }
  for (const RunningProcess& process : processes) {
    if (built != StatusCode::Success) break;
    Value::Map entry;
    built = entry.SetString("command", process.command);
    if (built == StatusCode::Success) built = entry.SetU64("pid", static_cast<uint64_t>(process.pid));
    if (built == StatusCode::Success) built = entry.SetString("entity_id", process.entityId);
    if (built == StatusCode::Success) built = entry.SetString("user", process.user);
    if (built == StatusCode::Success && process.suspended) built = entry.SetString("state", "suspended");
    if (built == StatusCode::Success) built = content.AppendMap("entries", entry);
  }
  if (built == StatusCode::Success && !entityId.empty()) built = content.SetString("entity_id", entityId);
  if (built == StatusCode::Success && target != 0) built = content.SetU64("pid", target);
  if (built == StatusCode::Success && !commandLine.empty()) built = content.SetString("command", commandLine);
  if (built != StatusCode::Success) NV_TRACE_CLEANUP(built);
  ResponseActionsCommon::BuildResponse(command, comment, actionId, startedAt, content, error);
  return StatusCode::Success;
}
