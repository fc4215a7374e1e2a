#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "EnrichmentCommon.h"
#include "EventOptions.h"
#include "FileEventEnrich.h"
#include "support/LogCapture.h"

namespace {

std::shared_ptr<FileEvent> FileOp(uint32_t opcode, const char* path, const char* oldPath = nullptr) {
  auto event = MakeFileEvent(true);
  event->SetOpcode(opcode);
  event->SetPid(33);
  if (path) event->SetFilePath(FileSystemPath(path));
  if (oldPath) event->SetOldFilePath(FileSystemPath(oldPath));
  return event;
}

TEST(FileEnrich, TextsAndExtensions) {
  const struct {
    const char* name;
    uint32_t opcode;
    const char* path;
    const char* oldPath;
    std::optional<std::string> extension, oldExtension;
    std::optional<std::string> type, action;
  } cases[] = {
      {"rename", 3, "/tmp/b.tar.gz", "/tmp/a.txt", "gz", "txt", "change", "rename"},
      {"no extension", 0, "/tmp/Makefile", nullptr, std::nullopt, std::nullopt, "creation", "creation"},
      {"only a leading dot", 1, "/home/u/.bashrc", nullptr, std::nullopt, std::nullopt, "change",
       "modification"},
      {"a trailing dot", 2, "/tmp/name.", nullptr, "", std::nullopt, "deletion", "deletion"},
      {"dot in a folder only", 5, "/etc/conf.d/app", nullptr, std::nullopt, std::nullopt, "access", "open"},
      {"overwrite", 4, "/x/y.log", nullptr, "log", std::nullopt, "change", "overwrite"},
      {"xattr delete", 7, "/x/y", nullptr, std::nullopt, std::nullopt, "change",
       "extended_attributes_delete"},
      {"mount", 8, "/mnt", nullptr, std::nullopt, std::nullopt, "change", "mount"},
      {"unsupported opcode 6", 6, "/x/y.so", nullptr, "so", std::nullopt, std::nullopt, std::nullopt},
      {"a folder's trailing slash", 0, "/tmp/dir.d/", nullptr, std::nullopt, std::nullopt,
       "creation", "creation"},
      {"dot and dot-dot", 3, "/tmp/..", "/tmp/.", std::nullopt, std::nullopt, "change", "rename"},
      {"dots only and a double dot", 3, "/tmp/...", "/tmp/a..b", "", "b", "change", "rename"},
      {"relative, hidden with an extension", 3, "rel.txt", "/tmp/.hidden.tar", "txt", "tar",
       "change", "rename"},
      {"leading dots of a name", 3, "..x", ".x", "x", std::nullopt, "change", "rename"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = FileOp(c.opcode, c.path, c.oldPath);
    ASSERT_EQ(FileEventEnrich::Enrich(event, nullptr), 0);
    EXPECT_EQ(event->HasFileExtension(), c.extension.has_value());
    if (c.extension) {
      EXPECT_EQ(event->GetFileExtension(), *c.extension);
    }
    EXPECT_EQ(event->HasOldFileExtension(), c.oldExtension.has_value());
    if (c.oldExtension) {
      EXPECT_EQ(event->GetOldFileExtension(), *c.oldExtension);
    }
    EXPECT_EQ(event->HasEventTypeKds(), c.type.has_value());
    if (c.type) {
      EXPECT_EQ(event->GetEventTypeKds(), TextList{*c.type});
    }
    if (c.action) {
      EXPECT_EQ(event->GetEventAction(), TextList{*c.action});
    }
    EXPECT_EQ(event->GetEventCategory(), TextList{"file"});
    EXPECT_EQ(event->GetEventDocType(), 2u);
    EXPECT_EQ(event->GetEventMessage(), "Zivededi file event");
    EXPECT_EQ(event->GetEventOutcome(), "unknown");
  }
}

TEST(FileEnrich, KernelSetFieldsStay) {
  auto event = FileOp(0, "/tmp/a.txt");
  event->SetFileExtension(std::string("from-kernel"));
  event->SetEventCategory(TextList{"malware", "intrusion_detection"});
  event->SetEventOutcome(std::string("success"));
  ASSERT_EQ(FileEventEnrich::Enrich(event, nullptr), 0);
  EXPECT_EQ(event->GetFileExtension(), "from-kernel");
  EXPECT_EQ(event->GetEventCategory(), (TextList{"file", "malware", "intrusion_detection"}));
  EXPECT_EQ(event->GetEventOutcome(), "success");
  EXPECT_EQ(FileEventEnrich::Enrich(nullptr, nullptr), -37);
}

TEST(FileEnrich, ProcessContext) {
  auto entry = std::make_shared<ProcessCacheEntry>();
  entry->SetProcessPath(FileSystemPath("/usr/bin/vim"));
  entry->SetProcessName(std::string("vim"));
  entry->SetEuid(1000);
  entry->SetEffectiveUserName(std::string("alice"));
  entry->SetSessionLeaderUniquePid(std::string("session"));
  entry->SetCommandLine(std::string("vim secret.txt"));

  auto event = FileOp(1, "/tmp/a");
  event->SetUniquePid(std::string("from the kernel"));
  event->SetRuid(7);
  ASSERT_EQ(FileEventEnrich::Enrich(event, entry), 0);
  EXPECT_TRUE(event->HasUniquePid());
  EXPECT_EQ(event->GetUniquePid(), "") << "an entry without entity id gives the empty one";
  EXPECT_EQ(event->GetProcessPath().Text(), "/usr/bin/vim");
  EXPECT_EQ(event->GetProcessName(), "vim");
  EXPECT_EQ(event->GetEuid(), 1000u);
  EXPECT_EQ(event->GetEffectiveUserName(), "alice");
  EXPECT_EQ(event->GetSessionLeaderUniquePid(), "session");
  EXPECT_EQ(event->GetRuid(), 7u) << "fields the entry lacks stay";
  EXPECT_FALSE(event->HasCommandLine()) << "not a file event field to copy";

  LogCapture log({LogInfo});
  auto uncached = FileOp(1, "/tmp/b");
  uncached->SetEuid(5);
  ASSERT_EQ(FileEventEnrich::Enrich(uncached, nullptr), 0);
  EXPECT_EQ(uncached->GetEuid(), 5u);
  EXPECT_EQ(uncached->GetPid(), 33);
  EXPECT_EQ(log.Count("failed to retrieve process (33) from cache"), 1u);
}

TEST(FileEnrich, AncestryInAllEvents) {
  auto entry = std::make_shared<ProcessCacheEntry>();
  entry->SetProcessAncestry(TextList{"parent", "grandparent"});
  entry->SetDescendentOfInherited(TextList{"filter"});
  const struct {
    const char* name;
    bool option;
    bool cached;
    std::optional<TextList> ancestry;
  } cases[] = {
      {"switched off", false, true, std::nullopt},
      {"cached process", true, true, TextList{"parent", "grandparent"}},
      {"process not cached: an empty list", true, false, TextList{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventOptions::Global().AncestryInAllEvents.Set(c.option);
    std::shared_ptr<Event> event = MakeNetworkEvent(true);
    EnrichmentCommon::CopyProcessAncestry(event, c.cached ? entry : nullptr);
    EXPECT_EQ(event->HasProcessAncestry(), c.ancestry.has_value());
    if (c.ancestry) {
      EXPECT_EQ(event->GetProcessAncestry(), *c.ancestry);
    }
    EXPECT_EQ(event->HasDescendentOfInherited(), c.option && c.cached);
  }
  EventOptions::Global().Reset();
}

}  // namespace
