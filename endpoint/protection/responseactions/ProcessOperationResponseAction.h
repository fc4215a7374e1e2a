#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "StatusCode.h"

class ProcessCache;

// kill-process, suspend-process and running-processes: carried out and answered at once.
class ProcessOperationResponseAction {
 public:
  struct RunningProcess {
    uint64_t createTime = 0;  // seconds since 1970
    int32_t suspended = 0;
    std::string user;
    std::string entityId;
    int32_t pid = 0;
    std::string command;
  };

  // The process cache whose entity ids the by-entity operations resolve.
  explicit ProcessOperationResponseAction(ProcessCache& cache);
  virtual ~ProcessOperationResponseAction() = default;

  // Runs the command and sends its action response. Always 0.
  StatusCode Handle(const std::string& command, const std::string& comment,
                    const std::string& actionId, const std::string& entityId, int64_t startedAt,
                    uint64_t pid, bool tree, bool skipCriticalProcess, bool valid);

  virtual StatusCode GetRunningProcesses(std::vector<RunningProcess>& list);
  virtual StatusCode KillProcessByEntityId(const std::string& entityId, uint64_t& pid, bool tree,
                                           bool skipCritical, std::string& commandLine,
                                           bool& noAction);
  // expectedStart: seconds since 1970, 0 for no check.
  virtual StatusCode KillProcess(uint64_t pid, bool tree, bool skipCritical,
                                 std::string& commandLine, bool& noAction, uint64_t expectedStart);
  virtual StatusCode SuspendProcess(uint64_t pid, bool tree, bool skipCritical,
                                    std::string& commandLine, bool& noAction,
                                    uint64_t expectedStart);
  virtual StatusCode SuspendProcessByEntityId(const std::string& entityId, uint64_t& pid,
                                              bool tree, bool skipCritical,
                                              std::string& commandLine, bool& noAction);

 private:
  enum class Operation { Kill, Suspend };
  StatusCode ByEntityId(Operation operation, const std::string& entityId, uint64_t& pid,
                        bool tree, bool skipCritical, std::string& commandLine, bool& noAction);

  ProcessCache& cache_;
};

// Process-creation ticks (100 ns since 1601) as seconds since 1970; 0 outside what a start
// time can be.
uint64_t FileTimeToUnixSeconds(uint64_t ticks);
