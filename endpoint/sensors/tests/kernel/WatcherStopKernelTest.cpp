// A stop of a Plexon queue's watcher while the host keeps its ring full.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "BpfWatcher.h"
#include "EventLoop.h"
#include "EventSources.h"
#include "KernelSupport.h"
#include "PlexonWatcher.h"
#include "Watcher.h"

namespace {

std::atomic<uint64_t> gSunk{0};

// Slower than the host's events come: the drain never finds the ring empty.
void SlowSink(const std::shared_ptr<Event>&) {
  ++gSunk;
  usleep(300);
}

TEST(WatcherStopKernel, AStopEndsADrainThatNeverRunsDry) {
  const std::string why = KernelSkipReason();
  if (!why.empty()) GTEST_SKIP() << why;
  const uint32_t flags = CaptureFlags::kFile | CaptureFlags::kProcess;
  const struct {
    const char* name;
    bool (*opens)(uint32_t);
    std::function<std::shared_ptr<Watcher>()> make;
  } rows[] = {
      {"plexon", &Watcher::CanOpenPlexonQueue, [] { return std::make_shared<PlexonWatcher>(); }},
      {"ebpf", &Watcher::CanOpenBypassQueue, [] { return std::make_shared<BpfWatcher>(); }},
  };
  const EventSinkFunction previous = EventSources::Instance().sink;
  EventSources::Instance().sink = &SlowSink;
  const std::string path = "/tmp/norvane-watcher-stop-" + std::to_string(getpid());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.opens(flags)) {
      ADD_FAILURE() << "no queue of this kind opens here";
      continue;
    }
    gSunk = 0;
    EventLoop loop;
    const std::shared_ptr<Watcher> watcher = row.make();
    ASSERT_NE(watcher->Start(flags, 0, loop), 0u);
    std::thread runner([&] { loop.Run(); });
    // Files made and removed until the stop has returned; bounded for a stop that never does.
    std::atomic<bool> stopped{false};
    std::thread workload([&] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
      while (!stopped && std::chrono::steady_clock::now() < end) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
        unlink(path.c_str());
        // Process events too: the bypass queue carries no file events.
        pid_t child = -1;
        char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
        if (posix_spawn(&child, "/bin/true", nullptr, nullptr, argv, environ) == 0)
          waitpid(child, nullptr, 0);
      }
    });
    const bool busy = WaitUntil([] { return gSunk.load() > 1000; }, 30);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(watcher->Stop(loop), StatusCode::Success);
    const auto took = std::chrono::steady_clock::now() - before;
    stopped = true;
    workload.join();
    {
      ScopedLock hold(loop.LoopMutex());
      loop.SendBreak();
    }
    runner.join();
    ASSERT_TRUE(busy) << "the drain took only " << gSunk.load() << " events";
    // Without the stop's word the drain went on until the workload ended.
    EXPECT_LT(took, std::chrono::seconds(10));
  }
  unlink(path.c_str());
  EventSources::Instance().sink = previous;
}

}  // namespace
