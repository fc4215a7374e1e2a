// The fanotify capture on the running kernel. Each case runs in a forked child with its own mount
// namespace and a fresh tmpfs, the only file system it marks; killing the child at the harness
// timeout closes its fanotify descriptor, so no opener on the host can stay blocked.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <linux/openat2.h>
#include <sys/fanotify.h>
#include <sys/syscall.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EventSources.h"
#include "KernelSupport.h"
#include "Fanotify.h"
#include "FanotifyQa.h"
#include "MountInfo.h"
#include "UserGroupCache.h"

namespace {

using Clock = std::chrono::steady_clock;

const char ElfHead[] = "\x7f" "ELF\x02\x01\x01";

int CountFanotifyDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    char link[300], target[256];
    snprintf(link, sizeof link, "/proc/self/fd/%s", entry->d_name);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)).find("fanotify") != std::string::npos) ++count;
  }
  closedir(dir);
  return count;
}

int CountThreads() {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// Threads of this process whose nice value is `nice` (the 19th field of their stat line).
int CountThreadsAtNice(int nice) {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    FILE* stat = fopen((std::string("/proc/self/task/") + entry->d_name + "/stat").c_str(), "r");
    if (stat == nullptr) continue;
    char line[1024] = {};
    const bool read = fgets(line, sizeof line, stat) != nullptr;
    fclose(stat);
    const char* field = read ? strrchr(line, ')') : nullptr;
    // After the name: state is field 3, nice is field 19.
    for (int i = 2; field != nullptr && i < 19; ++i) field = strchr(field + 1, ' ');
    if (field != nullptr && atoi(field + 1) == nice) ++count;
  }
  closedir(dir);
  return count;
}

int OwnNice() {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  return errno == 0 ? nice : 1000;
}

#define REQUIRE(condition)                                                            \
  do {                                                                                \
    if (!(condition)) return std::string("line ") + std::to_string(__LINE__) + ": " #condition; \
  } while (0)

struct SeenEvent {
  std::string path;
  int pid;
};

struct Recorder {
  std::mutex lock;
  std::vector<SeenEvent> sync, async;
  int syncNice = 1000, asyncNice = 1000;
  int32_t syncUserLookup = StatusCode::NotFound;
  bool syncSkipsLookups = false;
  bool asyncSkipsLookups = true;
  std::vector<SeenEvent> Sync() {
    std::lock_guard<std::mutex> hold(lock);
    return sync;
  }
  std::vector<SeenEvent> Async() {
    std::lock_guard<std::mutex> hold(lock);
    return async;
  }
};

// A failed check returns early: the capture and its watchdog still end at once.
struct StopOnReturn {
  Fanotify& fanotify;
  EventSources& sources;
  ~StopOnReturn() { fanotify.Stop(sources); }
};


class FanotifyKernel : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
  }
};

// refused = the file-system mark is made to fail, so the mount mark must carry the events.
TEST_P(FanotifyKernel, ProgramsRunOrAreDeniedAsTheSyncCallbackSays) {
  const bool filesystemMarkRefused = GetParam();
  ExpectPassedOrSkip(RunInPrivateMounts([&](const std::string& dir) -> std::string {
    Recorder seen;
    EventSources sources;
    sources.mountMonitor.epollWaitTries = 0;  // marks are offered by hand here
    const int threadsBefore = CountThreads();
    auto fanotify = std::make_shared<Fanotify>(
        [&](int, const std::string& path, int pid, bool* allow) -> StatusCode {
          std::lock_guard<std::mutex> hold(seen.lock);
          seen.sync.push_back({path, pid});
          seen.syncNice = OwnNice();
          std::string user;
          seen.syncSkipsLookups = UserGroupCache::skipSystemLookups;
          // root is known to the system; from this thread only a snapshot could name it.
          if (!UserGroupCache::Current()) seen.syncUserLookup = UserGroupCache::GetUserName(0, user);
          *allow = path.find("denied") == std::string::npos;
          // A failing status must allow whatever the callback said.
          return path.find("failing") == std::string::npos ? 0 : StatusCode::UnexpectedFailure;
        },
        [&](int, const std::string& path, int pid, bool closeWrite) {
          std::lock_guard<std::mutex> hold(seen.lock);
          if (closeWrite) seen.async.push_back({path, pid});
          seen.asyncNice = OwnNice();
          seen.asyncSkipsLookups = UserGroupCache::skipSystemLookups;
        });
    fanotify->SetFilesystemMarkRefused(filesystemMarkRefused);
    sources.fanotify = fanotify;
    const StopOnReturn stopOnReturn{*fanotify, sources};
    const std::string skip = StartAndMark(*fanotify, sources, dir);
    if (!skip.empty()) return skip;
    REQUIRE(fanotify->MarkFlags() ==
            static_cast<uint64_t>(filesystemMarkRefused ? FAN_MARK_MOUNT : FAN_MARK_FILESYSTEM));
    REQUIRE(fanotify->MarkMask() ==
            static_cast<uint64_t>((filesystemMarkRefused ? FAN_OPEN_PERM : FAN_OPEN_EXEC_PERM) | FAN_CLOSE_WRITE));

    struct Case {
      const char* name;
      std::string content;
      bool reachesSync;
      int exitCode;  // the program's, or errno of a refused exec
    };
    const std::vector<Case> cases = {
        {"program", TrueProgram(), true, 0},
        {"denied-program", TrueProgram(), true, EPERM},
        {"failing-denied-program", TrueProgram(), true, 0},
        {"signature", "X5O!P%@AP", true, ENOEXEC},
        {"script", "#!/bin/sh\nexit 0\n", false, 0},
        {"short", "\x7f" "E", false, ENOEXEC},
    };
    for (const Case& c : cases) {
      REQUIRE(WriteFile(dir + "/" + c.name, c.content));
    }
    // The agent's own opens are answered by the reader and reach no callback (open events are
    // marked only in the mount-mark case).
    const int own = open((dir + "/program").c_str(), O_RDONLY);
    REQUIRE(own >= 0);
    close(own);

    for (const Case& c : cases) {
      const std::string path = dir + "/" + c.name;
      const size_t before = seen.Sync().size();
      const OpenResult opened = OpenInChild(path);
      if (opened.error != c.exitCode) {
        return std::string(c.name) + ": open gave " + std::to_string(opened.error);
      }
      const std::vector<SeenEvent> sync = seen.Sync();
      const bool reached = sync.size() == before + 1 && sync.back().path == path;
      if (reached != c.reachesSync || sync.size() > before + 1) {
        return std::string(c.name) + ": sync callback saw " + std::to_string(sync.size() - before);
      }
    }
    for (const SeenEvent& event : seen.Sync()) REQUIRE(event.pid != getpid());

    // Files closed after writing reach the async callback; the writes above were our own pid.
    REQUIRE(seen.Async().empty());
    const pid_t writer = fork();
    if (writer == 0) CloseInherited(), _exit(WriteFile(dir + "/written", ElfHead) ? 0 : 1);
    int status = 0;
    waitpid(writer, &status, 0);
    for (int i = 0; i < 200 && seen.Async().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::vector<SeenEvent> async = seen.Async();
    REQUIRE(async.size() == 1 && async[0].path == dir + "/written" && async[0].pid == writer);
    // The reader and the sync consumer run at the highest level, the async consumer at the
    // default one.
    REQUIRE(CountThreadsAtNice(-7) == 2);
    {
      std::lock_guard<std::mutex> hold(seen.lock);
      REQUIRE(seen.syncNice == -7);
      REQUIRE(seen.asyncNice == 0);
      // The sync consumer never waits on the name service; the async one may ask it.
      REQUIRE(seen.syncSkipsLookups);
      REQUIRE(seen.syncUserLookup == StatusCode::NotFound);
      REQUIRE(!seen.asyncSkipsLookups);
    }

    for (const MountInfo& mount : ReadMountTable()) {
      if (mount.mountPoint == dir) fanotify->OnMountChange(sources, mount, Fanotify::MountRemoved);
    }
    {
      ScopedLock hold(sources.markedMountsLock);
      REQUIRE(sources.markedMounts.empty());
    }
    fanotify->Stop(sources);
    fanotify->Reset();
    REQUIRE(fanotify->Descriptor() == -1);
    REQUIRE(CountFanotifyDescriptors() == 0);
    REQUIRE(CountThreads() == threadsBefore);
    return "";
  }));
}

INSTANTIATE_TEST_SUITE_P(Marks, FanotifyKernel, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "MountMarkFallback" : "FilesystemMark";
                         });

// A callback that never returns: the watchdog warns, answers the queued event and moves it to
// the async path, then closes the capture, so no opener waits past its three intervals.
TEST(FanotifyWatchdogKernel, AStalledCallbackNeverBlocksOpenersPastTheWatchdog) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ExpectPassedOrSkip(RunInPrivateMounts([&](const std::string& dir) -> std::string {
    Recorder seen;
    std::atomic<bool> entered{false}, release{false};
    EventSources sources;
    sources.mountMonitor.epollWaitTries = 0;  // marks are offered by hand here
    sources.watchdogIntervalMs = 300;
    sources.watchdogDisabledWaitMs = 50;
    std::atomic<int> reapplied{0};
    sources.reapplyPolicy = [&] { ++reapplied; };
    const int threadsBefore = CountThreads();
    auto fanotify = std::make_shared<Fanotify>(
        [&](int, const std::string& path, int pid, bool*) -> StatusCode {
          {
            std::lock_guard<std::mutex> hold(seen.lock);
            seen.sync.push_back({path, pid});
          }
          entered = true;
          for (int i = 0; i < 1000 && !release; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          return 0;
        },
        [&](int, const std::string& path, int pid, bool) {
          std::lock_guard<std::mutex> hold(seen.lock);
          seen.async.push_back({path, pid});
        });
    sources.fanotify = fanotify;
    const StopOnReturn stopOnReturn{*fanotify, sources};
    const std::string skip = StartAndMark(*fanotify, sources, dir);
    if (!skip.empty()) return skip;
    REQUIRE(WriteFile(dir + "/stuck", TrueProgram()));
    REQUIRE(WriteFile(dir + "/queued", TrueProgram()));

    const auto started = Clock::now();
    const pid_t stuck = StartOpener(dir + "/stuck");
    for (int i = 0; i < 500 && !entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    REQUIRE(entered);
    const auto queuedStarted = Clock::now();
    const pid_t queued = StartOpener(dir + "/queued");
    const OpenResult queuedResult = WaitOpener(queued, queuedStarted);
    const OpenResult stuckResult = WaitOpener(stuck, started);
    release = true;

    REQUIRE(stuckResult.error == 0);
    REQUIRE(queuedResult.error == 0);
    // Three strikes of 300 ms, with room for a loaded machine.
    REQUIRE(stuckResult.took < std::chrono::milliseconds(3000));
    REQUIRE(queuedResult.took < stuckResult.took);
    REQUIRE(fanotify->FlushedCount() == 1);
    REQUIRE(sources.fanotifyDisabled.load());
    for (int i = 0; i < 500 && reapplied == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    REQUIRE(reapplied.load() == 1);
    REQUIRE(seen.Sync().size() == 1);
    const std::vector<SeenEvent> async = seen.Async();
    REQUIRE(async.size() == 1 && async[0].path == dir + "/queued" && async[0].pid == queued);

    fanotify->Stop(sources);
    fanotify->Reset();
    REQUIRE(!fanotify->IsRunning());
    REQUIRE(CountFanotifyDescriptors() == 0);
    REQUIRE(CountThreads() == threadsBefore);
    return "";
  }));
}

// Files the known callback vouches for are allowed by the reader without the sync callback, even
// one the sync callback would deny; the rest reach the sync callback with the path the reader
// read; unscored files reach neither.
TEST(FanotifyKnownKernel, KnownFilesAreAllowedByTheReaderAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ExpectPassedOrSkip(RunInPrivateMounts([&](const std::string& dir) -> std::string {
    Recorder seen;
    std::vector<std::string> asked;
    EventSources sources;
    sources.mountMonitor.epollWaitTries = 0;
    auto fanotify = std::make_shared<Fanotify>(
        [&](int, const std::string& path, int pid, bool* allow) -> StatusCode {
          std::lock_guard<std::mutex> hold(seen.lock);
          seen.sync.push_back({path, pid});
          *allow = path.find("denied") == std::string::npos;
          return 0;
        },
        [](int, const std::string&, int, bool) {}, nullptr,
        [&](int fd, const std::string& path) {
          std::lock_guard<std::mutex> hold(seen.lock);
          asked.push_back(path);
          return fd >= 0 && path.find("known") != std::string::npos;
        });
    sources.fanotify = fanotify;
    const StopOnReturn stopOnReturn{*fanotify, sources};
    const std::string skip = StartAndMark(*fanotify, sources, dir);
    if (!skip.empty()) return skip;

    const struct {
      const char* name;
      std::string content;
      bool asked;
      bool reachesSync;
      int exitCode;
    } cases[] = {
        {"known-program", TrueProgram(), true, false, 0},
        {"known-denied-program", TrueProgram(), true, false, 0},
        {"program", TrueProgram(), true, true, 0},
        {"denied-program", TrueProgram(), true, true, EPERM},
        {"known-script", "#!/bin/sh\nexit 0\n", false, false, 0},
    };
    for (const auto& c : cases) REQUIRE(WriteFile(dir + "/" + c.name, c.content));
    for (const auto& c : cases) {
      const std::string path = dir + "/" + c.name;
      size_t askedBefore = 0;
      {
        std::lock_guard<std::mutex> hold(seen.lock);
        askedBefore = asked.size();
      }
      const size_t syncBefore = seen.Sync().size();
      const OpenResult opened = OpenInChild(path);
      if (opened.error != c.exitCode) {
        return std::string(c.name) + ": open gave " + std::to_string(opened.error);
      }
      std::lock_guard<std::mutex> hold(seen.lock);
      const bool wasAsked = asked.size() == askedBefore + 1 && asked.back() == path;
      const bool reached = seen.sync.size() == syncBefore + 1 && seen.sync.back().path == path;
      if (wasAsked != c.asked || asked.size() > askedBefore + 1) {
        return std::string(c.name) + ": known callback saw " + std::to_string(asked.size() - askedBefore);
      }
      if (reached != c.reachesSync || seen.sync.size() > syncBefore + 1) {
        return std::string(c.name) + ": sync callback saw " + std::to_string(seen.sync.size() - syncBefore);
      }
    }
    return "";
  }));
}

// A capture whose sync callback denies every file and counts its calls.
std::shared_ptr<Fanotify> DenyingCapture(std::atomic<int>& calls) {
  return std::make_shared<Fanotify>(
      [&calls](int, const std::string&, int, bool* allow) -> StatusCode {
        ++calls;
        *allow = false;
        return 0;
      },
      [](int, const std::string&, int, bool) {});
}

// The test-mode hang: the sync consumer answers nothing and the watchdog releases the opener.
TEST(FanotifyWatchdogKernel, TheHangSwitchLeavesTheAnswerToTheWatchdog) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ExpectPassedOrSkip(RunInPrivateMounts([&](const std::string& dir) -> std::string {
    FanotifyQa::SetHangSyncPath([] { return true; });  // this child only
    EventSources sources;
    sources.mountMonitor.epollWaitTries = 0;
    sources.watchdogIntervalMs = 300;
    sources.watchdogDisabledWaitMs = 50;
    sources.reapplyPolicy = [] {};
    const int threadsBefore = CountThreads();
    std::atomic<int> calls{0};
    auto fanotify = DenyingCapture(calls);
    sources.fanotify = fanotify;
    const StopOnReturn stopOnReturn{*fanotify, sources};
    const std::string skip = StartAndMark(*fanotify, sources, dir);
    if (!skip.empty()) return skip;
    REQUIRE(WriteFile(dir + "/program", TrueProgram()));
    REQUIRE(WriteFile(dir + "/waiting", TrueProgram()));
    const Fanotify::QueueCounters& counters = fanotify->SyncCounters();
    const auto started = Clock::now();
    const pid_t hung = StartOpener(dir + "/program");
    for (int i = 0; i < 500 && counters.progressed.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    REQUIRE(counters.progressed.load() == 1);
    // Nobody takes these: the first waits for the watchdog's flush, the second, queued after
    // the flush, until the reset drops it.
    const pid_t flushed = StartOpener(dir + "/waiting");
    for (int i = 0; i < 1000 && fanotify->FlushedCount() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    REQUIRE(fanotify->FlushedCount() == 1);
    const pid_t dropped = StartOpener(dir + "/waiting");
    const OpenResult result = WaitOpener(hung, started);
    REQUIRE(WaitOpener(flushed, started).error == 0);
    REQUIRE(WaitOpener(dropped, started).error == 0);
    REQUIRE(result.error == 0);
    REQUIRE(result.took >= std::chrono::milliseconds(600));
    REQUIRE(result.took < std::chrono::milliseconds(3000));
    REQUIRE(calls.load() == 0);
    REQUIRE(sources.fanotifyDisabled.load());
    REQUIRE(counters.arrived.load() == 3);
    // The openers go on once the descriptor is closed, a little before the reset ends.
    for (int i = 0; i < 500 && counters.progressed.load() != 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    REQUIRE(counters.progressed.load() == 3);
    fanotify->Stop(sources);
    fanotify->Reset();
    REQUIRE(CountFanotifyDescriptors() == 0);
    REQUIRE(CountThreads() == threadsBefore);
    return "";
  }));
}

// The work after an answer: the opener already has its answer, allowed or denied, while the
// sync consumer runs it, once per decided event.
TEST(FanotifyKernelQueue, TheAnsweredCallbackRunsOnceTheOpenerHasItsAnswer) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ExpectPassedOrSkip(RunInPrivateMounts([&](const std::string& dir) -> std::string {
    std::atomic<int> decided{0}, answered{0}, answeredBeforeOpenerEnded{0};
    std::atomic<bool> openerEnded{false};
    EventSources sources;
    sources.mountMonitor.epollWaitTries = 0;  // marks are offered by hand here
    auto fanotify = std::make_shared<Fanotify>(
        [&](int, const std::string& path, int, bool* allow) -> StatusCode {
          ++decided;
          *allow = path.find("denied") == std::string::npos;
          return 0;
        },
        [](int, const std::string&, int, bool) {},
        [&] {
          // Before the answer this would hold the opener for the whole wait.
          for (int i = 0; i < 1500 && !openerEnded; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
          if (!openerEnded) ++answeredBeforeOpenerEnded;
          ++answered;
        });
    sources.fanotify = fanotify;
    const StopOnReturn stopOnReturn{*fanotify, sources};
    const std::string skip = StartAndMark(*fanotify, sources, dir);
    if (!skip.empty()) return skip;
    const struct {
      const char* name;
      int error;
    } cases[] = {{"program", 0}, {"denied-program", EPERM}};
    for (const auto& c : cases) {
      REQUIRE(WriteFile(dir + "/" + c.name, TrueProgram()));
      const int before = answered.load();
      openerEnded = false;
      const OpenResult result = OpenInChild(dir + "/" + c.name);
      openerEnded = true;
      if (result.error != c.error) {
        return std::string(c.name) + ": open gave " + std::to_string(result.error);
      }
      REQUIRE(result.took < std::chrono::milliseconds(2500));
      for (int i = 0; i < 1000 && answered.load() == before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      REQUIRE(answered.load() == before + 1);
    }
    REQUIRE(decided.load() == 2);
    REQUIRE(answeredBeforeOpenerEnded.load() == 0);
    fanotify->Stop(sources);
    return "";
  }));
}

// A full sync queue: the reader allows the file without scoring, even one the callback denies.
TEST(FanotifyKernelQueue, AFullSyncQueueIsAllowedByTheReaderAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ExpectPassedOrSkip(RunInPrivateMounts([&](const std::string& dir) -> std::string {
    std::atomic<int> calls{0};
    EventSources sources;
    sources.mountMonitor.epollWaitTries = 0;  // marks are offered by hand here
    auto fanotify = DenyingCapture(calls);
    sources.fanotify = fanotify;
    const StopOnReturn stopOnReturn{*fanotify, sources};
    const std::string skip = StartAndMark(*fanotify, sources, dir);
    if (!skip.empty()) return skip;
    REQUIRE(WriteFile(dir + "/program", TrueProgram()));
    REQUIRE(OpenInChild(dir + "/program").error == EPERM);
    fanotify->SetSyncQueueMaximum(0);
    REQUIRE(OpenInChild(dir + "/program").error == 0);
    REQUIRE(calls.load() == 1);
    fanotify->Stop(sources);
    return "";
  }));
}

// Stop closes the descriptor but keeps the consumers; the next start reads and answers again.
TEST(FanotifyKernelQueue, ARestartedCaptureDecidesAgain) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ExpectPassedOrSkip(RunInPrivateMounts([&](const std::string& dir) -> std::string {
    std::atomic<int> calls{0};
    EventSources sources;
    sources.mountMonitor.epollWaitTries = 0;  // marks are offered by hand here
    auto fanotify = DenyingCapture(calls);
    sources.fanotify = fanotify;
    const StopOnReturn stopOnReturn{*fanotify, sources};
    REQUIRE(WriteFile(dir + "/program", TrueProgram()));
    for (int round = 1; round <= 2; ++round) {
      const std::string skip = StartAndMark(*fanotify, sources, dir);
      if (!skip.empty()) return skip;
      REQUIRE(fanotify->Start(sources) == 0);
      REQUIRE(OpenInChild(dir + "/program").error == EPERM);
      REQUIRE(calls.load() == round);
      fanotify->Stop(sources);
      REQUIRE(fanotify->Descriptor() == -1);
      REQUIRE(OpenInChild(dir + "/program").error == 0);
    }
    return "";
  }));
}

// A read that fails for want of descriptors or memory is waited out and the capture reads on;
// one that breaks the descriptor closes it, and the next start really starts again.
TEST(FanotifyKernelQueue, AFailedReadIsRetriedOrTheNextStartCapturesAgain) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ExpectPassedOrSkip(RunInPrivateMounts([&](const std::string& dir) -> std::string {
    std::atomic<int> calls{0};
    EventSources sources;
    sources.mountMonitor.epollWaitTries = 0;  // marks are offered by hand here
    auto fanotify = DenyingCapture(calls);
    sources.fanotify = fanotify;
    const StopOnReturn stopOnReturn{*fanotify, sources};
    REQUIRE(WriteFile(dir + "/program", TrueProgram()));
    std::string skip = StartAndMark(*fanotify, sources, dir);
    if (!skip.empty()) return skip;
    for (int error : {EMFILE, ENFILE, ENOMEM}) {
      fanotify->InjectReadFailures(3, error);
      REQUIRE(OpenInChild(dir + "/program").error == EPERM);
    }
    REQUIRE(calls.load() == 3);
    REQUIRE(fanotify->Descriptor() >= 0);

    fanotify->InjectReadFailures(1, EINVAL);
    REQUIRE(OpenInChild(dir + "/program").error == 0);  // the closed descriptor allows it
    REQUIRE(fanotify->Descriptor() == -1);
    skip = StartAndMark(*fanotify, sources, dir);
    if (!skip.empty()) return "no capture after the failed read: " + skip;
    REQUIRE(fanotify->Descriptor() >= 0);
    REQUIRE(OpenInChild(dir + "/program").error == EPERM);
    REQUIRE(calls.load() == 4);
    return "";
  }));
}

// With the restriction asked for, the sync consumer loses open and openat (not openat2) only
// when open events are marked; exec-only marks leave it unrestricted.
TEST(FanotifyKernelQueue, TheSyncConsumerIsDeniedOpenCallsOnlyUnderOpenMarks) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  for (const bool openMarks : {false, true}) {
    SCOPED_TRACE(openMarks ? "open permission marks" : "exec permission marks");
    ExpectPassedOrSkip(RunInPrivateMounts([&](const std::string& dir) -> std::string {
      std::atomic<int> openError{-1}, openatError{-1}, openat2Error{-1};
      const auto attempt = [](long fd) {
        const int error = fd < 0 ? errno : 0;
        if (fd >= 0) close(static_cast<int>(fd));
        return error;
      };
      EventSources sources;
      sources.mountMonitor.epollWaitTries = 0;  // marks are offered by hand here
      sources.seccompRestricted = true;
      auto fanotify = std::make_shared<Fanotify>(
          [&](int, const std::string&, int, bool*) -> StatusCode {
            if (openError.load() != -1) return 0;
            openError = attempt(syscall(SYS_open, "/dev/null", O_RDONLY));
            openatError = attempt(syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY));
            open_how how{};
            how.flags = O_RDONLY;
            openat2Error = attempt(syscall(SYS_openat2, AT_FDCWD, "/dev/null", &how, sizeof how));
            return 0;
          },
          [](int, const std::string&, int, bool) {});
      fanotify->SetFilesystemMarkRefused(openMarks);
      sources.fanotify = fanotify;
      const StopOnReturn stopOnReturn{*fanotify, sources};
      const std::string skip = StartAndMark(*fanotify, sources, dir);
      if (!skip.empty()) return skip;
      REQUIRE(WriteFile(dir + "/program", TrueProgram()));
      REQUIRE(OpenInChild(dir + "/program").error == 0);
      REQUIRE(openError.load() == (openMarks ? EPERM : 0));
      REQUIRE(openatError.load() == (openMarks ? EPERM : 0));
      REQUIRE(openat2Error.load() == 0);

      // Switching the restriction off: under open marks the stop makes a new, unrestricted consumer.
      sources.seccompRestricted = false;
      fanotify->Stop(sources);
      openError = -1;
      if (!StartAndMark(*fanotify, sources, dir).empty()) return "restart failed";
      REQUIRE(OpenInChild(dir + "/program").error == 0);
      REQUIRE(openError.load() == 0);
      fanotify->Stop(sources);
      return "";
    }));
  }
}

// An idle consumer is sampled many times and never struck.
TEST(FanotifyWatchdogKernel, AnIdleConsumerIsNeverStruck) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ExpectPassedOrSkip(RunInPrivateMounts([&](const std::string& dir) -> std::string {
    EventSources sources;
    sources.mountMonitor.epollWaitTries = 0;  // marks are offered by hand here
    sources.watchdogIntervalMs = 10;
    auto fanotify = std::make_shared<Fanotify>(
        [](int, const std::string&, int, bool*) -> StatusCode { return 0; },
        [](int, const std::string&, int, bool) {});
    sources.fanotify = fanotify;
    const StopOnReturn stopOnReturn{*fanotify, sources};
    const std::string skip = StartAndMark(*fanotify, sources, dir);
    if (!skip.empty()) return skip;
    REQUIRE(WriteFile(dir + "/program", TrueProgram()));
    REQUIRE(OpenInChild(dir + "/program").error == 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    REQUIRE(!sources.fanotifyDisabled.load());
    REQUIRE(fanotify->IsRunning());
    REQUIRE(OpenInChild(dir + "/program").error == 0);
    fanotify->Stop(sources);
    return "";
  }));
}

// What a mount monitor's callback saw, from its own thread.
struct MountLog {
  std::mutex lock;
  std::vector<std::pair<std::string, int>> seen;  // mount point, kind
  static void Record(void* self, const MountInfo& entry, int, int kind) {
    auto* log = static_cast<MountLog*>(self);
    std::lock_guard<std::mutex> hold(log->lock);
    log->seen.emplace_back(entry.mountPoint + " " + entry.mountOptions.substr(0, 2), kind);
  }
  // The reports about path since index `from`, waiting up to two seconds for `count` of them.
  std::vector<std::pair<std::string, int>> About(const std::string& path, size_t from, size_t count) {
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    for (;;) {
      std::vector<std::pair<std::string, int>> out;
      {
        std::lock_guard<std::mutex> hold(lock);
        for (size_t i = from; i < seen.size(); ++i)
          if (seen[i].first.rfind(path + " ", 0) == 0) out.push_back(seen[i]);
      }
      if (out.size() >= count || Clock::now() > deadline) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  size_t Size() {
    std::lock_guard<std::mutex> hold(lock);
    return seen.size();
  }
};

// Mount, remount and unmount in the namespace reach the callback as they happen.
TEST(MountMonitorKernel, MountsOfTheNamespaceAreReportedAsTheyComeAndGo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ExpectPassedOrSkip(RunInPrivateMounts([&](const std::string& dir) -> std::string {
    MountMonitor monitor;
    MountLog log;
    REQUIRE(monitor.RegisterCallback("log", &MountLog::Record, &log) == 0);
    REQUIRE(monitor.Start() == 0);
    const int table = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    const int space = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    REQUIRE(monitor.AddWatch(table, space) == 0);
    // Every mount present is reported before AddWatch returns.
    REQUIRE(log.About("/", 0, 1).size() == 1);
    REQUIRE(log.About(dir, 0, 1) == (std::vector<std::pair<std::string, int>>{{dir + " rw", 1}}));
    const std::string inner = dir + "/inner";
    REQUIRE(mkdir(inner.c_str(), 0700) == 0);
    size_t mark = log.Size();
    REQUIRE(mount("monitor-test", inner.c_str(), "tmpfs", 0, "size=64k") == 0);
    REQUIRE(log.About(inner, mark, 1) == (std::vector<std::pair<std::string, int>>{{inner + " rw", 1}}));
    mark = log.Size();
    REQUIRE(mount(nullptr, inner.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=64k") == 0);
    REQUIRE(log.About(inner, mark, 2) ==
            (std::vector<std::pair<std::string, int>>{{inner + " rw", 2}, {inner + " ro", 1}}));
    mark = log.Size();
    REQUIRE(umount(inner.c_str()) == 0);
    REQUIRE(log.About(inner, mark, 1) == (std::vector<std::pair<std::string, int>>{{inner + " ro", 2}}));
    const auto before = Clock::now();
    monitor.Stop();
    REQUIRE(Clock::now() - before < std::chrono::milliseconds(1500));
    REQUIRE(monitor.WatchCount() == 0 && monitor.EpollDescriptor() == -1);
    REQUIRE(fcntl(table, F_GETFD) == -1 && fcntl(space, F_GETFD) == -1);
    return "";
  }));
}

// With the monitor running the capture marks the namespace's mounts itself as they appear.
TEST(MountMonitorKernel, AStartedCaptureMarksMountsThroughTheMonitor) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ExpectPassedOrSkip(RunInPrivateMounts([&](const std::string& dir) -> std::string {
    std::atomic<int> calls{0};
    EventSources sources;
    REQUIRE(sources.mountMonitor.Start() == 0);
    auto fanotify = DenyingCapture(calls);
    sources.fanotify = fanotify;
    const StopOnReturn stopOnReturn{*fanotify, sources};
    sources.filesystemLists.ignoreUnknownFilesystems = true;
    sources.filesystemLists.monitored = {"ramfs"};
    sources.filesystemLists.ignored = FilesystemLists::DefaultMonitored();
    if (fanotify->Start(sources) != 0) return "skip: fanotify_init refused";
    const auto marked = [&] {
      std::vector<std::string> points;
      ScopedLock hold(sources.markedMountsLock);
      for (const MountInfo& m : sources.markedMounts) points.push_back(m.mountPoint);
      return points;
    };
    if (marked().empty()) return "skip: the kernel refuses the fanotify mark";
    REQUIRE(marked() == std::vector<std::string>{dir});
    REQUIRE(sources.mountMonitor.CallbackCount() == 1);
    const std::string second = dir + "/second";
    REQUIRE(mkdir(second.c_str(), 0700) == 0);
    REQUIRE(mount("fanotify-second", second.c_str(), "ramfs", 0, nullptr) == 0);
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (marked().size() < 2 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    REQUIRE(marked() == (std::vector<std::string>{dir, second}));
    REQUIRE(WriteFile(second + "/program", TrueProgram()));
    REQUIRE(OpenInChild(second + "/program").error == EPERM);
    REQUIRE(umount(second.c_str()) == 0);
    while (marked().size() > 1 && Clock::now() < deadline + std::chrono::seconds(2))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    REQUIRE(marked() == std::vector<std::string>{dir});
    REQUIRE(sources.mountMonitor.WatchCount() == 1);
    // A restart watches the table once, not once per start.
    fanotify->Stop(sources);
    REQUIRE(marked().empty());
    REQUIRE(sources.mountMonitor.CallbackCount() == 0);
    REQUIRE(sources.mountMonitor.WatchCount() == 0);
    REQUIRE(fanotify->Start(sources) == 0);
    REQUIRE(sources.mountMonitor.WatchCount() == 1);
    REQUIRE(marked() == std::vector<std::string>{dir});
    fanotify->Stop(sources);
    sources.mountMonitor.Stop();
    return "";
  }));
}

}  // namespace
