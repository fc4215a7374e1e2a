#include "PlatformProcesses.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "Buffer.h"
#include "DirectoryWalker.h"
#include "File.h"
#include "GenericUtils.h"
#include "HostPaths.h"
#include "NetworkHelper.h"
#include "PlatformTime.h"
#include "ProcFile.h"
#include "ProcText.h"
#include "StringTo.h"
#include "TraceStatus.h"
#include "UserGroupCache.h"

namespace PlatformProcesses {

namespace {

constexpr uint64_t kCommandLineLimit = 5 * 1024 * 1024;
constexpr uint64_t kNanosecondsPerSecond = 1000000000;
constexpr std::string_view kDeletedSuffix = " (deleted)";

std::string ProcessDirectory(int64_t pid) {
  return HostPaths::Get("/proc/" + std::to_string(pid));
}

StatusCode LoadConnections(ProcessQueryContext& context) {
  std::vector<NetworkConnection> connections;
  NetworkHelper::ReadConnections(NetworkHelper::TablesAll, connections);
  for (const NetworkConnection& connection : connections)
    if (connection.hasInode) context.connectionsByInode.emplace(connection.inode, connection);
  context.connectionsLoaded = true;
  return StatusCode::Success;
}

StatusCode SetStartTime(ProcessInfo& info, const ProcFile::StatInfo& stat,
                        ProcessQueryContext& context) {
  info.startClockTicks = stat.starttime;
  const uint64_t ticksPerSecond = static_cast<uint64_t>(context.clockTicksPerSecond);
  const uint64_t sinceBoot = TicksToNanoseconds(stat.starttime, ticksPerSecond);
  uint64_t wallClock = 0;
  if (TimeUtils::BootRelativeToWallClock(wallClock, sinceBoot) == StatusCode::Success) {
    info.startTime = wallClock / kNanosecondsPerSecond;
    return StatusCode::Success;
  }
  const StatusCode status = context.Load(DetailBasic);
  if (status != StatusCode::Success) return status;
  info.startTime = static_cast<uint64_t>(time(nullptr)) -
                   static_cast<uint64_t>(context.systemInfo.uptime) +
                   stat.starttime / ticksPerSecond;
  return StatusCode::Success;
}

StatusCode ReadProgram(const std::string& directory, ProcessInfo& info) {
  const StatusCode status = ReadLinkTarget((directory + "/exe").c_str(), info.executablePath);
  if (status != StatusCode::Success) return status;
  return ReadCommandLine((directory + "/cmdline").c_str(), info.arguments);
}

StatusCode ReadNames(const std::string& directory, ProcessInfo& info) {
  const std::string exe = directory + "/exe";
  StatusCode status = ReadProgram(directory, info);
  if (status != StatusCode::Success) return status;
  status = ReadLinkTarget((directory + "/cwd").c_str(), info.workingDirectory);
  if (status != StatusCode::Success) return status;
  struct stat st;
  info.executableInode = stat(exe.c_str(), &st) == 0 ? st.st_ino : 0;

  std::string target = info.executablePath;
  bool check = true;
  if (target.size() >= kDeletedSuffix.size() &&
      target.compare(target.size() - kDeletedSuffix.size(), kDeletedSuffix.size(),
                     kDeletedSuffix) == 0) {
    target.resize(target.size() - kDeletedSuffix.size());
    check = false;
  }
  // Through the process's own root, so that a contained process's file is found in its tree.
  if (!target.empty()) target = directory + "/root/" + target;
  if (GetNameFromPath(target, info.name, check) == StatusCode::Success) return StatusCode::Success;
  if (info.arguments.empty() ||
      GetNameFromPath(info.arguments.front(), info.name, false) != StatusCode::Success)
    info.name = info.command;
  return StatusCode::Success;
}

// Without a snapshot after one refresh, the names stay unloaded.
void LoadOwnerNames(ProcessQueryContext& context) {
  std::shared_ptr<const UserGroupCache> snapshot = UserGroupCache::Current();
  if (!snapshot) {
    UserGroupCache::Refresh();
    snapshot = UserGroupCache::Current();
  }
  if (!snapshot) return;
  context.ownerNames = std::move(snapshot);
  context.userNamesLoaded = true;
  context.groupNamesLoaded = true;
}

void SetOwnerName(const std::map<uint32_t, std::string>& names,
                  const std::map<uint32_t, std::string>* snapshotNames, uint32_t id,
                  StatusCode (*lookup)(uint32_t, std::string&), std::string& name) {
  auto found = names.find(id);
  if (found != names.end()) {
    name = found->second;
    return;
  }
  if (snapshotNames != nullptr && (found = snapshotNames->find(id)) != snapshotNames->end()) {
    name = found->second;
    return;
  }
  lookup(id, name);
}

}  // namespace

uint64_t TicksToNanoseconds(uint64_t ticks, uint64_t ticksPerSecond) {
  if (ticksPerSecond == 0) return 0;
  return ticks / ticksPerSecond * kNanosecondsPerSecond +
         ticks % ticksPerSecond * kNanosecondsPerSecond / ticksPerSecond;
}

StatusCode ProcessQueryContext::Load(uint32_t request) {
  if ((request & (DetailBasic | DetailStart)) && !ticksLoaded) {
    errno = 0;
    const long ticks = sysconf(_SC_CLK_TCK);
    if (ticks <= 0 || errno != 0) NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
    clockTicksPerSecond = ticks;
    ticksLoaded = true;
  }
  if ((request & DetailBasic) && !systemInfoLoaded) {
    memset(&systemInfo, 0, sizeof systemInfo);
    if (sysinfo(&systemInfo) != 0) NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
    systemInfoLoaded = true;
  }
  if ((request & DetailOwner) && !(userNamesLoaded && groupNamesLoaded)) LoadOwnerNames(*this);
  if ((request & DetailDescriptors) && !connectionsLoaded) LoadConnections(*this);
  return StatusCode::Success;
}

StatusCode GetProcessDetails(ProcessInfo& info, uint32_t request, QueryHandle& handle) {
  if (!handle) handle = std::make_shared<ProcessQueryContext>();
  ProcessQueryContext& context = *handle;
  StatusCode status = context.Load(request);
  if (status != StatusCode::Success) return status;
  const std::string directory = ProcessDirectory(info.pid);

  if (request & (DetailBasic | DetailStart | DetailNames | DetailProgram)) {
    ProcFile::StatInfo stat;
    status = ProcFile::ParseStat((directory + "/stat").c_str(), stat);
    if (status != StatusCode::Success) return status;
    if (request & (DetailBasic | DetailStart)) {
      if (!context.ticksLoaded || ((request & DetailBasic) && !context.systemInfoLoaded))
        NV_RETURN_TRACED(StatusCode::InvalidInput);
      status = SetStartTime(info, stat, context);
      if (status != StatusCode::Success) return status;
      info.parentPid = static_cast<int64_t>(stat.ppid);
      info.processGroupId = static_cast<int64_t>(stat.pgrp);
      info.sessionId = static_cast<int32_t>(stat.session);
      info.state = static_cast<signed char>(stat.state);
    }
    if (request & DetailNames) {
      info.command = stat.comm;
      status = ReadNames(directory, info);
      if (status != StatusCode::Success) NV_RETURN_TRACED(status);
    } else if (request & DetailProgram) {
      info.command = stat.comm;
      status = ReadProgram(directory, info);
      if (status != StatusCode::Success) NV_RETURN_TRACED(status);
    }
  }

  if (request & (DetailBasic | DetailOwner)) {
    ProcFile::StatusInfo processStatus;
    status = ProcFile::ParseStatus((directory + "/status").c_str(), processStatus);
    if (status != StatusCode::Success) return status;
    if (request & DetailBasic) {
      info.state = static_cast<signed char>(processStatus.state);
      info.threadGroupId = processStatus.tgid;
      info.permittedCapabilities = processStatus.permittedCapabilities;
      info.effectiveCapabilities = processStatus.effectiveCapabilities;
    }
    if (request & DetailOwner) {
      info.realUid = processStatus.realUid;
      info.effectiveUid = processStatus.effectiveUid;
      info.realGid = processStatus.realGid;
      info.effectiveGid = processStatus.effectiveGid;
      const UserGroupCache* snapshot = context.ownerNames.get();
      if (context.userNamesLoaded) {
        const auto* users = snapshot != nullptr ? &snapshot->users : nullptr;
        SetOwnerName(context.userNames, users, info.realUid, UserGroupCache::GetUserName,
                     info.realUserName);
        SetOwnerName(context.userNames, users, info.effectiveUid, UserGroupCache::GetUserName,
                     info.effectiveUserName);
      }
      if (context.groupNamesLoaded) {
        const auto* groups = snapshot != nullptr ? &snapshot->groups : nullptr;
        SetOwnerName(context.groupNames, groups, info.realGid, UserGroupCache::GetGroupName,
                     info.realGroupName);
        SetOwnerName(context.groupNames, groups, info.effectiveGid, UserGroupCache::GetGroupName,
                     info.effectiveGroupName);
      }
    }
  }

  if (request & DetailDescriptors) ReadOpenDescriptors(info, &context);
  info.detailsRead |= request;
  return StatusCode::Success;
}

StatusCode EnumerateProcesses(std::vector<ProcessInfo>& list, uint32_t request) {
  QueryHandle context = std::make_shared<ProcessQueryContext>();
  StatusCode status = context->Load(request);
  if (status != StatusCode::Success) return status;
  std::unordered_set<uint32_t> pids;
  status = ListPids(pids);
  if (status != StatusCode::Success) return status;
  for (const uint32_t pid : pids) {
    ProcessInfo info;
    info.pid = pid;
    if (GetProcessDetails(info, request, context) == StatusCode::Success)
      list.push_back(std::move(info));
  }
  return StatusCode::Success;
}

StatusCode ListPids(std::unordered_set<uint32_t>& pids) {
  DIR* proc = opendir(HostPaths::Get("/proc").c_str());
  if (proc == nullptr) NV_RETURN_TRACED(StatusCode::ExternalFailure);
  alignas(dirent) char buffer[PlatformDir::kEntryBufferSize];
  dirent* entry = nullptr;
  while (PlatformDir::ReadEntry(proc, buffer, &entry) == 0 && entry != nullptr) {
    uint32_t pid = 0;
    if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9' &&
        string_to_u32(entry->d_name, strlen(entry->d_name), &pid) == StatusCode::Success)
      pids.insert(pid);
  }
  closedir(proc);
  return StatusCode::Success;
}

StatusCode ReadLinkTarget(const char* link, std::string& target) {
  if (link == nullptr) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  target.clear();
  std::string text(256, '\0');
  for (;;) {
    const ssize_t length = readlink(link, text.data(), text.size());
    if (length < 0) return StatusCode::Success;
    if (static_cast<size_t>(length) < text.size()) {
      text.resize(static_cast<size_t>(length));
      target = std::move(text);
      return StatusCode::Success;
    }
    text.resize(text.size() * 2);
  }
}

StatusCode ReadCommandLine(const char* file, std::vector<std::string>& arguments) {
  if (file == nullptr) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  // Most argument lists fit the stack; the rest, and every failure, take the checked whole read.
  ProcText text;
  Buffer content;
  const char* data = nullptr;
  size_t size = 0;
  if (text.Read(file) && text.Whole() && text.Text().size() < ProcText::kStackSize) {
    data = text.Text().data();
    size = text.Text().size();
  } else {
    const StatusCode status = File::ReadFileRaw(file, content, kCommandLineLimit);
    if (status != StatusCode::Success) return status;
    data = reinterpret_cast<const char*>(content.GetData());
    size = content.GetSize();
  }
  arguments.clear();
  size_t start = 0;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != '\0') continue;
    arguments.emplace_back(data + start, i - start);
    start = i + 1;
  }
  if (start < size || size == 0) arguments.emplace_back(data + start, size - start);
  return StatusCode::Success;
}

StatusCode GetNameFromPath(const std::string& path, std::string& name, bool checkExists) {
  if (path.empty()) return StatusCode::InvalidParameter;
  struct stat st;
  if (checkExists && stat(path.c_str(), &st) != 0) NV_RETURN_TRACED(StatusCode::InvalidFile);
  std::filesystem::path fileName;
  const StatusCode status = GenericUtils::GetFileName(path, fileName);
  if (status != StatusCode::Success) return status;
  name = fileName.string();
  return StatusCode::Success;
}

}  // namespace PlatformProcesses
