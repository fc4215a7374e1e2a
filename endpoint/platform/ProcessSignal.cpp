#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>

#include "ConnectedAgent.h"
#include "HostPaths.h"
#include "PlatformProcesses.h"
#include "ProcFile.h"
#include "TraceStatus.h"

namespace PlatformProcesses {

namespace {

constexpr uint64_t kStartTimeTolerance = 10;

StatusCode Fail(StatusCode status) {
  NV_TRACE_CLEANUP(status);
  return status;
}

// The process a pid belongs to: a thread id names its whole thread group, and a signal sent
// to it reaches that group.
bool ReadThreadGroup(int32_t pid, int32_t& threadGroup) {
  ProcFile::StatusInfo status;
  const std::string path = HostPaths::Get("/proc/" + std::to_string(pid) + "/status");
  if (ProcFile::ParseStatus(path.c_str(), status) != StatusCode::Success || status.tgid == 0)
    return false;
  threadGroup = static_cast<int32_t>(status.tgid);
  return true;
}

bool IsProtected(int32_t processId) {
  const int32_t agent = AgentComms::ConnectedAgentPid.load(std::memory_order_relaxed);
  return processId == getpid() || (agent != -1 && processId == agent);
}

StatusCode CheckStartTime(int32_t pid, uint64_t startTime) {
  ProcessInfo info;
  info.pid = pid;
  QueryHandle context;
  const StatusCode status = GetProcessDetails(info, DetailBasic | DetailNames, context);
  if (status == StatusCode::NotFound) return StatusCode::RequestedProcessWasNotFound;
  if (status != StatusCode::Success) return Fail(status);
  if (info.startTime + kStartTimeTolerance < startTime ||
      startTime < info.startTime - kStartTimeTolerance) {
    NV_LOG(LogNotice,
           "Timestamp Mismatch: supplied createTime=%lu, actual createTime=%lu, difference=%lu",
           static_cast<unsigned long>(startTime), static_cast<unsigned long>(info.startTime),
           static_cast<unsigned long>(startTime - info.startTime));
    return StatusCode::TimestampMismatch;
  }
  return StatusCode::Success;
}

// Holds the process that a pid names from the moment it is opened, so that a signal cannot
// reach a later process that was given the same pid. Kernels without process descriptors
// (before 5.3) get plain kill() on the pid.
class ProcessHandle {
 public:
  explicit ProcessHandle(int32_t processId)
      : pid_(processId), fd_(static_cast<int>(syscall(SYS_pidfd_open, processId, 0))) {
    error_ = fd_ >= 0 ? 0 : errno;
  }
  ~ProcessHandle() {
    if (fd_ >= 0) close(fd_);
  }
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  // 0 when the handle can send, else the errno value of the open.
  int OpenError() const { return error_ == ENOSYS ? 0 : error_; }
  // 0 or an errno value.
  int Send(int32_t signal) const {
    const long result = fd_ >= 0 ? syscall(SYS_pidfd_send_signal, fd_, signal, nullptr, 0)
                                 : kill(pid_, signal);
    return result == 0 ? 0 : errno;
  }
  bool IsGone() const { return Send(0) == ESRCH; }

 private:
  int32_t pid_;
  int fd_;
  int error_ = 0;
};

}  // namespace

StatusCode SignalProcess(int32_t pid, int32_t signal, uint64_t startTime) {
  if (IsProtected(pid)) return Fail(StatusCode::CannotTerminateProcess);
  if (pid < 2) return Fail(StatusCode::InvalidParameter);
  if (pid == INT_MAX || kill(pid, 0) != 0) return Fail(StatusCode::RequestedProcessWasNotFound);

  int32_t threadGroup = 0;
  if (!ReadThreadGroup(pid, threadGroup)) return Fail(StatusCode::RequestedProcessWasNotFound);
  if (IsProtected(threadGroup)) return Fail(StatusCode::CannotTerminateProcess);
  const ProcessHandle process(threadGroup);
  if (const int error = process.OpenError(); error != 0) {
    if (error == ESRCH) return Fail(StatusCode::RequestedProcessWasNotFound);
    NV_RETURN_SYSTEM(StatusCode::ExternalFailure, error);
  }

  StatusCode result = StatusCode::Success;
  bool send = true;
  if (startTime != 0) {
    result = CheckStartTime(pid, startTime);
    if (result == StatusCode::RequestedProcessWasNotFound ||
        result == StatusCode::TimestampMismatch)
      return Fail(result);
    send = result == StatusCode::Success;
    // What was read belongs to the held process only while that process still lives and the
    // pid still names it.
    int32_t groupNow = 0;
    if (send && (process.IsGone() || !ReadThreadGroup(pid, groupNow) || groupNow != threadGroup))
      return Fail(StatusCode::RequestedProcessWasNotFound);
  }

  if (send) {
    const int error = process.Send(signal);
    if (error != 0) {
      SystemStatus::Set(error);
      switch (error) {
        case EINVAL: result = StatusCode::InvalidParameter; break;
        case EPERM: result = StatusCode::NotPermitted; break;
        case ESRCH:
          NV_TRACE_SYSTEM(StatusCode::RequestedProcessWasNotFound);
          return StatusCode::RequestedProcessWasNotFound;
        default: result = StatusCode::ExternalFailure; break;
      }
      NV_TRACE_SYSTEM(result);
    }
  }
  if (signal == SIGKILL && process.IsGone()) return StatusCode::Success;
  if (result != StatusCode::Success) NV_TRACE_CLEANUP(result);
  return result;
}

bool IsProcessStopped(const ProcessInfo& info) {
  if (!(info.detailsRead & DetailBasic)) {
    NV_TRACE_CLEANUP(StatusCode::InvalidState);
    return false;
  }
  return info.state == 'T';
}

StatusCode SuspendProcess(int32_t pid, uint64_t startTime) {
  const StatusCode status = SignalProcess(pid, SIGSTOP, startTime);
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  return status;
}

}  // namespace PlatformProcesses
