#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "Pprof.h"

namespace agent::pprof {

namespace {

constexpr int kMaxFrames = 64;
constexpr size_t kMaxSamples = 8192;
const int kStackSignal = SIGRTMIN + 3;

struct Slot {
  std::atomic<int> depth{0};
  std::array<void*, kMaxFrames> frames;
};

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// backtrace loads its unwinder on first use, which must not happen inside a handler.
void WarmUp() {
  static const bool warm = [] {
    void* frames[2];
    backtrace(frames, 2);
    return true;
  }();
  (void)warm;
}

Sample ToSample(void* const* frames, int depth, std::vector<int64_t> values) {
  Sample s;
  // The innermost frames are the handler's own.
  for (int i = 2; i < depth; ++i) s.stack.push_back(reinterpret_cast<uintptr_t>(frames[i]));
  s.values = std::move(values);
  return s;
}

// Thread stacks: each thread answers a signal by writing its stack into the one slot. A
// request carries a token; only the handler that claims the current token writes, so an answer
// that comes after its wait ended is dropped instead of landing in another thread's sample. The
// handler stays installed for good: a late signal meeting the default action would end the
// process.
std::mutex stackMutex;
Slot stackSlot;
std::atomic<int> stackWanted{0};  // the token a handler may claim; its negative once claimed
std::atomic<int> stackAnswered{0};
int stackToken = 0;

void StackHandler(int, siginfo_t* info, void*) {
  int token = info->si_value.sival_int;
  if (token <= 0 || !stackWanted.compare_exchange_strong(token, -token)) return;
  stackSlot.depth.store(backtrace(stackSlot.frames.data(), kMaxFrames));
  stackAnswered.store(token);
}

void InstallStackHandler() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_sigaction = StackHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    return sigaction(kStackSignal, &action, nullptr) == 0;
  }();
  (void)installed;
}

// Asks one thread for its stack; false when it does not answer in time (it ended, or blocks
// the signal).
bool AskForStack(pid_t tid, int token) {
  stackWanted.store(token);
  siginfo_t info {};
  info.si_signo = kStackSignal;
  info.si_code = SI_QUEUE;
  info.si_pid = getpid();
  info.si_uid = getuid();
  info.si_value.sival_int = token;
  if (syscall(SYS_rt_tgsigqueueinfo, getpid(), tid, kStackSignal, &info) != 0) {
    stackWanted.store(0);
    return false;
  }
  for (int i = 0; i < 200 && stackAnswered.load() != token; ++i)
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  int unclaimed = token;
  if (stackWanted.compare_exchange_strong(unclaimed, 0)) return false;
  // Claimed: the handler is writing and ends shortly.
  while (stackAnswered.load() != token) std::this_thread::yield();
  return true;
}

Profile ThreadStacks() {
  WarmUp();
  std::lock_guard lock(stackMutex);
  InstallStackHandler();
  Profile p;
  p.sampleTypes = {{"threads", "count"}};
  p.periodType = "threads";
  p.periodUnit = "count";
  p.period = 1;
  p.timeNanos = NowNanos();
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    if (tid == self) {
      void* frames[kMaxFrames];
      const int depth = backtrace(frames, kMaxFrames);
      p.samples.push_back(ToSample(frames, depth, {1}));
      continue;
    }
    if (++stackToken <= 0) stackToken = 1;
    if (!AskForStack(tid, stackToken)) continue;
    p.samples.push_back(ToSample(stackSlot.frames.data(), stackSlot.depth.load(), {1}));
  }
  return p;
}

// CPU samples land in a fixed array; the handler only claims an index and fills it.
struct CpuState {
  std::mutex mutex;
  bool running = false;
  int64_t started = 0;
  std::atomic<size_t> next{0};
  std::array<Slot, kMaxSamples> samples;
  struct sigaction previous {};
};

CpuState& Cpu() {
  static CpuState* state = new CpuState;
  return *state;
}

void ProfHandler(int) {
  CpuState& state = Cpu();
  const size_t index = state.next.fetch_add(1);
  if (index >= kMaxSamples) return;
  Slot& slot = state.samples[index];
  slot.depth.store(backtrace(slot.frames.data(), kMaxFrames));
}

constexpr int64_t kPeriodNanos = 10'000'000;  // 100 samples a second

}  // namespace

Result<std::string> Lookup(const std::string& name) {
  static const std::map<std::string, std::vector<std::pair<std::string, std::string>>> kEmpty = {
      {"heap", {{"alloc_objects", "count"}, {"alloc_space", "bytes"}, {"inuse_objects", "count"}, {"inuse_space", "bytes"}}},
      {"allocs", {{"alloc_objects", "count"}, {"alloc_space", "bytes"}, {"inuse_objects", "count"}, {"inuse_space", "bytes"}}},
      {"threadcreate", {{"threadcreate", "count"}}},
      {"block", {{"contentions", "count"}, {"delay", "nanoseconds"}}},
      {"mutex", {{"contentions", "count"}, {"delay", "nanoseconds"}}},
  };
  Profile p;
  if (name == "threads") {
    p = ThreadStacks();
  } else if (auto it = kEmpty.find(name); it != kEmpty.end()) {
    p.sampleTypes = it->second;
    p.periodType = it->second.front().first;
    p.periodUnit = it->second.front().second;
    p.period = 1;
    p.timeNanos = NowNanos();
  } else {
    return Error::New("unknown profile " + name);
  }
  return Gzip(Encode(p));
}

Error StartCPUProfile() {
  WarmUp();
  CpuState& state = Cpu();
  std::lock_guard lock(state.mutex);
  if (state.running) return Error::New("cpu profiling already in use");
  state.next.store(0);
  for (auto& slot : state.samples) slot.depth.store(0);
  struct sigaction action {};
  action.sa_handler = ProfHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGPROF, &action, &state.previous) != 0) return Error::New(std::strerror(errno));
  struct itimerval timer {};
  timer.it_interval.tv_usec = kPeriodNanos / 1000;
  timer.it_value = timer.it_interval;
  if (setitimer(ITIMER_PROF, &timer, nullptr) != 0) {
    sigaction(SIGPROF, &state.previous, nullptr);
    return Error::New(std::strerror(errno));
  }
  state.running = true;
  state.started = NowNanos();
  return {};
}

Result<std::string> StopCPUProfile() {
  CpuState& state = Cpu();
  std::lock_guard lock(state.mutex);
  if (!state.running) return Error::New("cpu profiling is not running");
  struct itimerval off {};
  setitimer(ITIMER_PROF, &off, nullptr);
  // A signal already on its way still finds the handler; then the old one comes back.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sigaction(SIGPROF, &state.previous, nullptr);
  state.running = false;
  Profile p;
  p.sampleTypes = {{"samples", "count"}, {"cpu", "nanoseconds"}};
  p.periodType = "cpu";
  p.periodUnit = "nanoseconds";
  p.period = kPeriodNanos;
  p.timeNanos = state.started;
  p.durationNanos = NowNanos() - state.started;
  std::map<std::vector<uintptr_t>, int64_t> counts;
  const size_t taken = std::min(state.next.load(), kMaxSamples);
  for (size_t i = 0; i < taken; ++i) {
    const Slot& slot = state.samples[i];
    Sample s = ToSample(slot.frames.data(), slot.depth.load(), {});
    ++counts[s.stack];
  }
  for (const auto& [stack, count] : counts) p.samples.push_back({stack, {count, count * kPeriodNanos}});
  return Gzip(Encode(p));
}

}  // namespace agent::pprof
