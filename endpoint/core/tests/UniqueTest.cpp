#include "Unique.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PlatformTime.h"
#include "support/ScratchDir.h"

namespace {

constexpr char kAlphabet[] = "+/0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// The value of one id character.
int Digit(char c) { return static_cast<int>(std::string(kAlphabet).find(c)); }

// The counter: the last 6 bytes are the last 8 characters.
uint64_t Counter(const std::string& id) {
  uint64_t value = 0;
  for (size_t i = 16; i < 24; ++i) value = (value << 6) | static_cast<uint64_t>(Digit(id[i]));
  return value;
}

uint64_t childClockNs = 0;

int ChildClock(clockid_t, timespec* out) {
  out->tv_sec = static_cast<time_t>(childClockNs / 1000000000ull);
  out->tv_nsec = static_cast<long>(childClockNs % 1000000000ull);
  return 0;
}

// Run before main when this program is started as a new agent process by IdsOfNewProcess: it
// reads the wall clock as given, prints two ids and ends.
[[maybe_unused]] const bool kRanAsChild = [] {
  const char* clockText = getenv("NORVANE_UNIQUE_CHILD_CLOCK");
  if (clockText == nullptr) return false;
  childClockNs = strtoull(clockText, nullptr, 10);
  PlatformTime::SetClockFunction(&ChildClock);
  const char* stampFile = getenv("NORVANE_UNIQUE_CHILD_STAMP");
  if (stampFile != nullptr && stampFile[0] != '\0') Unique::SetStartStampFile(stampFile);
  std::string ids = Unique::NextId();
  ids += Unique::NextId();
  const ssize_t written = write(1, ids.data(), ids.size());
  _exit(written == static_cast<ssize_t>(ids.size()) ? 0 : 1);
}();

// A fork alone would inherit this process's id state, so the child runs this program afresh.
std::vector<std::string> IdsOfNewProcess(const std::string& stampFile, uint64_t wallClockNs) {
  int pipeFds[2];
  EXPECT_EQ(pipe(pipeFds), 0);
  const std::string clockText = std::to_string(wallClockNs);
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipeFds[1], 1);
    close(pipeFds[0]);
    close(pipeFds[1]);
    setenv("NORVANE_UNIQUE_CHILD_CLOCK", clockText.c_str(), 1);
    setenv("NORVANE_UNIQUE_CHILD_STAMP", stampFile.c_str(), 1);
    execl("/proc/self/exe", "/proc/self/exe", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipeFds[1]);
  char buffer[64];
  size_t got = 0;
  ssize_t n;
  while (got < sizeof buffer && (n = read(pipeFds[0], buffer + got, sizeof buffer - got)) > 0)
    got += static_cast<size_t>(n);
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(got, 48u);
  if (got != 48u) return {};
  return {std::string(buffer, 24), std::string(buffer + 24, 24)};
}

TEST(UniqueTest, IdsOfOneProcessSortInCreationOrder) {
  const std::string first = Unique::NextId();
  const std::string second = Unique::NextId();
  for (const std::string& id : {first, second}) {
    ASSERT_EQ(id.size(), 24u);
    for (char c : id) EXPECT_GE(Digit(c), 0) << id;
  }
  EXPECT_LT(first, second);
  EXPECT_EQ(Counter(second), Counter(first) + 1);
  // Only the counter part differs.
  EXPECT_EQ(first.substr(0, 16), second.substr(0, 16));
}

TEST(UniqueTest, FirstIdOfAProcessCarriesCounterOne) {
  const auto ids = IdsOfNewProcess("", 1700000000ull * 1000000000ull);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(Counter(ids[0]), 1u);
  EXPECT_EQ(Counter(ids[1]), 2u);
}

TEST(UniqueTest, CounterCarriesAcrossCharacterBoundaries) {
  // Ids made past a 6-bit boundary still sort after those before it.
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) ids.push_back(Unique::NextId());
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
}

TEST(UniqueTest, ConcurrentCallersGetDistinctIds) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(Unique::NextId());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& list : made) {
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(UniqueTest, LaterSecondSortsAfterWithoutStampFile) {
  const auto early = IdsOfNewProcess("", 1700000000ull * 1000000000ull);
  const auto late = IdsOfNewProcess("", 1700000001ull * 1000000000ull);
  ASSERT_EQ(early.size(), 2u);
  ASSERT_EQ(late.size(), 2u);
  EXPECT_LT(early[1], late[0]);
}

// The document-log replay resumes after the last id sent, so a restarted agent must never make
// ids that sort before those of its previous run.
TEST(UniqueTest, RestartsKeepTheOrderWithAStampFile) {
  ScratchDir dir;
  const std::string stamp = dir / "unique-id-stamp";
  const uint64_t t0 = 1700000000ull * 1000000000ull + 500;
  struct Step {
    const char* what;
    uint64_t wallClockNs;
  };
  const Step steps[] = {
      {"first start", t0},
      {"restart in the same nanosecond", t0},
      {"restart later in the same second", t0 + 1000},
      {"restart after the clock stepped back an hour", t0 - 3600ull * 1000000000ull},
      {"restart after the clock stepped back a second", t0 - 1000000000ull},
      {"restart later", t0 + 7200ull * 1000000000ull},
  };
  std::vector<std::string> previous;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const auto ids = IdsOfNewProcess(stamp, step.wallClockNs);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_LT(ids[0], ids[1]);
    if (!previous.empty()) {
      EXPECT_LT(previous[1], ids[0]);
    }
    previous = ids;
  }
  EXPECT_EQ(access((stamp + ".new").c_str(), F_OK), -1);
}

TEST(UniqueTest, UnreadableStampFileFallsBackToTheClock) {
  ScratchDir dir;
  const std::string stamp = dir.Put("unique-id-stamp", "not a number\n");
  const auto ids = IdsOfNewProcess(stamp, 1700000000ull * 1000000000ull);
  ASSERT_EQ(ids.size(), 2u);
  // The stamp is rewritten, so the next start orders after this one.
  const auto next = IdsOfNewProcess(stamp, 1700000000ull * 1000000000ull);
  ASSERT_EQ(next.size(), 2u);
  EXPECT_LT(ids[1], next[0]);
}

}  // namespace
