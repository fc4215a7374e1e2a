#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Event.h"

namespace {

// Setters race renderings of all three document operations; once the setters are done, the
// next document shows their last values, whatever rendering overlapped the last set.
TEST(KdsDocumentConcurrency, SettersRacingRenders) {
  auto event = std::make_shared<ProcessEvent>(false);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> renders{0};
  std::vector<std::thread> renderers;
  for (int i = 0; i < 3; ++i) {
    renderers.emplace_back([&, i] {
      std::string json;
      Value::Map document;
      while (!stop.load()) {
        json.clear();
        if (i == 0) {
          EXPECT_EQ(event->AppendDocumentJson(json, 1, 0, 0), 0);
        } else if (i == 1) {
          EXPECT_GT(event->DocumentByteSize(1, 1, 0), 0u);
        } else {
          EXPECT_EQ(event->CopyDocument(document, 0, 0, 1), 0);
        }
        renders.fetch_add(1);
      }
    });
  }
  std::thread reader([&] {
    ProcessEvent copy(false);
    std::string json;
    while (!stop.load()) {
      json.clear();
      event->AppendDocumentJson(json, 1, 0, 0);
      EXPECT_EQ(copy.ReadKdsJson(json), 0);
    }
  });
  std::vector<UserGroupNested> groups(1);
  while (renders.load() < 3) std::this_thread::yield();
  for (int32_t pid = 1; pid <= 3000; ++pid) {
    if (pid % 8 == 0) std::this_thread::yield();
    event->SetPid(pid);
    event->SetArgs(TextList{"a" + std::to_string(pid)});
    groups[0].SetId(static_cast<uint32_t>(pid));
    event->SetSupplementalGroups(groups);
  }
  stop.store(true);
  EXPECT_GT(renders.load(), 3u);
  for (std::thread& renderer : renderers) renderer.join();
  reader.join();

  Value::Map document;
  ASSERT_EQ(event->CopyDocument(document, 1, 0, 0), 0);
  uint64_t pid = 0;
  ASSERT_EQ(document.GetAtPath("process.pid", pid), 0);
  EXPECT_EQ(pid, 3000u);
  std::string arg;
  ASSERT_EQ(document.GetAtPath("process.args[0]", arg), 0);
  EXPECT_EQ(arg, "a3000");
  uint64_t group = 0;
  ASSERT_EQ(document.GetAtPath("process.supplemental_groups[0].id", group), 0);
  EXPECT_EQ(group, 3000u);
}

}  // namespace
