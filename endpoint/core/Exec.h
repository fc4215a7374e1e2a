#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "StatusCode.h"

// Runs other programs: never through a shell, from an argument vector whose first word is the
// program file that is checked and then executed, with standard input on /dev/null and both
// outputs captured and capped, in a process group of its own, under a time-out, and watched by
// a monitor process that kills the command's group once the agent or the command is gone.

// Bytes kept of each output stream of a command.
inline constexpr uint64_t kExecOutputLimit = 52428800;

struct ExecRequest {
  char* const* argv = nullptr;
  std::string workingDirectory;
  uint64_t timeoutSeconds = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  bool keepLast = false;
  // Kept by the monitor process, which runs on while the agent is stopped (a debugger attached
  // to it): past it the command's group is killed and the agent continued. 0: none.
  uint64_t monitorDeadlineSeconds = 0;
  uint64_t outputLimit = kExecOutputLimit;
};

struct ExecResult {
  std::string stdoutText;
  std::string stderrText;
  bool stdoutTruncated = false;
  bool stderrTruncated = false;
  int32_t exitCode = 0;
  bool killed = false;
};

// One output stream, capped at its limit: past it either the first bytes are kept, or (with
// keepLast) the most recent ones.
class OutputCollector {
 public:
  static constexpr uint64_t kLimit = kExecOutputLimit;

  explicit OutputCollector(bool keepLast, uint64_t limit = kLimit);
  void Append(const uint8_t* data, size_t length);
  std::string Text() const;
  bool Overflowed() const { return overflowed_; }

 private:
  uint64_t limit_;
  bool keepLast_;
  std::vector<uint8_t> bytes_;
  bool overflowed_ = false;
  uint64_t ring_ = 0;
};

// Heap copies of argument texts, always ending with a null entry.
class ArgVector {
 public:
  ArgVector();
  ~ArgVector();
  ArgVector(const ArgVector&) = delete;
  ArgVector& operator=(const ArgVector&) = delete;

  StatusCode Append(const std::string& text);
  char* const* Get() const { return entries_.data(); }
  size_t Size() const { return entries_.size() - 1; }

 private:
  std::vector<char*> entries_;
};

namespace Exec {

constexpr uint64_t kDefaultTimeoutSeconds = 120;

// 0 only when the command ran, exited 0 and was not killed; ExternalFailure otherwise.
StatusCode RunCapture(char* const* argv, std::string& stdoutText, std::string& stderrText);
StatusCode Run(char* const* argv);
StatusCode RunAsUser(char* const* argv, int32_t& exitCode, std::string& stdoutText,
                     std::string& stderrText, uint64_t timeoutSeconds, bool& killed, uint32_t uid,
                     uint32_t gid);

// A time-out is not a failure: the result says killed. ShuttingDown when abort is seen set; the
// command then goes on until it ends or the agent exits.
StatusCode Execute(const ExecRequest& request, ExecResult& result,
                   const std::atomic<bool>* abort);

StatusCode Spawn(char* const* argv, int& stdoutFd, int& stderrFd, pid_t& pid, uint32_t uid,
                 uint32_t gid, const std::string& workingDirectory,
                 uint64_t monitorDeadlineSeconds = 0);

// A readable and executable ELF file or "#!" script.
bool IsExecutableFile(const char* path);

StatusCode StartChildMonitor(pid_t pid, uint64_t deadlineSeconds = 0);

// With kill, signals the child's process group and the child first. Never signals the
// agent's own group: pid 0 is refused.
StatusCode WaitChild(pid_t pid, bool kill, int signal, bool& running, int32_t& exitCode);
StatusCode WaitChild(pid_t pid, bool kill, bool& running, int32_t& exitCode);

// Waits up to a second for either descriptor; each length goes in as the room and comes back
// as the bytes read (0 at the end of the stream or when nothing was ready).
StatusCode ReadPipes(int stdoutFd, int stderrFd, uint8_t* stdoutBuffer, size_t& stdoutLength,
                     uint8_t* stderrBuffer, size_t& stderrLength);

StatusCode Collect(pid_t pid, int32_t& exitCode, int stdoutFd, OutputCollector& stdoutCollector,
                   int stderrFd, OutputCollector& stderrCollector, uint64_t timeoutSeconds,
                   bool& killed, const std::atomic<bool>* abort);

// The program as given, then the words of the argument line split with the shell's quoting
// and nothing expanded (StringLib::SplitWords).
StatusCode ExpandCommandLine(const std::string& program, const std::string& arguments,
                             ArgVector& argv);

}  // namespace Exec
