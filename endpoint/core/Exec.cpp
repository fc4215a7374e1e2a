#include "Exec.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "Globals.h"
#include "Log.h"
#include "PlatformTime.h"
#include "StringLib.h"
#include "SystemStatus.h"
#include "TraceStatus.h"

extern char** environ;

// ---------------------------------------------------------------------------------------------

OutputCollector::OutputCollector(bool keepLast, uint64_t limit) : limit_(limit), keepLast_(keepLast) {}

void OutputCollector::Append(const uint8_t* data, size_t length) {
  const size_t room = bytes_.size() < limit_ ? static_cast<size_t>(limit_ - bytes_.size()) : 0;
  const size_t taken = length < room ? length : room;
  bytes_.insert(bytes_.end(), data, data + taken);
  data += taken;
  length -= taken;
  if (length == 0) return;
  overflowed_ = true;
  if (!keepLast_ || limit_ == 0) return;
  // Past the limit the bytes go round a ring whose oldest byte sits at ring_.
  if (length >= limit_) {
    data += length - limit_;
    length = static_cast<size_t>(limit_);
  }
  while (length > 0) {
    const size_t chunk = static_cast<size_t>(limit_ - ring_) < length
                             ? static_cast<size_t>(limit_ - ring_)
                             : length;
    memcpy(bytes_.data() + ring_, data, chunk);
    ring_ = (ring_ + chunk) % limit_;
    data += chunk;
    length -= chunk;
  }
}

std::string OutputCollector::Text() const {
  const char* bytes = reinterpret_cast<const char*>(bytes_.data());
  if (!overflowed_ || !keepLast_) return std::string(bytes, bytes_.size());
  std::string text;
  text.reserve(bytes_.size());
  text.append(bytes + ring_, bytes_.size() - ring_);
  text.append(bytes, ring_);
  return text;
}

ArgVector::ArgVector() : entries_(1, nullptr) {}

ArgVector::~ArgVector() {
  for (char* entry : entries_) free(entry);
}

StatusCode ArgVector::Append(const std::string& text) {
  if (text.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  char* copy = strdup(text.c_str());
  if (copy == nullptr) NV_RETURN_TRACED(StatusCode::OutOfMemory);
  entries_.back() = copy;
  entries_.push_back(nullptr);
  return StatusCode::Success;
}

// ---------------------------------------------------------------------------------------------

namespace Exec {

namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSignal(int pidfd, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Descriptors 0 to 2 are the child's standard streams; nothing the child keeps may sit there.
int AboveStandardStreams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

void CloseIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

void CloseFrom(unsigned first, unsigned last) {
  if (first > last) return;
  if (syscall(SYS_close_range, first, last, 0) == 0) return;
  rlimit limit{};
  const unsigned top = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 1048576
                           ? static_cast<unsigned>(limit.rlim_cur)
                           : 1048576u;
  for (unsigned fd = first; fd <= last && fd < top; ++fd) close(static_cast<int>(fd));
}

// Closes every descriptor from `first` up except the ones to keep.
void CloseAllExcept(unsigned first, int keepA, int keepB) {
  unsigned keep[2] = {static_cast<unsigned>(keepA), static_cast<unsigned>(keepB)};
  if (keep[0] > keep[1]) std::swap(keep[0], keep[1]);
  unsigned from = first;
  for (unsigned k : keep) {
    if (static_cast<int>(k) < 0 || k < from) continue;
    if (k > from) CloseFrom(from, k - 1);
    from = k + 1;
  }
  CloseFrom(from, UINT_MAX);
}

// What a child reports through its status pipe when it fails before exec.
enum ChildStage : int32_t { kChdir = 1, kStreams = 2, kIdentity = 3, kExec = 4 };

struct ChildPlan {
  const char* path;
  char* const* argv;
  const char* workingDirectory;
  int devNull;
  int stdoutWrite;
  int stderrWrite;
  int statusWrite;
  uid_t uid;
  gid_t gid;
};

void WriteAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

[[noreturn]] void ChildFailed(int statusFd, int32_t stage, int error) {
  const int32_t record[2] = {stage, error};
  WriteAll(statusFd, reinterpret_cast<const char*>(record), sizeof record);
  _exit(1);
}

// Between fork and exec only async-signal-safe calls: the agent's other threads may have held
// any lock at the fork.
[[noreturn]] void RunChild(const ChildPlan& plan) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &defaults, nullptr);

  if (plan.workingDirectory[0] != '\0' && chdir(plan.workingDirectory) != 0)
    ChildFailed(plan.statusWrite, kChdir, errno);
  setpgid(0, 0);
  if (dup2(plan.devNull, 0) != 0 || dup2(plan.stdoutWrite, 1) != 1 ||
      dup2(plan.stderrWrite, 2) != 2)
    ChildFailed(plan.statusWrite, kStreams, errno);
  CloseAllExcept(3, plan.statusWrite, -1);
  if (geteuid() == 0 && setgroups(1, &plan.gid) != 0) ChildFailed(plan.statusWrite, kIdentity, errno);
  if (setgid(plan.gid) != 0 || setuid(plan.uid) != 0)
    ChildFailed(plan.statusWrite, kIdentity, errno);
  execve(plan.path, plan.argv, environ);
  const int error = errno;
  const char* text = strerrordesc_np(error);
  if (text == nullptr) text = "Unknown error";
  WriteAll(2, "execvp: ", 8);
  WriteAll(2, text, strlen(text));
  WriteAll(2, "\n", 1);
  ChildFailed(plan.statusWrite, kExec, error);
}

void LogChildFailure(const int32_t record[2], const char* workingDirectory) {
  SystemStatus::Set(record[1]);
  switch (record[0]) {
    case kChdir:
      NV_LOG(LogError, "Unable to change current directory to %s", workingDirectory);
      break;
    case kStreams:
      NV_TRACE_SYSTEM(StatusCode::IoError);
      break;
    case kIdentity:
      NV_TRACE_SYSTEM(StatusCode::ExternalFailure);
      break;
    default:
      NV_TRACE_SYSTEM(StatusCode::ExternalFailure);
  }
}

struct Stream {
  int fd;
  uint8_t* buffer;
  size_t room;
  size_t length;
  bool open;
};

// One wait of up to timeoutMs for the open streams (and the child's pidfd, so that its end
// wakes the wait), then one read from each ready stream. A stream at its end is closed for
// later cycles, so an ended stream never makes the wait return at once again.
StatusCode ReadCycle(Stream* streams, size_t count, int pidfd, int timeoutMs) {
  pollfd fds[3];
  size_t watched = 0;
  size_t index[3];
  for (size_t i = 0; i < count; ++i) {
    streams[i].length = 0;
    if (!streams[i].open) continue;
    fds[watched] = {streams[i].fd, POLLIN, 0};
    index[watched++] = i;
  }
  const size_t streamsWatched = watched;
  if (pidfd >= 0) fds[watched++] = {pidfd, POLLIN, 0};
  const int ready = poll(fds, watched, timeoutMs);
  if (ready <= 0) return StatusCode::Success;
  for (size_t w = 0; w < streamsWatched; ++w) {
    if ((fds[w].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    Stream& stream = streams[index[w]];
    ssize_t n;
    do {
      n = read(stream.fd, stream.buffer, stream.room);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN) continue;
      NV_RETURN_SYSTEM(StatusCode::IoError, errno);
    }
    if (n == 0) stream.open = false;
    stream.length = static_cast<size_t>(n);
  }
  return StatusCode::Success;
}

}  // namespace

bool IsExecutableFile(const char* path) {
  if (path == nullptr) {
    NV_TRACE_RETURN(StatusCode::InvalidParameter);
    return false;
  }
  if (access(path, R_OK | X_OK) != 0) {
    SystemStatus::Set(errno);
    NV_TRACE_SYSTEM(StatusCode::InvalidParameter);
    return false;
  }
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SystemStatus::Set(errno);
    NV_TRACE_SYSTEM(StatusCode::InvalidParameter);
    return false;
  }
  uint8_t magic[4] = {};
  ssize_t n;
  do {
    n = read(fd, magic, sizeof magic);
  } while (n < 0 && errno == EINTR);
  const int error = errno;
  close(fd);
  if (n < 0) {
    SystemStatus::Set(error);
    NV_TRACE_SYSTEM(StatusCode::IoError);
    return false;
  }
  if (n != sizeof magic) {
    NV_LOG(LogDebug, "Failed to read the correct number of bytes");
    return false;
  }
  if (memcmp(magic, "\x7f" "ELF", 4) == 0 || (magic[0] == '#' && magic[1] == '!')) return true;
  NV_TRACE_RETURN(StatusCode::InvalidParameter);
  return false;
}

StatusCode StartChildMonitor(pid_t pid, uint64_t deadlineSeconds) {
  if (pid <= 0) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  const pid_t agent = getpid();
  // Process descriptors name the very processes, so a pid reused by another process after the
  // command or the agent ended can never be signalled.
  int agentFd = PidfdOpen(agent);
  int commandFd = PidfdOpen(pid);
  const pid_t intermediate = fork();
  if (intermediate < 0) {
    const int error = errno;
    CloseIfOpen(agentFd);
    CloseIfOpen(commandFd);
    NV_RETURN_SYSTEM(StatusCode::ExternalFailure, error);
  }
  if (intermediate == 0) {
    // First of all: a copy of a descriptor such as the file-access notification group would
    // keep the group alive after the agent closed it, and opens would wait on it.
    CloseAllExcept(0, agentFd, commandFd);
    const pid_t monitor = fork();
    if (monitor != 0) _exit(monitor < 0 ? 1 : 0);
    Globals::ResetLogHandlers();
    SystemStatus::ResetLockAfterFork();
    NV_LOG(LogDebug, "ChildMonitor is pid %u and monitoring pids %u and %u",
           static_cast<unsigned>(getpid()), static_cast<unsigned>(agent),
           static_cast<unsigned>(pid));
    timespec started {};
    clock_gettime(CLOCK_MONOTONIC, &started);
    while (true) {
      // poll skips a descriptor that could not be opened; that process is probed by pid.
      pollfd fds[2] = {{agentFd, POLLIN, 0}, {commandFd, POLLIN, 0}};
      poll(fds, 2, deadlineSeconds != 0 ? 200 : 1000);
      if (deadlineSeconds != 0) {
        timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (static_cast<uint64_t>(now.tv_sec - started.tv_sec) >= deadlineSeconds) {
          if (commandFd >= 0) PidfdSignal(commandFd, SIGKILL);
          kill(-pid, SIGKILL);
          // A debugger killed while attached leaves the agent stopped.
          if (agentFd >= 0) {
            PidfdSignal(agentFd, SIGCONT);
          } else {
            kill(agent, SIGCONT);
          }
          break;
        }
      }
      const bool agentGone = agentFd >= 0 ? (fds[0].revents & POLLIN) != 0 : kill(agent, 0) != 0;
      if (agentGone) {
        if (commandFd >= 0) {
          PidfdSignal(commandFd, SIGKILL);
        } else {
          kill(pid, SIGKILL);
        }
        break;
      }
      const bool commandGone =
          commandFd >= 0 ? (fds[1].revents & POLLIN) != 0 : kill(pid, 0) != 0;
      if (commandGone) break;
    }
    kill(-pid, SIGKILL);
    NV_LOG(LogInfo, "ChildMonitor exiting");
    _exit(0);
  }
  CloseIfOpen(agentFd);
  CloseIfOpen(commandFd);
  int status = 0;
  while (true) {
    const pid_t r = waitpid(intermediate, &status, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
    if (WIFEXITED(status) || WIFSIGNALED(status)) return StatusCode::Success;
  }
}

StatusCode WaitChild(pid_t pid, bool kill, int signal, bool& running, int32_t& exitCode) {
  if (pid < 0 || (kill && pid == 0)) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  bool killFailed = false;
  if (kill) {
    if (pid != 1) ::kill(-pid, signal);
    killFailed = ::kill(pid, signal) != 0;
  }
  int status = 0;
  pid_t reaped = 0;
  if (signal == SIGKILL) {
    const int options = (kill && !killFailed ? 0 : WNOHANG) | WUNTRACED;
    do {
      reaped = waitpid(pid, &status, options);
    } while (reaped < 0 && errno == EINTR);
  } else {
    for (int attempt = 0; attempt < 10; ++attempt) {
      reaped = waitpid(pid, &status, WNOHANG | WUNTRACED);
      if (reaped < 0 && errno == EINTR) continue;
      if (reaped != 0) break;
      NV_LOG(LogInfo, "Got %d waiting for child to exit. Trying again.", reaped);
      if (attempt < 9) sleep(1);
    }
  }
  if (reaped < 0) NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
  if (reaped == 0) {
    if (kill && !killFailed) NV_RETURN_TRACED(StatusCode::ExternalFailure);
    running = true;
    exitCode = 0;
    return StatusCode::Success;
  }
  running = WIFSTOPPED(status);
  exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 1 : 0;
  return StatusCode::Success;
}

StatusCode WaitChild(pid_t pid, bool kill, bool& running, int32_t& exitCode) {
  return WaitChild(pid, kill, SIGKILL, running, exitCode);
}

StatusCode ReadPipes(int stdoutFd, int stderrFd, uint8_t* stdoutBuffer, size_t& stdoutLength,
                     uint8_t* stderrBuffer, size_t& stderrLength) {
  if (stdoutFd < 0 || stderrFd < 0) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  Stream streams[2] = {{stdoutFd, stdoutBuffer, stdoutLength, 0, true},
                       {stderrFd, stderrBuffer, stderrLength, 0, true}};
  const StatusCode status = ReadCycle(streams, 2, -1, 1000);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  stdoutLength = streams[0].length;
  stderrLength = streams[1].length;
  return StatusCode::Success;
}

StatusCode Collect(pid_t pid, int32_t& exitCode, int stdoutFd, OutputCollector& stdoutCollector,
                   int stderrFd, OutputCollector& stderrCollector, uint64_t timeoutSeconds,
                   bool& killed, const std::atomic<bool>* abort) {
  if (stdoutFd < 0 || stderrFd < 0 || pid <= 0) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  constexpr size_t kChunk = 64 * 1024;
  std::vector<uint8_t> buffers(2 * kChunk);
  Stream streams[2] = {{stdoutFd, buffers.data(), kChunk, 0, true},
                       {stderrFd, buffers.data() + kChunk, kChunk, 0, true}};
  OutputCollector* collectors[2] = {&stdoutCollector, &stderrCollector};
  const uint64_t start = PlatformTime::GetMonotonicMs();
  const uint64_t limit = timeoutSeconds > UINT64_MAX / 1000 ? UINT64_MAX : timeoutSeconds * 1000;
  // Wakes the wait as soon as the command ends, whatever its streams do.
  int pidfd = PidfdOpen(pid);
  auto finish = [&pidfd](StatusCode status) {
    CloseIfOpen(pidfd);
    return status;
  };
  auto cycle = [&](int wakeFd) -> StatusCode {
    const StatusCode status = ReadCycle(streams, 2, wakeFd, 1000);
    if (status != StatusCode::Success) return status;
    for (size_t i = 0; i < 2; ++i) collectors[i]->Append(streams[i].buffer, streams[i].length);
    return StatusCode::Success;
  };
  bool running = true;
  int32_t code = 0;
  bool timedOut = false;
  while (running) {
    if (abort != nullptr && abort->load()) return finish(StatusCode::ShuttingDown);
    StatusCode status = cycle(pidfd);
    if (status != StatusCode::Success) {
      NV_TRACE_CLEANUP(status);
      return finish(status);
    }
    const uint64_t elapsed = PlatformTime::GetMonotonicMs() - start;
    if (elapsed > limit || (limit == 0)) {
      status = WaitChild(pid, true, SIGKILL, running, code);
      if (status != StatusCode::Success) return finish(status);
      if (running) NV_RETURN_TRACED(finish(StatusCode::ExternalFailure));
      timedOut = true;
    } else {
      status = WaitChild(pid, false, SIGKILL, running, code);
      if (status != StatusCode::Success) return finish(status);
    }
  }
  CloseIfOpen(pidfd);
  for (int pass = 0; pass < 64 && (streams[0].open || streams[1].open); ++pass) {
    const StatusCode status = cycle(-1);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
    if (streams[0].length == 0 && streams[1].length == 0) break;
  }
  killed = timedOut;
  exitCode = code;
  return StatusCode::Success;
}

StatusCode Spawn(char* const* argv, int& stdoutFd, int& stderrFd, pid_t& pid, uint32_t uid,
                 uint32_t gid, const std::string& workingDirectory,
                 uint64_t monitorDeadlineSeconds) {
  if (argv == nullptr || argv[0] == nullptr) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  // The file checked is the file executed: no search of PATH, and a relative name is taken
  // from the agent's directory, not from the command's.
  std::string path = argv[0];
  if (path.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) NV_RETURN_SYSTEM(StatusCode::IoError, errno);
    path = std::string(cwd) + "/" + path;
  }
  if (!IsExecutableFile(path.c_str())) NV_RETURN_TRACED(StatusCode::InvalidParameter);

  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int report[2] = {-1, -1};
  int devNull = -1;
  auto closeAll = [&] {
    for (int* fd : {&out[0], &out[1], &err[0], &err[1], &report[0], &report[1], &devNull})
      CloseIfOpen(*fd);
  };
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0 ||
      (devNull = open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0) {
    const int error = errno;
    closeAll();
    NV_RETURN_SYSTEM(StatusCode::IoError, error);
  }
  for (int* fd : {&out[1], &err[1], &report[1], &devNull}) *fd = AboveStandardStreams(*fd);
  if (out[1] < 0 || err[1] < 0 || report[1] < 0 || devNull < 0) {
    const int error = errno;
    closeAll();
    NV_RETURN_SYSTEM(StatusCode::IoError, error);
  }

  const ChildPlan plan{path.c_str(), argv,    workingDirectory.c_str(),   devNull, out[1],
                       err[1],       report[1], static_cast<uid_t>(uid), static_cast<gid_t>(gid)};
  const pid_t child = fork();
  if (child < 0) {
    const int error = errno;
    closeAll();
    NV_RETURN_SYSTEM(StatusCode::ExternalFailure, error);
  }
  if (child == 0) RunChild(plan);

  // Also from this side, so that a kill of the group right after the fork reaches the child.
  setpgid(child, child);
  CloseIfOpen(report[1]);
  int32_t record[2] = {0, 0};
  size_t got = 0;
  while (got < sizeof record) {
    const ssize_t n = read(report[0], reinterpret_cast<char*>(record) + got, sizeof record - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == sizeof record) LogChildFailure(record, workingDirectory.c_str());

  const StatusCode status = StartChildMonitor(child, monitorDeadlineSeconds);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    closeAll();
    bool running = false;
    int32_t code = 0;
    WaitChild(child, true, SIGKILL, running, code);
    return status;
  }
  CloseIfOpen(out[1]);
  CloseIfOpen(err[1]);
  CloseIfOpen(report[0]);
  CloseIfOpen(devNull);
  stdoutFd = out[0];
  stderrFd = err[0];
  pid = child;
  return StatusCode::Success;
}

StatusCode Execute(const ExecRequest& request, ExecResult& result,
                   const std::atomic<bool>* abort) {
  if (request.argv == nullptr || request.argv[0] == nullptr)
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  result.killed = false;
  int stdoutFd = -1;
  int stderrFd = -1;
  pid_t pid = 0;
  StatusCode status = Spawn(request.argv, stdoutFd, stderrFd, pid, request.uid, request.gid,
                            request.workingDirectory, request.monitorDeadlineSeconds);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  OutputCollector stdoutCollector(request.keepLast, request.outputLimit);
  OutputCollector stderrCollector(request.keepLast, request.outputLimit);
  status = Collect(pid, result.exitCode, stdoutFd, stdoutCollector, stderrFd, stderrCollector,
                   request.timeoutSeconds, result.killed, abort);
  if (status == StatusCode::Success) {
    result.stdoutText = stdoutCollector.Text();
    result.stderrText = stderrCollector.Text();
    result.stdoutTruncated = stdoutCollector.Overflowed();
    result.stderrTruncated = stderrCollector.Overflowed();
  } else {
    NV_TRACE_CLEANUP(status);
  }
  close(stdoutFd);
  close(stderrFd);
  return status;
}

StatusCode RunAsUser(char* const* argv, int32_t& exitCode, std::string& stdoutText,
                     std::string& stderrText, uint64_t timeoutSeconds, bool& killed, uint32_t uid,
                     uint32_t gid) {
  ExecRequest request;
  request.argv = argv;
  request.timeoutSeconds = timeoutSeconds;
  request.uid = uid;
  request.gid = gid;
  ExecResult result;
  const std::atomic<bool> never{false};
  const StatusCode status = Execute(request, result, &never);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  exitCode = result.exitCode;
  killed = result.killed;
  stdoutText = std::move(result.stdoutText);
  stderrText = std::move(result.stderrText);
  return StatusCode::Success;
}

StatusCode RunCapture(char* const* argv, std::string& stdoutText, std::string& stderrText) {
  // Only the program is named in the log: arguments and output may carry secrets.
  const char* program = argv != nullptr && argv[0] != nullptr ? argv[0] : "";
  NV_LOG(LogDebug, "Running command: [%s]", program);
  int32_t exitCode = 0;
  bool killed = false;
  const StatusCode status = RunAsUser(argv, exitCode, stdoutText, stderrText,
                                      kDefaultTimeoutSeconds, killed, geteuid(), getegid());
  if (status != StatusCode::Success || exitCode != 0 || killed) {
    NV_LOG(LogWarning, "Failed to run %s [retcode %d] [killed %s]", program, exitCode,
           killed ? "true" : "false");
    NV_LOG(LogWarning, "stdout [%zu bytes]", stdoutText.size());
    NV_LOG(LogWarning, "stderr [%zu bytes]", stderrText.size());
    NV_RETURN_TRACED(StatusCode::ExternalFailure);
  }
  NV_LOG(LogInfo, "Successfully ran %s", program);
  return StatusCode::Success;
}

StatusCode Run(char* const* argv) {
  std::string out;
  std::string err;
  return RunCapture(argv, out, err);
}

StatusCode ExpandCommandLine(const std::string& program, const std::string& arguments,
                             ArgVector& argv) {
  if (program.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  StatusCode status = argv.Append(program);
  if (status != StatusCode::Success) return status;
  if (arguments.empty()) return StatusCode::Success;
  std::vector<std::string> words;
  if (StringLib::SplitWords(arguments, words) != StatusCode::Success) {
    // The argument text itself is not logged: it may carry secrets.
    NV_LOG(LogError, "wordexp failed to expand : %zu characters", arguments.size());
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  }
  for (const auto& word : words) {
    status = argv.Append(word);
    if (status != StatusCode::Success) return status;
  }
  return StatusCode::Success;
}

}  // namespace Exec
