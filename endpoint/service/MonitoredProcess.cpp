#include "MonitoredProcess.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <thread>

#include "TraceStatus.h"

namespace {

constexpr size_t kMonitoredChunk = 1024;

void MonitoredClose(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

MonitoredProcess::MonitoredProcess() = default;

StatusCode MonitoredProcess::Create(std::shared_ptr<MonitoredProcess>& process) {
  process.reset(new MonitoredProcess());
  return StatusCode::Success;
}

void MonitoredProcess::WaitWhileChanging() {
  // Called with the state lock held; a start or a stop in progress ends within a second.
  while (state_ == Stopping || state_ == Starting) {
    stateLock_.Unlock();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    stateLock_.Lock();
  }
}

StatusCode MonitoredProcess::Start(const std::string& program, const std::string& arguments,
                                   int64_t timeoutSeconds, const std::string& workingDirectory) {
  if (program.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  ArgVector argv;
  StatusCode status = Exec::ExpandCommandLine(program, arguments, argv);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  {
    ScopedLock locked(stateLock_);
    while (state_ == Stopping) {
      stateLock_.Unlock();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      stateLock_.Lock();
    }
    if (state_ == Running || state_ == Starting) NV_RETURN_TRACED(StatusCode::InvalidState);
    state_ = Starting;
    pid_ = -1;
    stdoutFd_ = -1;
    stderrFd_ = -1;
    timeoutSeconds_ = -1;
    // The watcher of the last run has set Idle as its final step.
    if (watcher_.IsRunning()) watcher_.Join();
    watcher_.Reset();
    ScopedLock output(outputLock_);
    stdout_ = OutputCollector(false);
    stderr_ = OutputCollector(false);
  }
  int outFd = -1;
  int errFd = -1;
  pid_t pid = -1;
  status = Exec::Spawn(argv.Get(), outFd, errFd, pid, ::getuid(), ::getgid(), workingDirectory);
  ScopedLock locked(stateLock_);
  if (status == StatusCode::Success) {
    pid_ = pid;
    stdoutFd_ = outFd;
    stderrFd_ = errFd;
    timeoutSeconds_ = timeoutSeconds;
    status = watcher_.Start(&MonitoredProcess::Run, this);
    if (status == StatusCode::Success) {
      state_ = Running;
      return StatusCode::Success;
    }
  }
  if (pid > 0) {
    bool running = false;
    int32_t code = 0;
    Exec::WaitChild(pid, true, running, code);
  }
  pid_ = -1;
  MonitoredClose(outFd);
  MonitoredClose(errFd);
  stdoutFd_ = -1;
  stderrFd_ = -1;
  watcher_.Reset();
  state_ = Idle;
  NV_RETURN_TRACED(StatusCode::StartFailed);
}

void MonitoredProcess::ReadOnce(int outFd, int errFd, bool& gotBytes, bool& failed) {
  uint8_t outBytes[kMonitoredChunk];
  uint8_t errBytes[kMonitoredChunk];
  size_t outLength = sizeof outBytes;
  size_t errLength = sizeof errBytes;
  gotBytes = false;
  failed = Exec::ReadPipes(outFd, errFd, outBytes, outLength, errBytes, errLength) !=
           StatusCode::Success;
  if (failed) {
    NV_LOG(LogWarning, "MonitoredProcess failed to read stdout/stderr pipe");
    return;
  }
  gotBytes = outLength > 0 || errLength > 0;
  ScopedLock output(outputLock_);
  stdout_.Append(outBytes, outLength);
  stderr_.Append(errBytes, errLength);
}

intptr_t MonitoredProcess::Run(void* argument) {
  auto* self = static_cast<MonitoredProcess*>(argument);
  int64_t timeout = 0;
  pid_t pid = -1;
  int outFd = -1;
  int errFd = -1;
  {
    ScopedLock locked(self->stateLock_);
    timeout = self->timeoutSeconds_;
    pid = self->pid_;
    outFd = self->stdoutFd_;
    errFd = self->stderrFd_;
  }
  const auto start = std::chrono::steady_clock::now();
  bool alive = true;
  int32_t exitCode = -1;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(timeout)) {
    {
      ScopedLock locked(self->stateLock_);
      if (self->state_ != Running) break;
    }
    int status = 0;
    pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    while (reaped < 0 && errno == EINTR) reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped < 0) break;
    if (reaped == pid && (WIFEXITED(status) || WIFSIGNALED(status))) {
      alive = false;
      exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
      break;
    }
    bool gotBytes = false;
    bool failed = false;
    self->ReadOnce(outFd, errFd, gotBytes, failed);
    if (failed) break;
  }
  {
    ScopedLock locked(self->stateLock_);
    self->state_ = Stopping;
  }
  if (alive) {
    bool running = false;
    Exec::WaitChild(pid, true, running, exitCode);
  }
  for (;;) {
    bool gotBytes = false;
    bool failed = false;
    self->ReadOnce(outFd, errFd, gotBytes, failed);
    if (!gotBytes || failed) break;
  }
  MonitoredClose(outFd);
  MonitoredClose(errFd);
  ScopedLock locked(self->stateLock_);
  self->exitCode_ = exitCode;
  self->stdoutFd_ = -1;
  self->stderrFd_ = -1;
  self->pid_ = -1;
  self->state_ = Idle;
  return 0;
}

MonitoredProcess::State MonitoredProcess::GetState() {
  ScopedLock locked(stateLock_);
  return state_;
}

StatusCode MonitoredProcess::GetExitCode(int32_t& code) {
  ScopedLock locked(stateLock_);
  if (state_ != Idle) NV_RETURN_TRACED(StatusCode::InvalidState);
  code = exitCode_;
  return StatusCode::Success;
}

std::string MonitoredProcess::StdoutText() {
  ScopedLock output(outputLock_);
  return stdout_.Text();
}

std::string MonitoredProcess::StderrText() {
  ScopedLock output(outputLock_);
  return stderr_.Text();
}

MonitoredProcess::~MonitoredProcess() {
  stateLock_.Lock();
  WaitWhileChanging();
  if (state_ == Idle && watcher_.IsRunning()) {
    stateLock_.Unlock();
    watcher_.Join();
    stateLock_.Lock();
    watcher_.Reset();
  } else if (state_ == Running) {
    state_ = Stopping;
    stateLock_.Unlock();
    watcher_.Join();
    stateLock_.Lock();
    watcher_.Reset();
    if (state_ != Idle) {
      NV_LOG(LogWarning, "MonitoredProcess thread state not properly set");
      state_ = Idle;
    }
  }
  stateLock_.Unlock();
}
