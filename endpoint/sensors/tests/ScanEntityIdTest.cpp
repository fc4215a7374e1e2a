#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "AlreadyRunning.h"
#include "EnrichmentCommon.h"
#include "Event.h"
#include "EventSources.h"
#include "EventTime.h"
#include "PerfProcessEnrich.h"
#include "PlexonWatcher.h"
#include "ProcessCache.h"
#include "support/SinkCapture.h"

namespace {

// Field 22 of /proc/<pid>/stat: the start in clock ticks after boot.
uint64_t StartClockTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) rest >> field;
  return std::stoull(field);
}

std::string EnrichedId(const std::shared_ptr<ProcessEvent>& event) {
  ProcessCache cache;
  std::shared_ptr<ProcessCacheEntry> handle;
  EXPECT_EQ(EnrichProcessEvent(cache, event, handle), 0);
  return handle ? handle->GetUniquePid() : std::string();
}

class Child {
 public:
  Child() : pid_(fork()) {
    if (pid_ == 0) {
      pause();
      _exit(0);
    }
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_;
};

// A process that was running before capture and the fork that capture would have seen of it
// are one process to the enrichment: the scan's procfs start and the fork's nanosecond start
// anywhere in the same clock tick give one entity id.
TEST(ScanEntityIds, TheScanOfAProcessAndItsForkNameOneEntity) {
  Child child;
  ASSERT_GT(child.Pid(), 0);
  SinkCapture sink;
  AlreadyRunning::SetLister(nullptr);
  AlreadyRunning::ReportRunningProcesses(nullptr, true);
  std::shared_ptr<ProcessEvent> scanned;
  for (const auto& event : SinkCapture::Events()) {
    auto process = std::dynamic_pointer_cast<ProcessEvent>(event);
    if (process && process->GetPid() == child.Pid()) scanned = process;
  }
  ASSERT_TRUE(scanned) << "the child is listed";
  const std::string scanId = EnrichedId(scanned);
  ASSERT_FALSE(scanId.empty());
  EXPECT_EQ(scanned->GetUniquePid(), scanId);

  const uint64_t tick = EventTime::ClockTickNs();
  const uint64_t start = StartClockTicks(child.Pid()) * tick;
  for (uint64_t offset : {uint64_t{0}, tick / 2, tick - 1}) {
    SinkCapture::Clear();
    plexon_process process{};
    process.pid = static_cast<uint32_t>(child.Pid());
    process.ppid = static_cast<uint32_t>(getpid());
    process.time_boot = start + offset;
    plexon_event forked{};
    forked.events = PLEXON_EVENT_FORK;
    forked.time = start + offset;
    forked.process = &process;
    PlexonWatcher::HandleEvent(forked);
    auto fork = SinkCapture::Only<ProcessEvent>();
    ASSERT_TRUE(fork);
    EXPECT_EQ(EnrichedId(fork), scanId) << "fork " << offset << " ns into the start tick";
  }

  // A start one second later is another process under the same pid.
  SinkCapture::Clear();
  auto later = MakeProcessEvent(true);
  later->SetOpcode(9);
  later->SetPid(child.Pid());
  uint64_t ticks = 0;
  ASSERT_TRUE(EventTime::BootToTicks(start + 1000000000ull, ticks));
  later->SetTimestamp(ticks);
  EXPECT_NE(EnrichedId(later), scanId);
}

}  // namespace
