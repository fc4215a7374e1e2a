#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FileObject.h"
#include "FileObjectInMemoryCache.h"
#include "Hash.h"
#include "StatusCode.h"
#include "YaraMatch.h"

class Buffer;
class ProcessCache;
class ProcessCacheEntry;
namespace Value {
class Map;
}

// How hard a lookup looks for a process. FromProc acts only with FromCache; WaitForProcess
// and ExecutableFile only with both.
enum ProcessLookupFlags : uint32_t {
  FromCache = 1,
  FromProc = 2,
  WaitForProcess = 4,
  ExecutableFile = 8,
};

// What the alert writers know of one process. The caller makes it empty (it may set the
// process entry or the architecture first); FindProcess fills it.
struct ProcessDetails {
  struct StartTime {
    int64_t seconds = 0;
    uint64_t nanoseconds = 0;
  };
  enum Architecture : int32_t { X86 = 1, X86_64 = 2, Arm64 = 3 };

  std::optional<uint32_t> lookupFlags;
  std::optional<uint64_t> pid;
  std::optional<uint32_t> ppid;
  std::optional<uint64_t> pgid;
  std::optional<std::string> executable;
  std::optional<std::string> name;
  std::optional<std::string> commandLine;
  std::optional<std::vector<std::string>> args;
  std::optional<DigestSet> hashes;
  std::optional<std::string> userName;
  std::optional<std::string> userDomain;
  std::optional<FileInfo> executableFile;
  std::optional<StartTime> start;
  std::shared_ptr<ProcessCacheEntry> entry;
  std::optional<int32_t> architecture;
};

namespace AlertDetails {

constexpr uint32_t kWaitAttempts = 200;
constexpr uint32_t kWaitSleepUs = 15000;
constexpr uint64_t kMissingPidMs = 10000;
constexpr uint64_t kMissingCacheCapacity = 64;
constexpr uint64_t kSampleCacheCapacity = 1000;
constexpr uint64_t kSampleIntervalMs = 86400000;
constexpr size_t kSampleLimit = 4194304;

// Fills details for pid. With WaitForProcess this may sleep up to 200 x 15 ms while the
// process cache learns of a new process: it must never run on a thread that answers fanotify
// permission events, nor with a lock the enrichment thread needs.
void FindProcess(uint64_t pid, ProcessDetails& details, uint32_t flags);

// Writes the process section; fails only when "Ext" cannot be made.
StatusCode WriteProcess(Value::Map& section, const ProcessDetails& details, bool parent);

// "rule" into ruleTarget, "malware_signature" into signatureTarget. sample may be null.
StatusCode SetMalwareSignature(Value::Map& ruleTarget, Value::Map& signatureTarget,
                               const std::vector<std::shared_ptr<YaraMatch>>& matches,
                               const Buffer* sample);

// Test seams: the cache looked in (nullptr: the process-wide one), the sleep between
// attempts (nullptr: usleep), and the file objects consulted for executables.
void SetProcessCache(ProcessCache* cache);
ProcessCache& ProcessCacheInUse();
void SetSleepFunction(void (*sleep)(uint32_t microseconds));
void SetFileObjectCache(FileObjectInMemoryCache* cache);
// Forgets the missing pids and the sample times.
void ResetCaches();

}  // namespace AlertDetails

// The process-wide byte set when the service begins to shut down.
namespace ServiceShutdown {
bool IsSet();
void Set(bool value);
}  // namespace ServiceShutdown

namespace FileClassifier {
// The process section of pid and, for a process that is not a parent, its "parent" section.
StatusCode AddProcessSection(Value::Map& section, ProcessDetails& details, uint64_t pid,
                             bool parent, uint32_t flags);
}  // namespace FileClassifier
