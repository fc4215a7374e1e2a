#include "Diz.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "Cron.h"
#include "EventSources.h"
#include "Fanotify.h"
#include "Log.h"
#include "PolicyConfig.h"
#include "PolicyDiz.h"
#include "PolicyResponse.h"
#include "ProcessTrust.h"
#include "TraceStatus.h"
#include "TtyIO.h"

namespace Diz {

namespace {

constexpr uint64_t kCronIntervalSeconds = 4;

std::string& OomPath() {
  static std::string path;
  return path;
}

StatusCode ConfigureCallback(const std::shared_ptr<const PolicySection>& section,
                             const ArtifactMap&, Value::Map& response) {
  return Configure(dynamic_cast<const PolicyDiz*>(section.get()), response);
}

StatusCode ReadPidNamespace(uint64_t& inode) {
  const std::string link = "/proc/self/ns/pid";
  NV_LOG(LogDebug, "Parsing path: %s", link.c_str());
  char target[256];
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n < 0) return StatusCode::ExternalFailure;
  return ParseNamespaceInode("pid", std::string(target, static_cast<size_t>(n)), inode);
}

const std::string& BootId() {
  static const std::string id = [] {
    std::ifstream file("/proc/sys/kernel/random/boot_id");
    std::string text;
    if (!std::getline(file, text)) {
      NV_TRACE_CLEANUP(StatusCode::InvalidFile);
      return std::string();
    }
    while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    NV_LOG(LogDebug, "Boot ID is: %s", text.c_str());
    return text;
  }();
  return id;
}

// Refused without CAP_SYS_RESOURCE; the start goes on either way.
void LowerOomScore() {
  const std::string path =
      OomPath().empty() ? "/proc/" + std::to_string(getpid()) + "/oom_score_adj" : OomPath();
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    NV_LOG(LogError, "Failed to open %s : %s", path.c_str(), strerror(errno));
    NV_TRACE_CLEANUP(StatusCode::InvalidFile);
    return;
  }
  const int value = -900;
  const std::string text = std::to_string(value);
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    const int error = errno;
    if (error == EACCES || error == EPERM) {
      NV_LOG(LogWarning,
             "Failed to write to %s : %s (lowering the score needs CAP_SYS_RESOURCE, which this "
             "host or container withholds even from root: the kernel's out-of-memory killer "
             "treats the service like any other process)",
             path.c_str(), strerror(error));
    } else {
      NV_LOG(LogError, "Failed to write to %s : %s", path.c_str(), strerror(error));
    }
    NV_TRACE_CLEANUP(StatusCode::FileWriteFailed);
  } else {
    NV_LOG(LogDebug, "Written %d to %s", value, path.c_str());
  }
  close(fd);
}

StatusCode Fail(StatusCode status) {
  NV_TRACE_CLEANUP(status);
  Shutdown();
  return status;
}

void ConfigureTerminalOutput(EventSources& sources, const PolicyDiz& record) {
  if (!record.sessionData) {
    if (sources.ttyIoEnabled.exchange(false)) FlushStaleTtyIOBuffers(true);
    return;
  }
  bool flush = sources.ttyIoEnabled.load() && !record.ttyIo;
  sources.ttyIoEnabled = record.ttyIo;
  if (record.ttyIo) {
    for (auto [limit, value] : {std::pair{&sources.ttyIoMaxKbPerEvent, record.ttyMaxKbPerEvent},
                                std::pair{&sources.ttyIoMaxKbPerProcess, record.ttyMaxKbPerProcess}}) {
      const uint64_t old = limit->exchange(value);
      if (value < old) flush = true;
    }
    const uint64_t interval = record.ttyMaxIntervalSeconds;
    const uint64_t old = sources.ttyIoMaxIntervalSeconds.load();
    if (interval <= kCronIntervalSeconds) {
      NV_LOG(LogWarning, "Not setting IO interval lower than cron interval.");
    } else if (interval != old) {
      sources.ttyIoMaxIntervalSeconds = interval;
      if (interval < old) {
        FlushStaleTtyIOBuffers(true);
        return;
      }
    }
  }
  if (flush) FlushStaleTtyIOBuffers(true);
}

}  // namespace

StatusCode ParseNamespaceInode(const std::string& name, const std::string& text, uint64_t& inode) {
  if (text.size() <= name.size() + 3) {
    NV_TRACE_CLEANUP(StatusCode::InvalidFormat);
    return StatusCode::InvalidFormat;
  }
  const std::string number = text.substr(name.size() + 2, text.size() - name.size() - 3);
  NV_LOG(LogDebug, "About to parse: %s", number.c_str());
  uint64_t value = 0;
  for (char c : number) {
    if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) {
      value = 0;
      break;
    }
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value == 0) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return StatusCode::UnexpectedFailure;
  }
  inode = value;
  return StatusCode::Success;
}

void SetOomScoreAdjPath(const std::string& path) { OomPath() = path; }

StatusCode Init() {
  EventSources& sources = EventSources::Instance();
  uint64_t inode = 0;
  StatusCode status = ReadPidNamespace(inode);
  if (status != StatusCode::Success) return Fail(status);
  sources.pidNamespaceInode = inode;
  if (!BootId().empty()) sources.bootId = BootId();
  LowerOomScore();
  status = PolicyConfig::RegisterConfigurationCallback("diz", &ConfigureCallback);
  if (status != StatusCode::Success) return Fail(status);
  status = sources.mountMonitor.Start();
  if (status != StatusCode::Success) return Fail(status);
  return StatusCode::Success;
}

void Shutdown() {
  EventSources& sources = EventSources::Instance();
  sources.mountMonitor.Stop();
  std::shared_ptr<Fanotify> fanotify;
  {
    ScopedLock hold(sources.mutex);
    if (sources.fanotify) sources.fanotify->Stop(sources);
    fanotify.swap(sources.fanotify);
  }
  fanotify.reset();
  RemoveProcessTrustJob();
}

StatusCode Configure(const PolicyDiz* record, Value::Map& response) {
  NV_LOG(LogInfo, "Configuring Diz");
  if (record == nullptr) {
    NV_LOG(LogDebug, "Diz configuration is invalid");
    PolicyResponse::SetActionFailure(response, PolicyAction::ConfigureMalware,
                                     "Failed to configure Diz");
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return StatusCode::Success;
  }
  EventSources& sources = EventSources::Instance();
  bool changed = false;
  {
    ScopedLock hold(sources.filesystemListsLock);
    const FilesystemLists& lists = sources.filesystemLists;
    changed = lists.ignoreUnknownFilesystems != record->ignoreUnknownFilesystems ||
              (record->ignoreUnknownFilesystems && lists.monitored != record->monitoredFilesystems) ||
              lists.ignored != record->ignoredFilesystems;
  }
  {
    ScopedLock hold(sources.mutex);
    if (sources.seccompRestricted != record->seccompRestricted) changed = true;
    sources.seccompRestricted = record->seccompRestricted;
  }
  if ((changed || record->onWriteScan != sources.onWriteScan) && record->malwareEnabled) {
    {
      ScopedLock hold(sources.mutex);
      if (sources.fanotify) sources.fanotify->Stop(sources);
      sources.fanotifyDisabled = false;
    }
    {
      ScopedLock hold(sources.filesystemListsLock);
      sources.filesystemLists.ignoreUnknownFilesystems = record->ignoreUnknownFilesystems;
      sources.filesystemLists.monitored = record->monitoredFilesystems;
      sources.filesystemLists.ignored = record->ignoredFilesystems;
    }
    sources.onWriteScan = record->onWriteScan;
    ScopedLock hold(sources.mutex);
    // Until file scoring creates the capture there is nothing to start again.
    if (sources.fanotify && sources.fanotify->Start(sources) != StatusCode::Success) {
      PolicyResponse::SetActionFailure(response, PolicyAction::ConfigureMalware,
                                       "Failed to configure fanotify");
    }
  }
  {
    WriteLocked hold(sources.envVarNamesLock);
    sources.CaptureEnvVarNames = record->captureEnvVars;
  }
  {
    WriteLocked hold(sources.settingsLock);
    sources.hashMd5 = record->md5;
    sources.hashSha1 = record->sha1;
    sources.hashSha256 = record->sha256;
  }
  ConfigureTerminalOutput(sources, *record);
  return StatusCode::Success;
}

}  // namespace Diz
