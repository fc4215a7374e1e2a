#include "ProcLimit.h"

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <mutex>
#include <vector>

namespace agent {

namespace {

std::vector<int> ReadAffinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

struct Limits {
  std::mutex mutex;
  std::vector<int> startup = ReadAffinity();
  size_t defaultCount = 0;  // 0: the whole start-up set
};

Limits& State() {
  static Limits limits;
  return limits;
}

// Taken before main, so that the start-up set is the one the process was given.
[[maybe_unused]] const bool kCaptured = (State(), true);

trovex::Error Apply(const std::vector<int>& startup, size_t count) {
  if (count == 0 || count > startup.size()) count = startup.size();
  cpu_set_t set;
  CPU_ZERO(&set);
  for (size_t i = 0; i < count; ++i) CPU_SET(startup[i], &set);
  // The mask is per thread and new threads inherit their creator's, so every running
  // thread of the process gets it.
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    if (sched_setaffinity(tid, sizeof(set), &set) != 0 && errno != ESRCH)
      return trovex::Error::New(std::string("sched_setaffinity: ") + std::strerror(errno));
  }
  if (ec) return trovex::Error::New("/proc/self/task: " + ec.message());
  return {};
}

}  // namespace

trovex::Error SetMaxProcs(size_t count) {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  return Apply(state.startup, count == 0 ? state.defaultCount : count);
}

void SetDefaultMaxProcs(size_t count) {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  state.defaultCount = count;
}

size_t StartupProcs() {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  return state.startup.size();
}

size_t CurrentProcs() { return ReadAffinity().size(); }

}  // namespace agent
