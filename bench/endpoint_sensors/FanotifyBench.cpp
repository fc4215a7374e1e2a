// Time added to each exec of a program on a marked file system by the fanotify capture, with a
// sync callback that allows at once. Runs as root in its own mount namespace on a ramfs.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <memory>
#include <string>

#include "EventSources.h"
#include "Fanotify.h"

namespace {

// The ramfs holding "program" (a copy of /bin/true) and "script"; empty when it cannot be made.
const std::string& Workspace() {
  static const std::string dir = []() -> std::string {
    static char path[] = "/tmp/fanotify-bench-XXXXXX";
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mkdtemp(path) == nullptr || mount("fanotify-bench", path, "ramfs", 0, nullptr) != 0) {
      return "";
    }
    atexit([] {
      umount2(path, MNT_DETACH);
      rmdir(path);
    });
    const std::string base = path;
    const std::string copy = "cp /bin/true " + base + "/program && printf '#!/bin/sh\\nexit 0\\n' > " +
                             base + "/script && chmod 755 " + base + "/script";
    if (system(copy.c_str()) != 0) return "";
    return base;
  }();
  return dir;
}

void RunOnce(const std::string& path) {
  const pid_t pid = fork();
  if (pid == 0) {
    close_range(3, ~0U, 0);
    execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

// range(0): 0 ELF program, 1 shell script; range(1): capture off (0), on (1), or on with every
// file known to be allowed (2), so that the reader answers without the sync consumer.
void BM_ExecOnMarkedRamfs(benchmark::State& state) {
  const std::string& dir = Workspace();
  if (geteuid() != 0 || dir.empty()) {
    state.SkipWithError("needs root and a private ramfs");
    return;
  }
  EventSources sources;
  auto fanotify = std::make_shared<Fanotify>(
      [](int, const std::string&, int, bool* allow) -> StatusCode {
        *allow = true;
        return 0;
      },
      [](int, const std::string&, int, bool) {}, nullptr,
      state.range(1) == 2 ? FanotifyKnownCallback([](int, const std::string&) { return true; })
                          : nullptr);
  sources.fanotify = fanotify;
  const bool captureOn = state.range(1) != 0;
  if (captureOn && (fanotify->Start(sources) != 0 || fanotify->MarkMount(dir, false) != 0)) {
    state.SkipWithError("the kernel refuses the capture");
    return;
  }
  const std::string path = dir + (state.range(0) == 0 ? "/program" : "/script");
  for (auto _ : state) RunOnce(path);
  fanotify->Stop(sources);
}
BENCHMARK(BM_ExecOnMarkedRamfs)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->ArgNames({"script", "capture"})
    ->Unit(benchmark::kMicrosecond);

// Notification events the reader and the async consumer get through per second: a child writes
// and closes `kFiles` distinct files (distinct, so the kernel merges none of the events).
void BM_ReaderEventsPerSecond(benchmark::State& state) {
  constexpr int kFiles = 1000;
  const std::string& dir = Workspace();
  if (geteuid() != 0 || dir.empty()) {
    state.SkipWithError("needs root and a private ramfs");
    return;
  }
  static std::atomic<uint64_t> seen{0};
  EventSources sources;
  auto fanotify = std::make_shared<Fanotify>(
      [](int, const std::string&, int, bool* allow) -> StatusCode {
        *allow = true;
        return 0;
      },
      [](int, const std::string&, int, bool closeWrite) {
        if (closeWrite) ++seen;
      });
  sources.fanotify = fanotify;
  if (fanotify->Start(sources) != 0 || fanotify->MarkMount(dir, true) != 0) {
    state.SkipWithError("the kernel refuses the capture");
    return;
  }
  uint64_t total = 0;
  for (auto _ : state) {
    const uint64_t target = seen.load() + kFiles;
    const pid_t writer = fork();
    if (writer == 0) {
      close_range(3, ~0U, 0);
      for (int i = 0; i < kFiles; ++i) {
        const std::string path = dir + "/written-" + std::to_string(i);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || write(fd, "\x7f" "ELF", 4) != 4) _exit(1);
        close(fd);
      }
      _exit(0);
    }
    int status = 0;
    waitpid(writer, &status, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen.load() < target && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    if (seen.load() < target) {
      state.SkipWithError("events were lost");
      break;
    }
    total += kFiles;
  }
  state.SetItemsProcessed(static_cast<int64_t>(total));
  fanotify->Stop(sources);
}
BENCHMARK(BM_ReaderEventsPerSecond)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
