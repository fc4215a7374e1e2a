#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <vector>

#include "Event.h"
#include "PerfGroupManager.h"
#include "PerfIterator.h"
#include "ProcessPerfWatcher.h"
#include "support/FakeTraceFs.h"
#include "support/PerfRingWriter.h"
#include "support/SinkCapture.h"

namespace {

std::vector<int> gDispatchTags;

// Records the tag byte of the raw data; tag 100 asks for a file event.
std::shared_ptr<Event> TaggingHandler(const RawRecord& record, uint32_t) {
  uint8_t tag = 0;
  if (!record.Field(0, tag)) return nullptr;
  gDispatchTags.push_back(tag);
  return tag == 100 ? std::make_shared<FileEvent>(false) : nullptr;
}

constexpr uint64_t kTaggedId = 77;

struct DispatchFixture {
  FakeTraceFs fs;
  std::unique_ptr<PerfGroupManager> manager;
  std::vector<std::unique_ptr<PerfRingWriter>> writers;

  DispatchFixture() {
    ProbeSet set;
    set.tracepointsOnly = true;
    manager = std::make_unique<PerfGroupManager>(set, fs.System(), PerfApi::Host());
    gDispatchTags.clear();
  }
  // False when the host has fewer CPUs than the test needs.
  bool Rings(size_t count) {
    if (manager->Setup() != StatusCode::Success || manager->RingCount() < count) return false;
    for (size_t cpu = 0; cpu < manager->RingCount(); ++cpu) {
      writers.push_back(std::make_unique<PerfRingWriter>(4096, 8192));
      if (manager->Ring(cpu).Attach(writers.back()->Base(), 4096, 8192) != StatusCode::Success) return false;
    }
    manager->SetHandler(kTaggedId, {TaggingHandler, 8, ReturnKind::Entry});
    return true;
  }
  static std::vector<uint8_t> Tagged(uint32_t pid, uint64_t time, uint32_t cpu, uint8_t tag,
                                     uint64_t id = kTaggedId) {
    std::vector<uint8_t> raw(16, 0);
    raw[8] = tag;
    return PerfRingWriter::Sample(pid, time, id, cpu, raw);
  }
};

constexpr uint32_t kOtherPid = 0x7ffffff0;

TEST(PerfDispatchTest, RecordsOfAllRingsGoOutInTimeOrder) {
  DispatchFixture f;
  if (!f.Rings(2)) GTEST_SKIP() << "needs two processors";
  f.writers[0]->Write(DispatchFixture::Tagged(kOtherPid, 5, 0, 1));
  f.writers[0]->Write(DispatchFixture::Tagged(kOtherPid, 9, 0, 4));
  f.writers[1]->Write(DispatchFixture::Tagged(kOtherPid, 5, 1, 2));
  f.writers[1]->Write(DispatchFixture::Tagged(kOtherPid, 7, 1, 3));
  f.manager->OnRingReadable();
  EXPECT_EQ(gDispatchTags, (std::vector<int>{1, 2, 3, 4}));
  // Both rings were given back up to their heads.
  for (const auto& w : f.writers) EXPECT_EQ(w->Control().data_tail, w->Control().data_head);
}

TEST(PerfDispatchTest, OwnSamplesAndUnknownIdsAreDroppedTaskRecordsKept) {
  DispatchFixture f;
  if (!f.Rings(1)) GTEST_SKIP() << "no processor";
  SinkCapture sink;
  const uint32_t own = static_cast<uint32_t>(getpid());
  const uint32_t childTid = kOtherPid + 1;
  f.writers[0]->Write(DispatchFixture::Tagged(own, 1, 0, 1));
  f.writers[0]->Write(DispatchFixture::Tagged(kOtherPid, 2, 0, 2, kTaggedId + 1));
  f.writers[0]->Write(PerfRingWriter::Record(PERF_RECORD_LOST, 24, 0));
  f.writers[0]->Write(PerfRingWriter::Task(PERF_RECORD_FORK, own, own, childTid, 3, 0));
  auto parked = std::make_shared<ProcessEvent>(false);
  parked->SetOpcode(2);
  ProcessPerfWatcher::ExitTable().Put(static_cast<int32_t>(childTid), parked);
  f.writers[0]->Write(PerfRingWriter::Task(PERF_RECORD_EXIT, own, own, childTid, 4, 0));
  f.writers[0]->Write(DispatchFixture::Tagged(kOtherPid, 5, 0, 3));
  f.manager->OnRingReadable();
  EXPECT_EQ(gDispatchTags, std::vector<int>{3});
  EXPECT_TRUE(ProcessPerfWatcher::HasThread(static_cast<int32_t>(own), static_cast<int32_t>(childTid)));
  const auto events = SinkCapture::Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], parked);
  EXPECT_EQ(events[0]->GetPid(), static_cast<int32_t>(own));
  EXPECT_EQ(events[0]->CaptureSource, 1u);
  ProcessPerfWatcher::ClearOnStop();
}

TEST(PerfDispatchTest, CompletedEventsCarryPidTimeSourceAndEntry) {
  DispatchFixture f;
  if (!f.Rings(1)) GTEST_SKIP() << "no processor";
  SinkCapture sink;
  f.writers[0]->Write(DispatchFixture::Tagged(kOtherPid, 1, 0, 100));
  f.writers[0]->Write(PerfRingWriter::Task(PERF_RECORD_FORK, kOtherPid, 1, kOtherPid, 2, 0));
  f.manager->OnRingReadable();
  const auto events = SinkCapture::Events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events) {
    EXPECT_EQ(event->GetPid(), static_cast<int32_t>(kOtherPid));
    EXPECT_EQ(event->CaptureSource, 1u);
    EXPECT_TRUE(event->HasTimestamp());
    // After 2020 in 100-ns ticks since 1601.
    EXPECT_GT(event->GetTimestamp(), 132223104000000000ull);
    EXPECT_TRUE(event->GetPerformanceEntry() != nullptr);
  }
  EXPECT_EQ(events[0]->GetEventType(), EventType::File);
  auto fork = std::dynamic_pointer_cast<ProcessEvent>(events[1]);
  ASSERT_NE(fork, nullptr);
  EXPECT_EQ(fork->GetOpcode(), 9u);
  EXPECT_EQ(fork->GetParentPid(), 1u);
  ProcessPerfWatcher::ClearOnStop();
}

TEST(PerfDispatchTest, ARecordNamingAnotherCpuDoesNotStallItsRing) {
  DispatchFixture f;
  if (!f.Rings(2)) GTEST_SKIP() << "needs two processors";
  f.writers[1]->Write(DispatchFixture::Tagged(kOtherPid, 1, 0, 1));
  f.writers[1]->Write(DispatchFixture::Tagged(kOtherPid, 2, 0, 2));
  f.manager->OnRingReadable();
  EXPECT_EQ(gDispatchTags, (std::vector<int>{1, 2}));
}

TEST(PerfDispatchTest, ASampleWithARawSizeBeyondItsRecordIsDropped) {
  DispatchFixture f;
  if (!f.Rings(1)) GTEST_SKIP() << "no processor";
  auto record = DispatchFixture::Tagged(kOtherPid, 1, 0, 1);
  PerfRingWriter::Set(record, 40, static_cast<uint32_t>(4000));
  f.writers[0]->Write(record);
  f.writers[0]->Write(DispatchFixture::Tagged(kOtherPid, 2, 0, 2));
  f.manager->OnRingReadable();
  EXPECT_EQ(gDispatchTags, std::vector<int>{2});
}

TEST(PerfDispatchTest, DeadProcessesArePrunedOnlyAfterTheDeadlineAndACompletedEvent) {
  DispatchFixture f;
  if (!f.Rings(1)) GTEST_SKIP() << "no processor";
  SinkCapture sink;
  constexpr int32_t kDead = 0x70000400;
  const int32_t own = static_cast<int32_t>(getpid());
  f.manager->OnRingReadable();
  const uint64_t first = f.manager->PruneDeadline();
  EXPECT_NE(first, 0u);
  ProcessPerfWatcher::AddThread(kDead, kDead);
  ProcessPerfWatcher::AddThread(own, own);
  f.manager->SetPruneDeadline(1);
  // Records that complete nothing never prune.
  f.writers[0]->Write(DispatchFixture::Tagged(kOtherPid, 1, 0, 5));
  f.manager->OnRingReadable();
  EXPECT_TRUE(ProcessPerfWatcher::HasThread(kDead, kDead));
  f.writers[0]->Write(DispatchFixture::Tagged(kOtherPid, 2, 0, 100));
  f.manager->OnRingReadable();
  EXPECT_FALSE(ProcessPerfWatcher::HasThread(kDead, kDead));
  EXPECT_TRUE(ProcessPerfWatcher::HasThread(own, own));
  EXPECT_GE(f.manager->PruneDeadline(), first);
  ProcessPerfWatcher::ClearOnStop();
}

}  // namespace
