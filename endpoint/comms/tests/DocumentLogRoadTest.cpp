// The whole road of event documents: intake into the document log, the writer, maintenance,
// the replay into the output's queue, and a send loop that acknowledges through the last-id
// file, across outages, restarts and a killed process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DocumentLogging.h"
#include "DocumentReplay.h"
#include "LastId.h"
#include "PlatformTime.h"
#include "Unique.h"
#include "support/DocumentLogFixture.h"
#include "support/ScratchDir.h"
#include "support/StoreFiles.h"

namespace {

using DocumentLogging::Logger;
using DocumentLogging::ReplayChannel;

// Intake as the output does it: a document counts as accepted once the log's queue took it.
bool Accept(Logger& logger, ReplayChannel& channel, const std::string& id, size_t size = 120) {
  const auto record = RecordOf(EventOf(id, PayloadOf(id.size() + id.back(), size)));
  if (logger.Enqueue(record) != StatusCode::Success) return false;
  channel.NoteLogged(id, false);
  return true;
}

// One run of the agent over a state directory: the document log and the output's side.
struct AgentRun {
  explicit AgentRun(const std::string& state, TestSettings& settings, size_t batch = 200)
      : logger(TestEnvironment(state, settings)) {
    EXPECT_EQ(logger.Start(), StatusCode::Success);
    channel.SetReplayWait(10);
    replay = std::make_unique<TestReplay>(channel, logger);
    sender = std::make_unique<TestSender>(channel, logger, batch);
  }
  ~AgentRun() { Stop(); }
  // In the service's order: the output first, then the document log. Gives what was sent.
  std::vector<std::string> Stop() {
    replay.reset();
    std::vector<std::string> sent;
    if (sender) {
      sender->Stop();
      sent = sender->Received();
      sender.reset();
    }
    logger.Stop();
    return sent;
  }

  Logger logger;
  ReplayChannel channel;
  std::unique_ptr<TestReplay> replay;
  std::unique_ptr<TestSender> sender;
};

std::vector<std::string> Ids(uint64_t first, uint64_t last) {
  std::vector<std::string> ids;
  for (uint64_t n = first; n <= last; ++n) ids.push_back(IdOf(n));
  return ids;
}

class DocumentLogRoadTest : public testing::Test {
 protected:
  ScratchDir state_;
  TestSettings settings_;
};

TEST_F(DocumentLogRoadTest, HundredThousandDocumentsArriveOnceInOrder) {
  AgentRun run(state_.Path(), settings_);
  std::vector<std::string> ids;
  for (int n = 0; n < 100000; ++n) {
    ids.push_back(Unique::NextId());
    ASSERT_TRUE(Accept(run.logger, run.channel, ids.back(), 60));
  }
  ASSERT_TRUE(WaitUntil([&] { return run.sender->Count() >= ids.size(); }, 120000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(run.sender->Received(), ids);
}

TEST_F(DocumentLogRoadTest, AnOutageWithRolloversLosesNothingAndSentStoresArePruned) {
  settings_.smallRollover = true;
  settings_.maxWaitMs = 5;
  AgentRun run(state_.Path(), settings_);
  run.sender->Pause(true);
  // A slow machine rolls over less often per document: go on until the outage spans ten stores.
  uint64_t last = 0;
  while (last < 4000 || run.logger.storage.ClosedStores().size() < 10) {
    ASSERT_LT(last, 100000u) << "the stores never rolled over";
    ASSERT_TRUE(Accept(run.logger, run.channel, IdOf(++last), 300));
    if (last % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  run.sender->Pause(false);
  ASSERT_TRUE(WaitUntil([&] { return run.sender->Count() >= last; }, 60000));
  EXPECT_EQ(run.sender->Received(), Ids(1, last));
  // Everything was acknowledged: at most the store holding the last sent id stays.
  EXPECT_TRUE(WaitUntil([&] { return run.logger.storage.ClosedStores().size() <= 1; }));
}

TEST_F(DocumentLogRoadTest, StopAndStartRepeatAtMostOneBatch) {
  constexpr size_t kBatch = 100;
  std::vector<std::string> received;
  uint64_t next = 1;
  for (int round = 0; round < 3; ++round) {
    AgentRun run(state_.Path(), settings_, kBatch);
    const uint64_t until = next + 3000;
    for (; next < until; ++next) ASSERT_TRUE(Accept(run.logger, run.channel, IdOf(next)));
    ASSERT_TRUE(WaitUntil([&] { return run.sender->Count() >= 1000; }));
    const auto got = run.Stop();
    received.insert(received.end(), got.begin(), got.end());
  }
  {
    AgentRun run(state_.Path(), settings_, kBatch);
    ASSERT_TRUE(Accept(run.logger, run.channel, IdOf(next)));
    ASSERT_TRUE(WaitUntil([&] {
      const auto got = run.sender->Received();
      return !got.empty() && got.back() == IdOf(next);
    }));
    const auto got = run.Stop();
    received.insert(received.end(), got.begin(), got.end());
  }
  const std::set<std::string> unique(received.begin(), received.end());
  EXPECT_EQ(unique.size(), next);
  EXPECT_LE(received.size() - unique.size(), 3 * kBatch);
  EXPECT_TRUE(std::is_sorted(unique.begin(), unique.end()));
}

uint64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// A process killed during an outage keeps every document it accepted more than a second
// before the kill; the next run sends them all.
TEST_F(DocumentLogRoadTest, NothingAcceptedASecondBeforeAKillIsLost) {
  constexpr uint64_t kMax = 200000;
  struct Shared {
    std::atomic<uint64_t> accepted;
    uint64_t acceptedAt[kMax];
  };
  for (uint64_t killAfterMs : {1500, 2600}) {
    SCOPED_TRACE(killAfterMs);
    ScratchDir state;
    void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    auto* shared = new (memory) Shared{};
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      TestSettings settings;
      settings.maxWaitMs = 600000;  // the writer alone keeps the disk current
      Logger logger(TestEnvironment(state.Path(), settings));
      if (logger.Start() != StatusCode::Success) _exit(2);
      ReplayChannel channel;
      for (uint64_t n = 1; n < kMax; ++n) {
        if (!Accept(logger, channel, IdOf(n), 200)) _exit(3);
        shared->acceptedAt[n] = NowMs();
        shared->accepted.store(n);
        usleep(2000);  // slow enough that no compressed block fills on its own
      }
      _exit(4);
    }
    ASSERT_TRUE(WaitUntil([&] { return shared->accepted.load() > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs));
    kill(child, SIGKILL);
    const uint64_t killedAt = NowMs();
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << WEXITSTATUS(status);
    const uint64_t accepted = shared->accepted.load();
    uint64_t mustHave = 0;
    while (mustHave + 1 <= accepted && shared->acceptedAt[mustHave + 1] + 1000 <= killedAt) ++mustHave;
    ASSERT_GT(mustHave, 0u);

    TestSettings settings;
    AgentRun run(state.Path(), settings);
    ASSERT_TRUE(Accept(run.logger, run.channel, IdOf(kMax)));
    ASSERT_TRUE(WaitUntil([&] {
      const auto got = run.sender->Received();
      return !got.empty() && got.back() == IdOf(kMax);
    }, 30000));
    const auto got = run.sender->Received();
    ASSERT_GE(got.size(), mustHave + 1);
    const std::vector<std::string> head(got.begin(), got.begin() + static_cast<long>(mustHave));
    EXPECT_EQ(head, Ids(1, mustHave));
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
    munmap(memory, sizeof(Shared));
  }
}

constexpr const char* kChildRun = "NORVANE_DOCUMENT_LOG_CHILD_RUN";

int ClockADayAhead(clockid_t clock, timespec* out) {
  const int result = clock_gettime(clock, out);
  if (clock == CLOCK_REALTIME) out->tv_sec += 86400;
  return result;
}

// One run of the agent in a process of its own, so that its ids start afresh from the clock and
// the stamp file: accepts 200 documents, writes their ids to a file and waits for the send.
TEST_F(DocumentLogRoadTest, ClockSetBackChild) {
  const char* run = getenv(kChildRun);
  if (!run) GTEST_SKIP() << "one run of ClockSetBackBetweenRunsLosesNothing, started by it";
  const std::string text = run;
  const std::string state = text.substr(2);
  if (text[0] == 'A') PlatformTime::SetClockFunction(&ClockADayAhead);
  Unique::SetStartStampFile(state + "/unique-id-stamp");
  std::vector<std::string> ids;
  {
    AgentRun agent(state, settings_);
    for (int n = 0; n < 200; ++n) {
      ids.push_back(Unique::NextId());
      ASSERT_TRUE(Accept(agent.logger, agent.channel, ids.back()));
    }
    ASSERT_TRUE(WaitUntil([&] {
      const auto got = agent.sender->Received();
      return !got.empty() && got.back() == ids.back();
    }));
    const auto got = agent.Stop();
    EXPECT_EQ(got, ids);
  }
  std::string lines;
  for (const std::string& id : ids) lines += id + "\n";
  WriteFileBytes(state + "/ids-" + text[0], lines);
}

// The second run's clock is a day behind the first's: its documents still sort after those of
// the first run, so the replay sends them and pruning keeps them until then.
TEST_F(DocumentLogRoadTest, ClockSetBackBetweenRunsLosesNothing) {
  for (const char* mode : {"A", "B"}) {
    SCOPED_TRACE(mode);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const std::string run = std::string(mode) + ":" + state_.Path();
      setenv(kChildRun, run.c_str(), 1);
      execl("/proc/self/exe", "child", "--gtest_filter=DocumentLogRoadTest.ClockSetBackChild",
            nullptr);
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  const std::string first = ReadWhole(state_ / "ids-A");
  const std::string second = ReadWhole(state_ / "ids-B");
  ASSERT_EQ(first.size(), 200u * 25);
  ASSERT_EQ(second.size(), 200u * 25);
  EXPECT_LT(first.substr(first.size() - 25), second.substr(0, 25));
}

}  // namespace
