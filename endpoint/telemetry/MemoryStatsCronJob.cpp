#include "MemoryStatsCronJob.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "Log.h"
#include "TraceStatus.h"

namespace MemoryStatsCronJob {

namespace {

std::mutex allocatorMutexOfStats;
Allocator allocatorOfStats;
bool allocatorLooked = false;
std::string dumpPrefixOfStats;
uint64_t runsSinceStats = 0;
uint64_t dumpSequence = 0;

Allocator CurrentAllocator() {
  std::lock_guard<std::mutex> hold(allocatorMutexOfStats);
  if (!allocatorLooked) {
    allocatorLooked = true;
    // Looked up rather than linked: builds under the sanitizers run without jemalloc.
    allocatorOfStats.mallctl = reinterpret_cast<decltype(allocatorOfStats.mallctl)>(
        dlsym(RTLD_DEFAULT, "mallctl"));
    allocatorOfStats.statsPrint = reinterpret_cast<decltype(allocatorOfStats.statsPrint)>(
        dlsym(RTLD_DEFAULT, "malloc_stats_print"));
  }
  return allocatorOfStats;
}

bool ReadActive(const Allocator& a, bool& active) {
  size_t length = sizeof active;
  return a.mallctl != nullptr && a.mallctl("prof.active", &active, &length, nullptr, 0) == 0;
}

// The dump file is made owner-only first; the allocator then writes into it.
void Dump(const Allocator& a) {
  std::string prefix;
  {
    std::lock_guard<std::mutex> hold(allocatorMutexOfStats);
    prefix = dumpPrefixOfStats;
  }
  bool dumped = false;
  if (a.mallctl != nullptr && !prefix.empty()) {
    const std::string name = prefix + "." + std::to_string(getpid()) + "." +
                             std::to_string(++dumpSequence) + ".heap";
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      const char* file = name.c_str();
      dumped = a.mallctl("prof.dump", nullptr, nullptr, &file, sizeof file) == 0;
      if (!dumped) unlink(name.c_str());
    }
  }
  if (dumped) {
    NV_LOG(LogInfo, "Saved jemalloc profiling dump to state folder");
  } else {
    NV_LOG(LogError, "Failed to save jemalloc profiling dump");
  }
}

void WriteStatsPiece(void* context, const char* text) {
  AppendPiece(*static_cast<std::string*>(context), text);
}

}  // namespace

void SetAllocator(const Allocator& allocator) {
  std::lock_guard<std::mutex> hold(allocatorMutexOfStats);
  allocatorOfStats = allocator;
  allocatorLooked = true;
}

void ResetAllocator() {
  std::lock_guard<std::mutex> hold(allocatorMutexOfStats);
  allocatorOfStats = Allocator{};
  allocatorLooked = false;
}

void SetDumpPrefix(const std::string& prefix) {
  std::lock_guard<std::mutex> hold(allocatorMutexOfStats);
  dumpPrefixOfStats = prefix;
}

void AppendPiece(std::string& held, const char* piece) {
  constexpr size_t kKept = kStatsBytes - 1;
  if (piece == nullptr || held.size() >= kKept) return;
  held.append(piece, strnlen(piece, kKept - held.size()));
}

void Run(void* toggle) {
  auto* request = static_cast<std::atomic<uint8_t>*>(toggle);
  if (request != nullptr && request->load() != 0) {
    const Allocator a = CurrentAllocator();
    bool active = false;
    if (!ReadActive(a, active)) {
      NV_LOG(LogError, "Failed to check if heap profiling is active");
      NV_TRACE_SET(StatusCode::InvalidState);
    } else {
      if (active) Dump(a);
      bool wanted = !active;
      if (a.mallctl("prof.active", nullptr, nullptr, &wanted, sizeof wanted) != 0) {
        NV_LOG(LogError, "Failed to %s jemalloc heap profiling", wanted ? "enable" : "disable");
        NV_TRACE_SET(StatusCode::ExternalFailure);
      } else {
        NV_LOG(LogInfo, "Successfully %s jemalloc heap profiling", wanted ? "enabled" : "disabled");
      }
    }
    request->exchange(0);
  }
  if (++runsSinceStats > kRunsBetweenStats) PrintStats();
}

std::string CollectStats() {
  const Allocator a = CurrentAllocator();
  std::string held;
  held.reserve(kStatsBytes);
  if (a.statsPrint != nullptr) a.statsPrint(&WriteStatsPiece, &held, "Jgmdablxe");
  return held;
}

int32_t PrintStats() {
  const std::string held = CollectStats();
  NV_LOG(LogInfo, "%s:%u %s", __FILE__, static_cast<unsigned>(__LINE__), held.c_str());
  runsSinceStats = 0;
  return 0;
}

void DumpIfActive() {
  const Allocator a = CurrentAllocator();
  bool active = false;
  if (!ReadActive(a, active)) {
    NV_LOG(LogError, "Failed to check if heap profiling is active");
    return;
  }
  if (active) Dump(a);
}

void ResetForTests() {
  ResetAllocator();
  SetDumpPrefix(std::string());
  runsSinceStats = 0;
}

}  // namespace MemoryStatsCronJob
