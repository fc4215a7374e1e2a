#pragma once

#include <sys/sysinfo.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "PlatformNetwork.h"
#include "StatusCode.h"

class UserGroupCache;

// Running processes as /proc describes them. Paths under /proc go through HostPaths.
namespace PlatformProcesses {

enum DetailFlags : uint32_t {
  // The stat file's part of DetailBasic: parent, group, session, state and start, without the
  // status file; the system's uptime is read only when the boot clock cannot place the start.
  DetailStart = 0x0001,
  DetailBasic = 0x0002,
  DetailNames = 0x0004,
  // The executable's path and the arguments alone, without the name, the working directory
  // and the executable's inode that DetailNames checks for.
  DetailProgram = 0x0008,
  DetailOwner = 0x0080,
  DetailDescriptors = 0x0100,
};

struct OpenDescriptor {
  std::string kind;
  std::string description;
  uint32_t fd = 0;

  bool operator<(const OpenDescriptor& other) const { return fd < other.fd; }
};

// One process; the caller sets pid. detailsRead tells which parts a successful read filled.
struct ProcessInfo {
  uint32_t detailsRead = 0;
  int64_t pid = 0;
  int64_t parentPid = 0;
  // Whole seconds since 1970.
  uint64_t startTime = 0;
  // The same start in clock ticks after boot, as procfs gives it.
  uint64_t startClockTicks = 0;
  int64_t processGroupId = 0;
  uint64_t threadGroupId = 0;
  int32_t sessionId = 0;
  uint64_t permittedCapabilities = 0;
  uint64_t effectiveCapabilities = 0;
  int32_t state = 0;
  std::string name;
  std::string command;
  std::string workingDirectory;
  std::vector<std::string> arguments;
  // As the kernel gives it, " (deleted)" included.
  std::string executablePath;
  uint64_t executableInode = 0;
  uint32_t effectiveUid = 0;
  uint32_t realUid = 0;
  uint32_t effectiveGid = 0;
  uint32_t realGid = 0;
  std::string effectiveUserName;
  std::string realUserName;
  std::string effectiveGroupName;
  std::string realGroupName;
  std::set<OpenDescriptor> openDescriptors;
};

// What every process of one query shares, each part read at most once and never refreshed.
struct ProcessQueryContext {
  StatusCode Load(uint32_t request);

  bool ticksLoaded = false;
  bool systemInfoLoaded = false;
  bool userNamesLoaded = false;
  bool groupNamesLoaded = false;
  bool connectionsLoaded = false;
  int64_t clockTicksPerSecond = 0;
  struct sysinfo systemInfo {};
  std::map<uint64_t, NetworkConnection> connectionsByInode;
  std::map<uint32_t, std::string> userNames;
  std::map<uint32_t, std::string> groupNames;
  // Looked in after the two maps: a query of one or two processes would spend more on copying
  // every name than on reading the processes.
  std::shared_ptr<const UserGroupCache> ownerNames;
};

using QueryHandle = std::shared_ptr<ProcessQueryContext>;

// Appends a record for every process whose details could be read; the list is not cleared.
StatusCode EnumerateProcesses(std::vector<ProcessInfo>& list, uint32_t request);
// An empty handle gets a new context that stays in it. On failure the members filled before the
// failing step stay and detailsRead is unchanged.
StatusCode GetProcessDetails(ProcessInfo& info, uint32_t request, QueryHandle& handle);
StatusCode ListPids(std::unordered_set<uint32_t>& pids);

// An unreadable link gives an empty target and Success.
StatusCode ReadLinkTarget(const char* link, std::string& target);
// Splits an argument file at its NUL bytes; an empty file gives one empty argument.
StatusCode ReadCommandLine(const char* file, std::vector<std::string>& arguments);
// The file-name part of path; with checkExists, InvalidFile when stat cannot reach path.
StatusCode GetNameFromPath(const std::string& path, std::string& name, bool checkExists);

// Clock ticks since boot in nanoseconds, without the overflow of multiplying first.
uint64_t TicksToNanoseconds(uint64_t ticks, uint64_t ticksPerSecond);

// The descriptors of /proc/<pid>/fd with their kinds and descriptions. Never fails: an
// unreadable directory keeps the set as it was.
void ReadOpenDescriptors(ProcessInfo& info, ProcessQueryContext* context);
// The socket line of the connection with that inode; empty when the context has none.
std::string DescribeSocket(ProcessQueryContext* context, uint64_t inode);

// Sends signal to the process holding pid, unless it is the agent or the connected management
// agent (any of their threads included). With startTime (seconds since 1970, 0: no check) the
// signal goes only to a process started within 10 seconds of it, and only while that very
// process lives.
StatusCode SignalProcess(int32_t pid, int32_t signal, uint64_t startTime);
bool IsProcessStopped(const ProcessInfo& info);
StatusCode SuspendProcess(int32_t pid, uint64_t startTime);

}  // namespace PlatformProcesses
