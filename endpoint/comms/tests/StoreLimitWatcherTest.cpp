#include "StoreLimitWatcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "DocumentLogging.h"
#include "support/DocumentLogFixture.h"
#include "support/LogCapture.h"
#include "support/ScratchDir.h"

namespace {

void Sparse(const std::string& path, uint64_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  close(fd);
}

TEST(StoreLimitWatcherTest, TheLimitCountsTheFilesDirectlyInTheDirectory) {
  struct Case {
    const char* name;
    uint64_t first;
    uint64_t second;
    uint64_t nested;
    bool over;
  };
  const Case cases[] = {
      {"one byte below", 1048575000, 999, 0, false},
      {"exactly the limit", 1048575000, 1000, 0, true},
      {"nested files do not count", 1048575000, 0, 4096, false},
      {"missing directory", 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir state;
    TestSettings settings;
    DocumentLogging::Logger logger(TestEnvironment(state.Path(), settings));
    const std::string documents = state / "documents";
    if (c.first != 0) {
      ASSERT_EQ(mkdir(documents.c_str(), 0700), 0);
      Sparse(documents + "/a.log", c.first);
      if (c.second != 0) Sparse(documents + "/b.log", c.second);
      if (c.nested != 0) {
        ASSERT_EQ(mkdir((documents + "/sub").c_str(), 0700), 0);
        Sparse(documents + "/sub/c.log", c.nested);
      }
    }
    LogCapture log;
    EXPECT_EQ(logger.IsOverDirectoryLimit(), c.over);
    EXPECT_EQ(log.Count("Too much data is cached in the document store directory"),
              c.over ? 1u : 0u);
  }
}

// The watcher asks for the policy again on every difference between measurement and flag; the
// re-applied policy is what moves the flag.
TEST(StoreLimitWatcherTest, EveryTransitionReappliesThePolicyOnce) {
  std::atomic<bool> over{false};
  std::atomic<bool> flag{false};
  std::atomic<bool> reapplyMovesFlag{true};
  std::atomic<int> reapplied{0};
  DocumentLogging::StoreLimitWatcher watcher([&] { return over.load(); }, flag, [&] {
    ++reapplied;
    if (reapplyMovesFlag.load()) flag.store(over.load());
  });
  watcher.waitMs = 5;
  LogCapture log;
  std::thread thread([&] { watcher.Run(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(reapplied.load(), 0);
  over = true;
  ASSERT_TRUE(WaitUntil([&] { return flag.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(reapplied.load(), 1);
  EXPECT_EQ(log.Count("Document store transitioned to over storage limit from not over storage limit"), 1u);
  over = false;
  ASSERT_TRUE(WaitUntil([&] { return !flag.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(reapplied.load(), 2);
  EXPECT_EQ(log.Count("Document store transitioned to not over storage limit from over storage limit"), 1u);
  // A policy that cannot be applied leaves the flag behind: the transition is logged again.
  reapplyMovesFlag = false;
  over = true;
  ASSERT_TRUE(WaitUntil([&] { return reapplied.load() >= 5; }));
  watcher.event.SignalStop();
  thread.join();
  EXPECT_GE(log.Count("Document store transitioned to over storage limit from not over"), 4u);
}

}  // namespace
