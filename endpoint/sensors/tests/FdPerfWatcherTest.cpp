#include <gtest/gtest.h>

#include <string>

#include "AgentGlobals.h"
#include "DescriptorCaches.h"
#include "Event.h"
#include "EventSources.h"
#include "FdPerfWatcher.h"
#include "FdTracker.h"
#include "FilePerfWatcher.h"
#include "support/ProbeRecordStream.h"

namespace {

namespace D = FdPerfWatcher;

constexpr int32_t kFdPid = 0x70003000;
constexpr int32_t kFdTid = kFdPid + 1;

struct FdWatcherFixture : ::testing::Test {
  ProbeRecordStream stream;
  void SetUp() override {
    ASSERT_TRUE(stream.Ready());
    EventSources::Instance().descriptors.Clear();
  }
  void TearDown() override {
    AgentGlobals::Instance().InKubernetes.Set(false);
    D::ClearOnStop();
  }
  void Open(int32_t dirFd, const std::string& name, int64_t result, bool created = false) {
    stream.Send(D::OnOpenEntry, kFdPid, ProbeRecord(kFdTid).S32(dirFd).Str(name));
    if (created) stream.Send(FilePerfWatcher::OnCreationNotify, kFdPid, ProbeRecord(kFdTid).U32(1).U32(0x100).U32(0).U32(1));
    stream.SendReturn(D::OnOpenReturn, kFdPid, kFdTid, result);
  }
  static bool Stored(int32_t fd) { return EventSources::Instance().descriptors.CacheOf(kFdPid)->Contains(fd); }
};

TEST_F(FdWatcherFixture, OpensTrackTheirDescriptorAndCreationsAreReported) {
  FdTracker::TrackPath(kFdPid, -100, -100, "/home/u", false);
  FdTracker::TrackPath(kFdPid, 4, -100, "/srv/data", false);
  const struct {
    const char* what;
    bool kubernetes;
    const char* root;
    int32_t dirFd;
    const char* name;
    int64_t result;
    bool created;
    const char* stored;  // nullptr: nothing stored under the result
  } cases[] = {
      {"relative to the working directory", false, "", -100, "notes.txt", 3, false, "/home/u/notes.txt"},
      {"relative to a descriptor", false, "", 4, "x", 5, false, "/srv/data/x"},
      {"inside a root prefix", false, "/var/lib/c1/rootfs", -100, "/etc/passwd", 6, false,
       "/var/lib/c1/rootfs/etc/passwd"},
      {"inside a root prefix, in a pod", true, "/var/lib/c1/rootfs", -100, "/etc/passwd", 7, false,
       "/etc/passwd"},
      {"failed", false, "", -100, "missing", -2, true, nullptr},
      {"an empty name parks nothing", false, "", -100, "", 8, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SinkCapture::Clear();
    AgentGlobals::Instance().InKubernetes.Set(c.kubernetes);
    EventSources::Instance().descriptors.CacheOf(kFdPid)->Put(-200, c.root);
    Open(c.dirFd, c.name, c.result, c.created);
    if (c.stored == nullptr) {
      EXPECT_TRUE(c.result < 0 || !Stored(static_cast<int32_t>(c.result)));
    } else {
      EXPECT_EQ(FdTracker::GetPath(kFdPid, static_cast<int32_t>(c.result)), c.stored);
    }
    EXPECT_TRUE(SinkCapture::Events().empty());
  }
  AgentGlobals::Instance().InKubernetes.Set(false);
  EventSources::Instance().descriptors.CacheOf(kFdPid)->Put(-200, "");

  SinkCapture::Clear();
  Open(-100, "sub/new.txt", 9, true);
  const auto creation = SinkCapture::Only<FileEvent>();
  ASSERT_NE(creation, nullptr);
  EXPECT_EQ(creation->GetOpcode(), 0u);
  EXPECT_EQ(creation->GetFilePath().Text(), "/home/u/sub/new.txt");
  EXPECT_EQ(creation->GetFileName(), "new.txt");
  EXPECT_EQ(creation->GetPid(), kFdPid);
  // The mark belonged to that open only.
  SinkCapture::Clear();
  Open(-100, "other.txt", 10);
  EXPECT_TRUE(SinkCapture::Events().empty());
  // A creation without a pending open changes nothing.
  stream.Send(FilePerfWatcher::OnCreationNotify, kFdPid, ProbeRecord(kFdTid).U32(1).U32(0x100).U32(0).U32(1));
  EXPECT_FALSE(D::OpenTable().Contains(kFdTid));
}

TEST_F(FdWatcherFixture, DuplicatesAndFchdirCopyPaths) {
  FdTracker::TrackPath(kFdPid, 3, -100, "/etc/passwd", false);
  FdTracker::TrackPath(kFdPid, 4, -100, "/srv", false);
  const struct {
    const char* what;
    PerfRecordHandler entry;
    PerfRecordHandler ret;
    ProbeRecord record;
    int64_t result;
    int32_t changed;  // the descriptor that must now hold `path`; 0: none changes
    const char* path;
  } cases[] = {
      {"dup2 3 to 7", D::OnDupEntry, D::OnDupReturn, ProbeRecord(kFdTid).U32(3), 7, 7, "/etc/passwd"},
      {"dup of an unknown descriptor", D::OnDupEntry, D::OnDupReturn, ProbeRecord(kFdTid).U32(40), 8, 8, ""},
      {"failed dup", D::OnDupEntry, D::OnDupReturn, ProbeRecord(kFdTid).U32(3), -9, 0, nullptr},
      {"F_DUPFD", D::OnFcntlEntry, D::OnDupReturn, ProbeRecord(kFdTid).U32(3).U32(0), 11, 11, "/etc/passwd"},
      {"F_DUPFD_CLOEXEC", D::OnFcntlEntry, D::OnDupReturn, ProbeRecord(kFdTid).U32(3).U32(1030), 12, 12,
       "/etc/passwd"},
      {"F_SETFL returns 0", D::OnFcntlEntry, D::OnDupReturn, ProbeRecord(kFdTid).U32(3).U32(4), 0, 0, nullptr},
      {"fchdir", D::OnFchdirEntry, D::OnFchdirReturn, ProbeRecord(kFdTid).U32(4), 0, -100, "/srv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = EventSources::Instance().descriptors.CacheOf(kFdPid)->Size();
    stream.Send(c.entry, kFdPid, c.record);
    stream.SendReturn(c.ret, kFdPid, kFdTid, c.result);
    if (c.changed == 0) {
      EXPECT_EQ(EventSources::Instance().descriptors.CacheOf(kFdPid)->Size(), before);
      EXPECT_EQ(FdTracker::GetPath(kFdPid, 0), "");
    } else {
      ASSERT_TRUE(Stored(c.changed));
      EXPECT_EQ(FdTracker::GetPath(kFdPid, c.changed), c.path);
    }
  }
  EXPECT_TRUE(SinkCapture::Events().empty());
}

TEST_F(FdWatcherFixture, UnshareAndPivotRootMoveTheRootOfAGeneration) {
  const int32_t child = kFdPid + 100;
  auto generation = [](int32_t pid) {
    uint64_t g = UINT64_MAX;
    EventSources::Instance().descriptors.mountNamespaces.Get(pid, g);
    return g;
  };
  // Without CLONE_NEWNS, and a failing unshare, change no generation.
  stream.Send(D::OnUnshareEntry, kFdPid, ProbeRecord(kFdTid).U64(0x40000000));
  stream.SendReturn(D::OnUnshareReturn, kFdPid, kFdTid, 0);
  stream.Send(D::OnUnshareEntry, kFdPid, ProbeRecord(kFdTid).U64(0x00020000));
  stream.SendReturn(D::OnUnshareReturn, kFdPid, kFdTid, -1);
  EXPECT_EQ(generation(kFdPid), UINT64_MAX);
  stream.Send(D::OnUnshareEntry, kFdPid, ProbeRecord(kFdTid).U64(0x00020000 | 0x40000000));
  stream.SendReturn(D::OnUnshareReturn, kFdPid, kFdTid, 0);
  EXPECT_EQ(generation(kFdPid), 1u);
  FdTracker::InheritOnFork(kFdPid, child);

  stream.Send(D::OnPivotRootEntry, child, ProbeRecord(child).Str("/newroot"));
  stream.SendReturn(D::OnPivotRootReturn, child, child, -1);
  EXPECT_EQ(FdTracker::GetPath(kFdPid, -200), "");
  stream.Send(D::OnPivotRootEntry, child, ProbeRecord(child).Str("/newroot"));
  stream.SendReturn(D::OnPivotRootReturn, child, child, 0);
  EXPECT_EQ(FdTracker::GetPath(kFdPid, -200), "/newroot");
  EXPECT_EQ(FdTracker::GetPath(child, -200), "/newroot");
  D::ClearOnStop();
  EXPECT_FALSE(EventSources::Instance().descriptors.table.Contains(child));
  EXPECT_EQ(generation(kFdPid), UINT64_MAX);
}

}  // namespace
