#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Exec.h"
#include "Mutex.h"
#include "StatusCode.h"
#include "Thread.h"

// One command run as a child with both outputs captured (50 MiB each, the rest read and
// dropped) and a time-out, watched by its own thread. The caller polls GetState until Idle.
class MonitoredProcess {
 public:
  enum State : int32_t { Idle = 1, Running = 2, Stopping = 3, Starting = 5 };

  static StatusCode Create(std::shared_ptr<MonitoredProcess>& process);
  ~MonitoredProcess();
  MonitoredProcess(const MonitoredProcess&) = delete;
  MonitoredProcess& operator=(const MonitoredProcess&) = delete;

  // The arguments are split with the shell's quoting and never expanded. InvalidParameter for
  // an empty program or an unsplittable text, InvalidState while a child runs, StartFailed.
  StatusCode Start(const std::string& program, const std::string& arguments,
                   int64_t timeoutSeconds, const std::string& workingDirectory);
  State GetState();
  // InvalidState until the child is finished; a child ended by a signal gives 1.
  StatusCode GetExitCode(int32_t& code);
  std::string StdoutText();
  std::string StderrText();

 private:
  MonitoredProcess();
  static intptr_t Run(void* self);
  void ReadOnce(int outFd, int errFd, bool& gotBytes, bool& failed);
  void WaitWhileChanging();

  Mutex stateLock_;
  Mutex outputLock_;
  State state_ = Idle;
  pid_t pid_ = -1;
  int32_t exitCode_ = -1;
  int stdoutFd_ = -1;
  OutputCollector stdout_{false};
  int stderrFd_ = -1;
  OutputCollector stderr_{false};
  Thread watcher_{"MonitoredProcessThread"};
  int64_t timeoutSeconds_ = 0;
};
