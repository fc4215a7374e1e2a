#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "Event.h"
#include "EventPerformanceMonitor.h"
#include "FieldAccess.h"
#include "NestedEvents.h"

namespace {

// A value per field kind that tells the field (bit) and the object (seed) it was made for.
template <class T>
struct Tag {};
bool Sample(Tag<bool>, unsigned bit, unsigned seed) { return (bit + seed) % 2 == 1; }
uint32_t Sample(Tag<uint32_t>, unsigned bit, unsigned seed) { return seed * 1000 + bit; }
int32_t Sample(Tag<int32_t>, unsigned bit, unsigned seed) { return static_cast<int32_t>(seed * 1000 + bit); }
uint64_t Sample(Tag<uint64_t>, unsigned bit, unsigned seed) { return (uint64_t{seed} << 40) + bit; }
int64_t Sample(Tag<int64_t>, unsigned bit, unsigned seed) { return -static_cast<int64_t>(seed * 1000 + bit); }
double Sample(Tag<double>, unsigned bit, unsigned seed) { return seed + bit / 1000.0; }
std::string Sample(Tag<std::string>, unsigned bit, unsigned seed) {
  return "s" + std::to_string(seed) + "-" + std::to_string(bit);
}
FileSystemPath Sample(Tag<FileSystemPath>, unsigned bit, unsigned seed) {
  return FileSystemPath("/p" + std::to_string(seed) + "/" + std::to_string(bit));
}
CapabilitySet Sample(Tag<CapabilitySet>, unsigned bit, unsigned seed) {
  return CapabilitySet((uint64_t{1} << (seed % 64)) | (uint64_t{1} << (bit % 64)));
}
TextList Sample(Tag<TextList>, unsigned bit, unsigned seed) {
  return TextList(seed, "a" + std::to_string(bit));
}
std::shared_ptr<EventPerformanceMonitor> Sample(Tag<std::shared_ptr<EventPerformanceMonitor>>,
                                                unsigned, unsigned seed) {
  static const std::shared_ptr<EventPerformanceMonitor> monitors[] = {
      EventPerformanceMonitor::Create(4, ""), EventPerformanceMonitor::Create(4, "")};
  return monitors[seed % 2];
}
std::vector<UserGroupNested> Sample(Tag<std::vector<UserGroupNested>>, unsigned bit, unsigned seed) {
  std::vector<UserGroupNested> groups(seed);
  for (auto& group : groups) group.SetId(bit);
  return groups;
}
std::vector<PreviousProcessNested> Sample(Tag<std::vector<PreviousProcessNested>>, unsigned bit,
                                          unsigned seed) {
  std::vector<PreviousProcessNested> previous(seed);
  for (auto& image : previous) image.SetPath(FileSystemPath("/bin/" + std::to_string(bit)));
  return previous;
}
std::vector<IoBytesSkippedEntryNested> Sample(Tag<std::vector<IoBytesSkippedEntryNested>>,
                                              unsigned bit, unsigned seed) {
  std::vector<IoBytesSkippedEntryNested> skipped(seed);
  for (auto& range : skipped) range.SetOffset(bit);
  return skipped;
}

template <class T>
bool Same(const T& a, const T& b) {
  return a == b;
}
bool Same(const UserGroupNested& a, const UserGroupNested& b) { return a.GetId() == b.GetId(); }
bool Same(const PreviousProcessNested& a, const PreviousProcessNested& b) {
  return a.GetPath() == b.GetPath();
}
bool Same(const IoBytesSkippedEntryNested& a, const IoBytesSkippedEntryNested& b) {
  return a.GetOffset() == b.GetOffset();
}
template <class T>
bool Same(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!Same(a[i], b[i])) return false;
  return true;
}

#define FA_SET(name, kind, bit, ...) \
  if (!evenOnly || (bit) % 2 == 0) object.Set##name(Sample(Tag<NV_KIND_##kind>{}, bit, seed));

// After the copy a field holds the source's value when the source had it and the copy rule
// carries it (a count goes with its list), and the target's own otherwise.
#define FA_CHECK(name, kind, bit, keyed, merge, copy, ...)                                   \
  {                                                                                          \
    const bool carried = std::string(#copy) != "Skip" || std::string(#merge) == "CountOf";   \
    const auto& from = carried && source.Has##name() ? source : before;                      \
    EXPECT_EQ(target.Has##name(), from.Has##name()) << #name;                                \
    EXPECT_TRUE(Same(target.Get##name(), from.Get##name())) << #name;                        \
  }

// Every field, or those of even bits, of a process or network event.
template <class Class>
void SetFields(Class& object, unsigned seed, bool evenOnly) {
#define NV_FIELD FA_SET
#include "EventFields.inc"
  if constexpr (std::is_same_v<Class, ProcessEvent>) {
#include "ProcessEventFields.inc"
  } else {
#include "NetworkEventFields.inc"
  }
#undef NV_FIELD
}
template <class Class>
void SetAll(Class& object, unsigned seed) {
  SetFields(object, seed, false);
}
template <class Class>
void SetEven(Class& object, unsigned seed) {
  SetFields(object, seed, true);
}

TEST(FieldAccess, ProcessCopyEqualsTheFieldByFieldOutcome) {
  ProcessEvent source(false), target(false), before(false);
  SetEven(source, 1);
  SetAll(target, 2);
  SetAll(before, 2);
  before.ClearArgsCount();
  target.ClearArgsCount();
  ProcessEvent::CopyFields(&target, &source);
#define NV_FIELD FA_CHECK
#include "EventFields.inc"
#include "ProcessEventFields.inc"
#undef NV_FIELD
  EXPECT_TRUE(target.IsDocumentDirty());
}

TEST(FieldAccess, NetworkCopyEqualsTheFieldByFieldOutcome) {
  NetworkEvent source(false), target(false), before(false);
  SetEven(source, 1);
  SetAll(target, 2);
  SetAll(before, 2);
  NetworkEvent::CopyFields(&target, &source);
#define NV_FIELD FA_CHECK
#include "EventFields.inc"
#include "NetworkEventFields.inc"
#undef NV_FIELD
}

// The copies reuse one staging event per thread: a second copy from a sparser source must not
// bring the first source's values along.
TEST(FieldAccess, StagingCarriesNothingIntoTheNextCopy) {
  ProcessEvent full(false), sparse(false), first(false), second(false);
  SetAll(full, 3);
  sparse.SetCommandLine(std::string("only"));
  ProcessEvent::CopyFields(&first, &full);
  ProcessEvent::CopyFields(&second, &sparse);
  EXPECT_EQ(second.GetCommandLine(), "only");
  EXPECT_FALSE(second.HasProcessPath());
  EXPECT_FALSE(second.HasArgs());
  EXPECT_EQ(first.GetProcessPath(), full.GetProcessPath());
}

// One leader image per kind, into that kind's block only.
TEST(FieldAccess, LeaderBlocks) {
  struct Case {
    LeaderKind kind;
    uint32_t (ProcessEvent::*pid)() const;
    std::string (ProcessEvent::*name)() const;
    bool (ProcessEvent::*hasRealUserName)() const;
    bool (ProcessEvent::*sameAsProcess)() const;
  };
  const Case cases[] = {
      {LeaderKind::Session, &ProcessEvent::GetSessionLeaderPid, &ProcessEvent::GetSessionLeaderProcessName,
       &ProcessEvent::HasSessionLeaderRealUserName, &ProcessEvent::GetSessionLeaderSameAsProcess},
      {LeaderKind::Group, &ProcessEvent::GetGroupLeaderPid, &ProcessEvent::GetGroupLeaderProcessName,
       &ProcessEvent::HasGroupLeaderRealUserName, &ProcessEvent::GetGroupLeaderSameAsProcess},
      {LeaderKind::Entry, &ProcessEvent::GetEntryLeaderPid, &ProcessEvent::GetEntryLeaderProcessName,
       &ProcessEvent::HasEntryLeaderRealUserName, &ProcessEvent::GetEntryLeaderSameAsProcess},
  };
  for (const Case& c : cases) {
    ProcessEvent leader(false), target(false);
    leader.SetPid(40);
    leader.SetUniquePid(std::string("leader"));
    leader.SetProcessName(std::string("bash"));
    leader.SetProcessRealUserId(1000);  // real user name absent
    target.SetPid(41);
    target.SetUniquePid(std::string("target"));
    SetAll(target, 5);
    target.SetUniquePid(std::string("target"));
    FieldAccess::CopyLeader(target, leader, c.kind);
    EXPECT_EQ((target.*c.pid)(), 40u);
    EXPECT_EQ((target.*c.name)(), "bash");
    EXPECT_FALSE((target.*c.hasRealUserName)()) << "a name the leader lacks is cleared";
    EXPECT_FALSE((target.*c.sameAsProcess)());
    EXPECT_EQ(target.GetPid(), Sample(Tag<int32_t>{}, 29, 5)) << "the target's own fields stay";
    EXPECT_EQ(target.GetProcessName(), Sample(Tag<std::string>{}, 31, 5));
  }
  EXPECT_EQ(ProcessEvent(false).HasSessionLeaderSameAsProcess(), false);
}

TEST(FieldAccess, SelfLeaderAndEntityComparison) {
  ProcessEvent self(false);
  self.SetPid(7);
  self.SetUniquePid(std::string("id7"));
  self.SetArgs(TextList{"sh", "-c"});
  FieldAccess::CopyLeader(self, self, LeaderKind::Session);
  EXPECT_TRUE(self.GetSessionLeaderSameAsProcess());
  EXPECT_EQ(self.GetSessionLeaderArgs(), (TextList{"sh", "-c"}));
  EXPECT_EQ(self.GetSessionLeaderArgsCount(), 2u);
  EXPECT_EQ(self.GetSessionLeaderUniquePid(), "id7");

  ProcessEvent anonymous(false), leader(false);
  leader.SetUniquePid(std::string("id7"));
  FieldAccess::CopyLeader(anonymous, leader, LeaderKind::Entry);
  EXPECT_TRUE(anonymous.HasEntryLeaderSameAsProcess());
  EXPECT_FALSE(anonymous.GetEntryLeaderSameAsProcess()) << "a target without entity id";
}

TEST(FieldAccess, ClearGroupLeaderEmptiesTheBlock) {
  ProcessEvent target(false), leader(false);
  leader.SetPid(9);
  leader.SetUniquePid(std::string("g"));
  leader.SetArgs(TextList{"x"});
  leader.SetProcessRealUserName(std::string("root"));
  FieldAccess::CopyLeader(target, leader, LeaderKind::Group);
  target.SetSessionLeaderPid(3);
  FieldAccess::ClearGroupLeader(target);
  EXPECT_FALSE(target.HasGroupLeaderPid());
  EXPECT_FALSE(target.HasGroupLeaderUniquePid());
  EXPECT_FALSE(target.HasGroupLeaderArgs());
  EXPECT_TRUE(target.GetGroupLeaderArgs().empty());
  EXPECT_EQ(target.GetGroupLeaderArgsCount(), 0u);
  EXPECT_FALSE(target.HasGroupLeaderRealUserName());
  EXPECT_FALSE(target.HasGroupLeaderSameAsProcess());
  EXPECT_EQ(target.GetSessionLeaderPid(), 3u);
}

TEST(FieldAccess, TerminalOutputCleared) {
  ProcessEvent event(false);
  event.SetIoType(std::string("tty"));
  event.SetIoData(std::string("ls\n"));
  event.SetIoBytesCaptured(3);
  event.SetTtyWinsizeRows(24);
  event.SetTtyWinsizeColumns(80);
  event.SetIoBytesSkipped(1);
  event.SetIoBytesSkippedMeta(std::vector<IoBytesSkippedEntryNested>(1));
  event.SetIoMaxBytesPerProcessExceeded(true);
  event.SetTtyCharDeviceMajor(136);
  FieldAccess::ClearTerminalOutput(event);
  EXPECT_FALSE(event.HasIoType());
  EXPECT_FALSE(event.HasIoData());
  EXPECT_FALSE(event.HasIoBytesCaptured());
  EXPECT_FALSE(event.HasTtyWinsizeRows());
  EXPECT_FALSE(event.HasTtyWinsizeColumns());
  EXPECT_FALSE(event.HasIoBytesSkipped());
  EXPECT_FALSE(event.HasIoBytesSkippedMeta());
  EXPECT_TRUE(event.GetIoBytesSkippedMeta().empty());
  EXPECT_FALSE(event.HasIoMaxBytesPerProcessExceeded());
  EXPECT_TRUE(event.HasTtyCharDeviceMajor());
}

// The name a monitor takes: the path before the name, and the pid left to the cache only when
// the event has neither. The entry leaves the event either way.
TEST(FieldAccess, PerformanceEntryTakenWithTheMonitorsName) {
  const struct {
    const char* path;
    const char* name;
    bool pid;
    bool named;
    const char* expected;
  } cases[] = {
      {"/usr/bin/curl", "curl", true, true, "/usr/bin/curl"},
      {nullptr, "curl", true, true, "curl"},
      {nullptr, nullptr, true, false, ""},
      {nullptr, nullptr, false, false, ""},
  };
  for (const auto& c : cases) {
    ProcessEvent event(false);
    const auto monitor = EventPerformanceMonitor::Create(4, "");
    event.SetPerformanceEntry(monitor);
    if (c.path != nullptr) event.SetProcessPath(FileSystemPath(c.path));
    if (c.name != nullptr) event.SetProcessName(std::string(c.name));
    if (c.pid) event.SetPid(77);
    FieldAccess::MonitorFacts facts;
    ASSERT_TRUE(FieldAccess::TakePerformanceEntry(event, facts));
    EXPECT_EQ(facts.monitor, monitor);
    EXPECT_EQ(facts.named, c.named);
    EXPECT_EQ(facts.name, c.expected);
    EXPECT_EQ(facts.hasPid, c.pid);
    if (c.pid) {
      EXPECT_EQ(facts.pid, 77);
    }
    EXPECT_FALSE(event.HasPerformanceEntry());
    FieldAccess::MonitorFacts again;
    EXPECT_FALSE(FieldAccess::TakePerformanceEntry(event, again));
    EXPECT_EQ(again.monitor, nullptr);
  }
}

}  // namespace
