#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Event.h"

namespace {

// Readers, a writer and a merger on one event; run under the thread sanitizer as well.
TEST(EventConcurrency, ReadersWriterAndDocumentCacheAgree) {
  auto event = std::make_shared<ProcessEvent>(false);
  std::vector<UserGroupNested> groups(1);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0};

  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (event->HasPid()) {
          EXPECT_GE(event->GetPid(), 1);
        }
        (void)event->GetCommandLine();
        (void)event->IsDocumentDirty();
        (void)event->GetSupplementalGroups();
        reads.fetch_add(1);
        // The field lock lets readers in while one reads: spinning readers on few cores would
        // keep the writer out.
        std::this_thread::yield();
      }
    });
  }
  // A fresh target per merge: merged lists append, and one target kept over a starved writer's
  // run grew without bound.
  std::thread merger([&] {
    while (!stop.load()) {
      ProcessEvent target(false);
      ProcessEvent::MergeFields(&target, event.get());
      std::this_thread::yield();
    }
  });
  for (int32_t pid = 1; pid <= 2000; ++pid) {
    event->SetPid(pid);
    event->SetCommandLine("cmd " + std::to_string(pid));
    groups[0].SetId(static_cast<uint32_t>(pid));
    event->SetSupplementalGroups(groups);
    event->AddEventAction("exec");
  }
  stop.store(true);
  for (std::thread& reader : readers) reader.join();
  merger.join();
  EXPECT_EQ(event->GetPid(), 2000);
  EXPECT_EQ(event->GetEventAction().size(), 2000u);
  EXPECT_GT(reads.load(), 0u);
}

TEST(EventConcurrency, NestedDocumentStaysCurrentUnderConcurrentSetters) {
  UserGroupNested group;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (uint32_t id = 1; id <= 2000; ++id) group.SetId(id);
    stop.store(true);
  });
  Value::Map document;
  while (!stop.load()) ASSERT_EQ(group.CopyDocument(document, 1, 0, 0), StatusCode::Success);
  writer.join();
  ASSERT_EQ(group.CopyDocument(document, 1, 0, 0), StatusCode::Success);
  EXPECT_EQ(document.ToJson(), "{\"id\":2000}");
}

}  // namespace
