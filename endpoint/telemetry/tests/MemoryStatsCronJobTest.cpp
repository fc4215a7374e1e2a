#include "MemoryStatsCronJob.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "support/ScratchDir.h"

namespace {

// The allocator as the job sees it: profiling state, dumps written and the refusals to play.
struct FakeAllocatorOfStats {
  bool active = false;
  bool refuseRead = false;
  bool refuseWrite = false;
  std::vector<std::string> dumps;
  std::string stats;
};
FakeAllocatorOfStats* gFake = nullptr;

int FakeMallctl(const char* name, void* old, size_t* oldLength, void* value, size_t length) {
  if (std::strcmp(name, "prof.active") == 0) {
    if (old != nullptr) {
      if (gFake->refuseRead || *oldLength != sizeof(bool)) return 1;
      *static_cast<bool*>(old) = gFake->active;
    }
    if (value != nullptr) {
      if (gFake->refuseWrite || length != sizeof(bool)) return 1;
      gFake->active = *static_cast<bool*>(value);
    }
    return 0;
  }
  if (std::strcmp(name, "prof.dump") == 0 && value != nullptr && length == sizeof(const char*)) {
    gFake->dumps.emplace_back(*static_cast<const char**>(value));
    return 0;
  }
  return 1;
}

void FakeStatsPrint(void (*write)(void*, const char*), void* context, const char*) {
  // In pieces of 1,000 bytes, as the allocator writes its text.
  for (size_t at = 0; at < gFake->stats.size(); at += 1000) {
    write(context, gFake->stats.substr(at, 1000).c_str());
  }
}

class MemoryStatsCronJobTest : public testing::Test {
 protected:
  void SetUp() override {
    gFake = &fake_;
    MemoryStatsCronJob::ResetForTests();
    MemoryStatsCronJob::SetAllocator({&FakeMallctl, &FakeStatsPrint});
    MemoryStatsCronJob::SetDumpPrefix(scratch_.Path() + "/heap_info");
  }
  void TearDown() override {
    MemoryStatsCronJob::ResetForTests();
    gFake = nullptr;
  }
  FakeAllocatorOfStats fake_;
  ScratchDir scratch_;
  std::atomic<uint8_t> toggle_{0};
};

TEST_F(MemoryStatsCronJobTest, EachSignalFlipsProfilingAndSwitchingOffWritesAnOwnerOnlyDump) {
  LogCapture log({LogInfo, LogError});
  MemoryStatsCronJob::Run(&toggle_);
  EXPECT_FALSE(fake_.active);
  toggle_ = 1;
  MemoryStatsCronJob::Run(&toggle_);
  EXPECT_TRUE(fake_.active);
  EXPECT_EQ(toggle_.load(), 0);
  EXPECT_EQ(log.Count("Successfully enabled jemalloc heap profiling"), 1u);
  EXPECT_TRUE(fake_.dumps.empty());

  toggle_ = 1;
  MemoryStatsCronJob::Run(&toggle_);
  EXPECT_FALSE(fake_.active);
  ASSERT_EQ(fake_.dumps.size(), 1u);
  EXPECT_EQ(log.Count("Saved jemalloc profiling dump to state folder"), 1u);
  EXPECT_EQ(log.Count("Successfully disabled jemalloc heap profiling"), 1u);
  struct stat info {};
  ASSERT_EQ(stat(fake_.dumps[0].c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(fake_.dumps[0].rfind(scratch_.Path() + "/heap_info.", 0), 0u);
}

TEST_F(MemoryStatsCronJobTest, RefusalsAreLoggedAndTheRequestIsConsumedAnyway) {
  struct Case {
    bool refuseRead, refuseWrite;
    const char* line;
  };
  const Case cases[] = {
      {true, false, "Failed to check if heap profiling is active"},
      {false, true, "Failed to enable jemalloc heap profiling"},
  };
  for (const Case& c : cases) {
    LogCapture log({LogError});
    fake_.refuseRead = c.refuseRead;
    fake_.refuseWrite = c.refuseWrite;
    toggle_ = 1;
    MemoryStatsCronJob::Run(&toggle_);
    EXPECT_EQ(toggle_.load(), 0);
    EXPECT_EQ(log.Count(c.line), 1u);
    EXPECT_FALSE(fake_.active);
  }
  // Without jemalloc in the process nothing answers.
  MemoryStatsCronJob::SetAllocator({});
  LogCapture log({LogError});
  toggle_ = 1;
  MemoryStatsCronJob::Run(&toggle_);
  EXPECT_EQ(log.Count("Failed to check if heap profiling is active"), 1u);
}

TEST_F(MemoryStatsCronJobTest, StatisticsAreLoggedOnThe2161stRunCutAt4095Bytes) {
  fake_.stats = std::string(5000, 'x');
  EXPECT_EQ(MemoryStatsCronJob::CollectStats(), std::string(4095, 'x'));
  LogCapture log({LogInfo});
  const std::string start(500, 'x');
  for (int run = 1; run <= 2160; ++run) MemoryStatsCronJob::Run(&toggle_);
  EXPECT_EQ(log.Count(start), 0u);
  MemoryStatsCronJob::Run(&toggle_);
  EXPECT_EQ(log.Count(start), 1u);
  // The count starts again.
  for (int run = 1; run <= 2160; ++run) MemoryStatsCronJob::Run(&toggle_);
  EXPECT_EQ(log.Count(start), 1u);

  std::string held;
  MemoryStatsCronJob::AppendPiece(held, std::string(4094, 'a').c_str());
  MemoryStatsCronJob::AppendPiece(held, "bc");
  MemoryStatsCronJob::AppendPiece(held, "d");
  EXPECT_EQ(held, std::string(4094, 'a') + "b");
}

TEST_F(MemoryStatsCronJobTest, AtShutdownALastDumpIsWrittenOnlyWhileProfilingIsOn) {
  MemoryStatsCronJob::DumpIfActive();
  EXPECT_TRUE(fake_.dumps.empty());
  fake_.active = true;
  MemoryStatsCronJob::DumpIfActive();
  EXPECT_EQ(fake_.dumps.size(), 1u);
  EXPECT_TRUE(fake_.active);
}

}  // namespace
