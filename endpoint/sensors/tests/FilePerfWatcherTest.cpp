#include <gtest/gtest.h>

#include <string>

#include "DescriptorCaches.h"
#include "Event.h"
#include "EventSources.h"
#include "FdTracker.h"
#include "FilePerfWatcher.h"
#include "support/ProbeRecordStream.h"

namespace {

namespace F = FilePerfWatcher;

constexpr int32_t kFilePid = 0x70005000;

TEST(FilePerfWatcherTest, RenamesAndDeletionsWithTheirPaths) {
  const struct {
    const char* what;
    PerfRecordHandler entry;
    PerfRecordHandler ret;
    ProbeRecord record;
    int64_t result;
    uint32_t opcode;  // 0: no event
    const char* path;
    const char* name;
    const char* oldPath;
    const char* oldName;
  } cases[] = {
      {"rename a to b", F::OnRenameEntry, F::OnRenameReturn, ProbeRecord(kFilePid).Str("a").Str("b"), 0, 3,
       "/home/u/b", "b", "/home/u/a", "a"},
      {"a failing rename", F::OnRenameEntry, F::OnRenameReturn, ProbeRecord(kFilePid).Str("a").Str("b"), -1, 0,
       nullptr, nullptr, nullptr, nullptr},
      {"renameat relative to a descriptor", F::OnRenameatEntry, F::OnRenameReturn,
       ProbeRecord(kFilePid).S32(4).Str("x").S32(-100).Str("/tmp/y"), 0, 3, "/tmp/y", "y", "/srv/x", "x"},
      {"rename with an empty new name", F::OnRenameEntry, F::OnRenameReturn,
       ProbeRecord(kFilePid).Str("a").Str(""), 0, 0, nullptr, nullptr, nullptr, nullptr},
      {"unlinkat relative to a descriptor", F::OnUnlinkatEntry, F::OnDeleteReturn,
       ProbeRecord(kFilePid).S32(5).Str("old.log").S32(0), 0, 2, "/var/log/old.log", "old.log", nullptr, nullptr},
      {"unlink", F::OnUnlinkEntry, F::OnDeleteReturn, ProbeRecord(kFilePid).Str("../t.txt"), 0, 2, "/home/t.txt",
       "t.txt", nullptr, nullptr},
      {"rmdir", F::OnUnlinkEntry, F::OnDeleteReturn, ProbeRecord(kFilePid).Str("/tmp/d"), 0, 2, "/tmp/d", "d",
       nullptr, nullptr},
      {"a failing unlink", F::OnUnlinkEntry, F::OnDeleteReturn, ProbeRecord(kFilePid).Str("/tmp/d"), -2, 0,
       nullptr, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProbeRecordStream stream;
    ASSERT_TRUE(stream.Ready());
    FdTracker::TrackPath(kFilePid, -100, -100, "/home/u", true);
    FdTracker::TrackPath(kFilePid, 3, -100, "/home/u/a", true);
    FdTracker::TrackPath(kFilePid, 4, -100, "/srv", true);
    FdTracker::TrackPath(kFilePid, 5, -100, "/var/log", true);
    stream.Send(c.entry, kFilePid, c.record);
    stream.SendReturn(c.ret, kFilePid, kFilePid, c.result);
    if (c.opcode == 0) {
      EXPECT_TRUE(SinkCapture::Events().empty());
    } else {
      const auto event = SinkCapture::Only<FileEvent>();
      ASSERT_NE(event, nullptr);
      EXPECT_EQ(event->GetOpcode(), c.opcode);
      EXPECT_EQ(event->GetFilePath().Text(), c.path);
      EXPECT_EQ(event->GetFileName(), c.name);
      EXPECT_EQ(event->HasOldFilePath(), c.oldPath != nullptr);
      if (c.oldPath != nullptr) {
        EXPECT_EQ(event->GetOldFilePath().Text(), c.oldPath);
        EXPECT_EQ(event->GetOldFileName(), c.oldName);
      }
    }
    EXPECT_FALSE(F::RenameTable().Contains(kFilePid));
    EXPECT_FALSE(F::DeleteTable().Contains(kFilePid));
    // A rename leaves what the tracker holds under the old path.
    EXPECT_EQ(FdTracker::GetPath(kFilePid, 3), "/home/u/a");
    FdTracker::DropOnExit(kFilePid);
  }
}

TEST(FilePerfWatcherTest, ShortRecordsParkNothingAndStopEmptiesTheTables) {
  ProbeRecordStream stream;
  ASSERT_TRUE(stream.Ready());
  // renameat needs its four fields.
  stream.Send(F::OnRenameatEntry, kFilePid, ProbeRecord(kFilePid).S32(-100).Str("a").S32(-100));
  EXPECT_FALSE(F::RenameTable().Contains(kFilePid));
  // A string descriptor pointing past the record reads as empty.
  ProbeRecord outside(kFilePid);
  outside.U32(0xffff | (8u << 16));
  stream.Send(F::OnUnlinkEntry, kFilePid, outside);
  EXPECT_FALSE(F::DeleteTable().Contains(kFilePid));
  stream.Send(F::OnUnlinkEntry, kFilePid, ProbeRecord(kFilePid).Str("/tmp/x"));
  EXPECT_TRUE(F::DeleteTable().Contains(kFilePid));
  F::ClearOnStop();
  EXPECT_FALSE(F::DeleteTable().Contains(kFilePid));
  FdTracker::DropOnExit(kFilePid);
}

}  // namespace
