#include "AlertDetails.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>

#include "Buffer.h"
#include "CountingCache.h"
#include "EventOptions.h"
#include "KDS.h"
#include "KDSUtilities.h"
#include "Log.h"
#include "MemoryScanRuleState.h"
#include "PlatformProcesses.h"
#include "PlatformTime.h"
#include "ProcessCache.h"
#include "RwLock.h"
#include "TraceStatus.h"
#include "Value.h"

namespace {

std::atomic<bool> gShutdown{false};
std::atomic<ProcessCache*> gCache{nullptr};
std::atomic<void (*)(uint32_t)> gSleep{nullptr};
std::atomic<FileObjectInMemoryCache*> gFiles{nullptr};

ProcessCache& Cache() {
  ProcessCache* cache = gCache.load();
  return cache != nullptr ? *cache : ProcessCache::Global();
}

void Sleep(uint32_t us) {
  void (*sleep)(uint32_t) = gSleep.load();
  if (sleep != nullptr) {
    sleep(us);
  } else {
    usleep(us);
  }
}

using MissingProcessCache = CountingCache<uint64_t, uint64_t>;
using SignatureSampleCache = CountingCache<std::string, uint64_t>;

// Made on the first lookup, kept until exit.
MissingProcessCache& MissingPids() {
  static MissingProcessCache* cache = new MissingProcessCache(AlertDetails::kMissingCacheCapacity,
                                                              "AlertDetails.cpp");
  return *cache;
}

struct SampleCache {
  RwLock lock;
  SignatureSampleCache cache{AlertDetails::kSampleCacheCapacity, "AlertDetails.cpp"};
};
SampleCache& Samples() {
  static SampleCache* samples = new SampleCache();
  return *samples;
}

ProcessDetails::StartTime FromTicks(uint64_t ticks) {
  ProcessDetails::StartTime start;
  if (ticks >= static_cast<uint64_t>(KDSUtilities::kTicksAt1970)) {
    const uint64_t since = ticks - static_cast<uint64_t>(KDSUtilities::kTicksAt1970);
    start.seconds = static_cast<int64_t>(since / 10000000);
    start.nanoseconds = (since % 10000000) * 100;
  }
  return start;
}

std::string Join(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line += ' ';
    line += arg;
  }
  return line;
}

// An entry counts once the process is known by its own program.
bool Counts(const ProcessCacheEntry& entry) {
  if (!entry.HasEventAction()) return false;
  const TextList actions = entry.GetEventAction();
  return !actions.empty() && actions.front() != "fork";
}

void ReadLive(uint64_t pid, const std::shared_ptr<ProcessCacheEntry>& entry,
              ProcessDetails& details, PlatformProcesses::ProcessInfo& info) {
  using namespace PlatformProcesses;
  // Only what the section writes: the permission path reads the opener and its parent live.
  uint32_t mask = DetailStart | DetailProgram | DetailOwner;
  bool entryUser = false;
  info.pid = static_cast<int64_t>(pid);
  if (entry) {
    if (entry->HasParentPid() && entry->HasCreationTime()) {
      details.ppid = entry->GetParentPid();
      details.start = FromTicks(entry->GetCreationTime());
    }
    if (entry->HasProcessPath() && entry->HasProcessName() && entry->HasArgs()) {
      details.executable = entry->GetProcessPath().Text();
      details.name = entry->GetProcessName();
      info.executablePath = entry->GetProcessPath().Text();
      info.arguments = entry->GetArgs();
      mask = DetailStart | DetailOwner;
    }
    if (entry->HasRealUserName()) {
      details.userName = entry->GetRealUserName();
      mask &= ~static_cast<uint32_t>(DetailOwner);
      entryUser = true;
    }
  }
  QueryHandle handle;
  if (GetProcessDetails(info, mask, handle) != StatusCode::Success) return;
  if (mask & DetailProgram) {
    details.executable = info.executablePath;
    details.name = std::filesystem::path(info.executablePath).filename().string();
  }
  details.ppid = static_cast<uint32_t>(info.parentPid);
  details.start = ProcessDetails::StartTime{static_cast<int64_t>(info.startTime), 0};
  if (!entryUser && !info.realUserName.empty()) details.userName = info.realUserName;
  details.pgid = static_cast<uint64_t>(info.processGroupId);
  details.args = info.arguments;
  details.commandLine = Join(info.arguments);
}

// False when the wait ends without an entry.
bool WaitForEntry(uint64_t pid, ProcessDetails& details, uint64_t now) {
  ProcessCache& cache = Cache();
  uint32_t attempt = 0;
  for (; attempt < AlertDetails::kWaitAttempts; ++attempt) {
    if (details.entry) {
      NV_LOG(LogDebug, "Using previously cached process object for %llu",
             static_cast<unsigned long long>(pid));
      return true;
    }
    {
      ReadLocked locked(cache.Lock());
      if (cache.LiveEntries().Size() == 0 && cache.RetiredEntries().Size() == 0) break;
      std::shared_ptr<ProcessCacheEntry> entry;
      if (cache.FindByPid(static_cast<uint32_t>(pid), entry, true) == StatusCode::Success &&
          Counts(*entry)) {
        details.entry = std::move(entry);
        NV_LOG(LogDebug, "Found process object for %llu", static_cast<unsigned long long>(pid));
        return true;
      }
    }
    if (ServiceShutdown::IsSet()) continue;
    uint64_t deadline = 0;
    if (MissingPids().Get(pid, deadline) && deadline > now) {
      NV_LOG(LogTrace, "Failed to find process object for %llu",
             static_cast<unsigned long long>(pid));
      return false;
    }
    NV_LOG(LogDebug, "Delaying to wait for corresponding process object for %llu",
           static_cast<unsigned long long>(pid));
    Sleep(AlertDetails::kWaitSleepUs);
  }
  if (attempt > 0) {
    MissingPids().Put(pid, PlatformTime::GetMonotonicMs() + AlertDetails::kMissingPidMs);
    NV_LOG(LogTrace, "Failed to find process object for %llu",
           static_cast<unsigned long long>(pid));
  }
  return false;
}

void FillFromEntry(const ProcessCacheEntry& entry, ProcessDetails& details) {
  if (entry.HasParentPid()) details.ppid = entry.GetParentPid();
  if (entry.HasProcessPath()) details.executable = entry.GetProcessPath().Text();
  if (entry.HasProcessName()) details.name = entry.GetProcessName();
  if (entry.HasCommandLine()) details.commandLine = entry.GetCommandLine();
  if (entry.HasArgs()) details.args = entry.GetArgs();
  const MemoryScanRuleState& state = MemoryScanRuleState::Global();
  DigestSet hashes = details.hashes.value_or(DigestSet{});
  if (state.md5.load() && entry.HasMd5()) hashes.md5 = entry.GetMd5();
  if (state.sha1.load() && entry.HasSha1()) hashes.sha1 = entry.GetSha1();
  if (entry.HasSha256()) hashes.sha256 = entry.GetSha256();
  if (!hashes.md5.empty() || !hashes.sha1.empty() || !hashes.sha256.empty()) {
    details.hashes = hashes;
  }
  if (entry.HasRealUserName()) details.userName = entry.GetRealUserName();
  if (entry.HasCreationTime()) details.start = FromTicks(entry.GetCreationTime());
}

void HashExecutable(const std::string& path, ProcessDetails& details) {
  if (path.empty()) return;
  // One stat both finds the path unreachable, as the cache's own check would, and tells the
  // object whether its snapshot still holds.
  ExpectedVersion now;
  if (ExpectedVersion::FromPath(path, now) != StatusCode::Success) return;
  FileObjectInMemoryCache* files = gFiles.load();
  FileObjectInMemoryCache& cache = files != nullptr ? *files : FileObjectInMemoryCache::Global();
  const std::shared_ptr<FileObject> object = cache.GetOrPlain(path, -1, true);
  if (!object) return;
  const MemoryScanRuleState& state = MemoryScanRuleState::Global();
  const bool md5 = state.md5.load();
  const bool sha1 = state.sha1.load();
  const uint8_t kinds = FileHashOptions::Choose(md5, sha1, true);
  FileInfo info;
  const StatusCode status = object->GetInfoWithHashes(kinds, info, false, nullptr, &now);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return;
  }
  details.executableFile = info;
  DigestSet hashes = details.hashes.value_or(DigestSet{});
  const FileHashes found = info.hashes.value_or(FileHashes{});
  if (md5 && hashes.md5.empty()) hashes.md5 = found.md5;
  if (sha1 && hashes.sha1.empty()) hashes.sha1 = found.sha1;
  if (hashes.sha256.empty()) hashes.sha256 = found.sha256;
  details.hashes = hashes;
}

StatusCode Note(StatusCode status, StatusCode& result) {
  if (status != StatusCode::Success) {
    NV_TRACE_SET(status);
    result = status;
  }
  return status;
}

}  // namespace

namespace ServiceShutdown {
bool IsSet() { return gShutdown.load(std::memory_order_relaxed); }
void Set(bool value) { gShutdown.store(value); }
}  // namespace ServiceShutdown

MemoryScanRuleState& MemoryScanRuleState::Global() {
  static auto* state = new MemoryScanRuleState();
  return *state;
}

namespace AlertDetails {

void SetProcessCache(ProcessCache* cache) { gCache.store(cache); }
ProcessCache& ProcessCacheInUse() { return Cache(); }
void SetSleepFunction(void (*sleep)(uint32_t)) { gSleep.store(sleep); }
void SetFileObjectCache(FileObjectInMemoryCache* cache) { gFiles.store(cache); }

void ResetCaches() {
  MissingPids().Clear();
  SampleCache& samples = Samples();
  WriteLocked locked(samples.lock);
  samples.cache.Clear();
}

void FindProcess(uint64_t pid, ProcessDetails& details, uint32_t flags) {
  const uint64_t now = PlatformTime::GetMonotonicMs();
  MissingPids();
  details.lookupFlags = flags;
  details.pid = pid;
  if (!(flags & FromCache)) return;

  ProcessCache& cache = Cache();
  std::shared_ptr<ProcessCacheEntry> cached;
  {
    ReadLocked locked(cache.Lock());
    cache.FindByPid(static_cast<uint32_t>(pid), cached, true);
  }
  const bool fromProc = (flags & FromProc) != 0;
  PlatformProcesses::ProcessInfo info;
  if (fromProc) ReadLive(pid, cached, details, info);

  std::shared_ptr<ProcessCacheEntry> entry;
  if (fromProc && (flags & WaitForProcess)) {
    if (WaitForEntry(pid, details, now)) entry = details.entry;
  } else if (cached) {
    entry = cached;
  } else {
    NV_LOG(LogTrace, "Failed to find process object for %llu",
           static_cast<unsigned long long>(pid));
  }
  if (entry) {
    details.entry = entry;
    FillFromEntry(*entry, details);
  }
  if (fromProc && (flags & ExecutableFile)) HashExecutable(info.executablePath, details);
}

StatusCode WriteProcess(Value::Map& section, const ProcessDetails& details, bool parent) {
  const MemoryScanRuleState& state = MemoryScanRuleState::Global();
  if (details.executable) section.SetString("executable", *details.executable);
  if (details.name) section.SetString("name", *details.name);
  if (details.pid) section.SetU64("pid", *details.pid);
  if (details.hashes) {
    KDSFile::SetHashes(section, *details.hashes, state.md5.load(), state.sha1.load());
  }
  if (details.pgid) section.SetU64("pgid", *details.pgid);
  if (details.commandLine) section.SetString("command_line", *details.commandLine);
  if (details.args && !section.Contains("args")) {
    section.AddVector("args");
    for (const std::string& arg : *details.args) section.AppendString("args", arg);
    section.SetU64("args_count", details.args->size());
  }
  if (details.start) {
    section.SetString("start",
                      KDSUtilities::FormatTimestamp(details.start->seconds, details.start->nanoseconds));
    timespec now{};
    PlatformTime::GetRealTime(now);
    section.SetS64("uptime", static_cast<int64_t>(now.tv_sec) - details.start->seconds);
  }
  if (details.ppid) {
    if (parent) {
      section.SetU64("ppid", *details.ppid);
    } else {
      Value::Map parentSection;
      section.GetOrAddMap("parent", parentSection);
      parentSection.SetU64("pid", *details.ppid);
    }
  }
  Value::Map ext;
  const StatusCode status = section.GetOrAddMap("Ext", ext);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  if (details.userName) ext.SetString("user", *details.userName);
  if (details.architecture) {
    const char* name = "unknown";
    switch (*details.architecture) {
      case ProcessDetails::X86_64: name = "x86_64"; break;
      case ProcessDetails::Arm64: name = "arm64"; break;
      case ProcessDetails::X86: name = "x86"; break;
      default: break;
    }
    ext.SetString("architecture", name);
  }

  if (parent || !details.entry || !EventOptions::Global().SessionData.Get()) {
    return StatusCode::Success;
  }
  Value::Map document;
  if (details.entry->CopyDocument(document, 1, 0, 0) != StatusCode::Success) {
    return StatusCode::Success;
  }
  Value::Map process;
  if (document.GetMap("process", process) != StatusCode::Success) return StatusCode::Success;
  section.MergeMissing(process);
  std::string start;
  if (process.GetString("start", start) == StatusCode::Success) section.SetString("start", start);
  Value::Map cachedParent;
  Value::Map sectionParent;
  if (process.GetMap("parent", cachedParent) == StatusCode::Success &&
      section.GetMap("parent", sectionParent) == StatusCode::Success) {
    sectionParent.MergeMissing(cachedParent);
  }
  return StatusCode::Success;
}

StatusCode SetMalwareSignature(Value::Map& ruleTarget, Value::Map& signatureTarget,
                               const std::vector<std::shared_ptr<YaraMatch>>& matches,
                               const Buffer* sample) {
  StatusCode result = StatusCode::Success;
  Value::Map section;
  std::set<std::string> names;
  bool first = true;
  for (const std::shared_ptr<YaraMatch>& match : matches) {
    if (!match) continue;
    Value::Map entry;
    Value::Map signature;
    signature.SetString("id", match->ruleId);
    Value::Map hash;
    hash.SetString("sha256", match->ruleFingerprint);
    Note(signature.SetMap("hash", hash), result);
    signature.SetString("name", match->threatName);
    Note(entry.SetMap("signature", signature), result);
    Note(entry.AddVector("matches"), result);
    Value::Vector* strings = nullptr;
    if (Note(entry.GetOrAddVector("matches", strings), result) == StatusCode::Success) {
      for (const std::shared_ptr<YaraStringMatch>& piece : match->matches) {
        if (piece) strings->Push(Value::String::FromBytes(Buffer(piece->matchData)));
      }
    }
    names.insert(match->threatName);
    if (!first) {
      Note(section.AppendMap("secondary", entry), result);
      continue;
    }
    first = false;
    section.SetString("version", match->yaraVersion);
    const std::string& id = match->ruleSetIdentifier;
    const bool diagnostic = id == "filescore-diagnostic" || id == "memoryscan-diagnostic";
    if (id == "filescore-production" || id == "memoryscan-production") {
      section.SetString("identifier", "production-malware-signature-v1-linux");
    } else if (diagnostic) {
      section.SetString("identifier", "diagnostic-malware-signature-v1-linux");
    }
    if (diagnostic && sample != nullptr && sample->GetSize() > 0) {
      const uint64_t now = PlatformTime::GetMonotonicMs();
      SampleCache& samples = Samples();
      uint64_t last = 0;
      bool recent = false;
      {
        ReadLocked locked(samples.lock);
        recent = samples.cache.Get(match->ruleFingerprint, last) &&
                 last + kSampleIntervalMs > now;
      }
      if (!recent) {
        if (sample->GetSize() <= kSampleLimit) {
          Note(section.SetBytes("bytes_compressed", *sample), result);
        } else {
          Note(StatusCode::TooBig, result);
        }
        WriteLocked locked(samples.lock);
        samples.cache.Put(match->ruleFingerprint, now);
      }
    }
    Note(section.SetMap("primary", entry), result);
    Value::Map rule;
    Note(ruleTarget.GetOrAddMap("rule", rule), result);
    rule.SetString("id", match->ruleId);
    rule.SetString("name", match->threatName);
  }
  if (!section.Contains("secondary")) Note(section.AddVector("secondary"), result);
  std::string all;
  for (const std::string& name : names) {
    if (!all.empty()) all += '-';
    all += name;
  }
  section.SetString("all_names", all);
  Note(signatureTarget.SetMap("malware_signature", section), result);
  return result;
}

}  // namespace AlertDetails

namespace FileClassifier {

StatusCode AddProcessSection(Value::Map& section, ProcessDetails& details, uint64_t pid,
                             bool parent, uint32_t flags) {
  AlertDetails::FindProcess(pid, details, flags);
  AlertDetails::WriteProcess(section, details, parent);
  section.SetU64("pid", pid);
  if (details.ppid) section.SetU64("ppid", *details.ppid);
  if (parent || !details.ppid) return StatusCode::Success;
  ProcessDetails parentDetails;
  Value::Map parentSection;
  AddProcessSection(parentSection, parentDetails, *details.ppid, true, flags);
  const bool ordered = details.start && parentDetails.start &&
                       (parentDetails.start->seconds < details.start->seconds ||
                        (parentDetails.start->seconds == details.start->seconds &&
                         parentDetails.start->nanoseconds <= details.start->nanoseconds));
  if (!ordered) {
    parentSection.Clear();
    parentSection.SetU64("pid", *details.ppid);
  }
  section.SetMap("parent", parentSection);
  return StatusCode::Success;
}

}  // namespace FileClassifier
