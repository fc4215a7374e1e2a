#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "Event.h"

namespace {

std::string Json(Event& event, uint8_t sessionData = 1) {
  std::string json;
  EXPECT_EQ(event.AppendDocumentJson(json, sessionData, 0, 0), StatusCode::Success);
  return json;
}

std::shared_ptr<FileEvent> FileEventAt(const std::string& path) {
  auto event = MakeFileEvent(false);
  event->SetOpcode(0);
  event->SetPid(42);
  event->SetFilePath(FileSystemPath(path));
  return event;
}

// What happens between a take and its restore, and whether the restored document becomes the
// cache (clean afterwards) — in every case the next document is the event's current one.
TEST(DocumentTake, ARestoredDocumentIsTheCacheOnlyWhileItIsCurrent) {
  enum class Between { Nothing, FieldSet, FieldClearedThatWasUnset, Rerendered, OtherOptions };
  const struct {
    const char* name;
    Between between;
    bool cleanAfter;
    const char* path;
  } cases[] = {
      {"nothing", Between::Nothing, true, "/tmp/a"},
      {"a field set", Between::FieldSet, false, "/tmp/b"},
      {"a clear of an unset field changes nothing", Between::FieldClearedThatWasUnset, true,
       "/tmp/a"},
      {"someone rendered meanwhile", Between::Rerendered, true, "/tmp/a"},
      {"restored with other options", Between::OtherOptions, false, "/tmp/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = FileEventAt("/tmp/a");
    const std::string before = Json(*event);
    Value::Map taken;
    uint32_t edits = 0;
    ASSERT_EQ(event->TakeDocument(taken, 1, 0, 0, &edits), StatusCode::Success);
    EXPECT_EQ(taken.ToJson(), before);
    EXPECT_TRUE(event->IsDocumentDirty());
    uint8_t restoreSession = 1;
    switch (c.between) {
      case Between::Nothing:
        break;
      case Between::FieldSet:
        event->SetFilePath(FileSystemPath("/tmp/b"));
        break;
      case Between::FieldClearedThatWasUnset:
        event->ClearSha256();
        break;
      case Between::Rerendered:
        EXPECT_EQ(Json(*event), before);
        break;
      case Between::OtherOptions:
        restoreSession = 0;
        break;
    }
    event->RestoreDocument(std::move(taken), edits, restoreSession, 0, 0);
    EXPECT_EQ(!event->IsDocumentDirty(), c.cleanAfter);
    const std::string after = Json(*event);
    EXPECT_NE(after.find(c.path), std::string::npos) << after;
    EXPECT_EQ(after == before, std::string(c.path) == "/tmp/a");
  }
}

// Setters race a take and restore loop: a restore may never hide a set that came after the take.
TEST(DocumentTake, RestoresRacingSettersNeverHideTheLastValue) {
  auto event = FileEventAt("/tmp/start");
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      Value::Map taken;
      uint32_t edits = 0;
      if (event->TakeDocument(taken, 1, 0, 0, &edits) == StatusCode::Success)
        event->RestoreDocument(std::move(taken), edits, 1, 0, 0);
    }
  });
  for (int i = 0; i < 20000; ++i) event->SetFilePath(FileSystemPath("/tmp/p" + std::to_string(i)));
  stop.store(true);
  reader.join();
  EXPECT_NE(Json(*event).find("\"/tmp/p19999\""), std::string::npos);
}

}  // namespace
