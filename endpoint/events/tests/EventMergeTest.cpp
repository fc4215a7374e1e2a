#include <gtest/gtest.h>

#include "Event.h"
#include "EventPerformanceMonitor.h"

namespace {

// One field per rule kind, checked for both operations.
TEST(EventMerge, RuleKindsOfMergeAndCopy) {
  auto monitor = EventPerformanceMonitor::Create(4, "");
  ProcessEvent source(false);
  source.SetId(std::string("source-id"));
  source.SetTimestamp(111);
  source.SetPerformanceEntry(monitor);
  source.SetCommandLine(std::string("ls -l"));
  source.SetEventAction(TextList{"b"});
  source.SetArgs(TextList{"ls", "-l"});
  source.SetMemfdName(std::string("anon"));
  std::vector<PreviousProcessNested> previous(1);
  previous[0].SetPath(FileSystemPath("/bin/sh"));
  source.SetPrevious(std::move(previous));

  ProcessEvent merged(false);
  merged.SetEventAction(TextList{"a"});
  merged.SetTimestamp(5);
  ASSERT_EQ(ProcessEvent::MergeFields(&merged, &source), StatusCode::Success);
  EXPECT_EQ(merged.GetCommandLine(), "ls -l");                  // copy
  EXPECT_EQ(merged.GetEventAction(), (TextList{"a", "b"}));      // append
  EXPECT_EQ(merged.GetPerformanceEntry(), monitor);              // share
  EXPECT_EQ(merged.GetId(), "source-id");                        // id carried by merge only
  EXPECT_EQ(merged.GetTimestamp(), 5u);                          // time never carried
  EXPECT_EQ(merged.GetArgsCount(), 2u);                          // count
  EXPECT_EQ(merged.GetMemfdName(), "anon");
  ASSERT_EQ(merged.GetPrevious().size(), 1u);                    // entries
  EXPECT_EQ(merged.GetPrevious()[0].GetPath().Text(), "/bin/sh");

  ProcessEvent copied(false);
  copied.SetEventAction(TextList{"a"});
  ProcessEvent::CopyFields(&copied, &source);
  EXPECT_EQ(copied.GetCommandLine(), "ls -l");
  EXPECT_EQ(copied.GetEventAction(), (TextList{"b"}));
  EXPECT_FALSE(copied.HasPerformanceEntry());
  EXPECT_FALSE(copied.HasId());
  EXPECT_FALSE(copied.HasTimestamp());
  EXPECT_FALSE(copied.HasMemfdName());
  EXPECT_EQ(copied.GetArgs(), (TextList{"ls", "-l"}));
  EXPECT_EQ(copied.GetArgsCount(), 2u);
  EXPECT_EQ(copied.GetPrevious().size(), 1u);
}

TEST(EventMerge, UnassignedSourceFieldsLeaveTheTarget) {
  NetworkEvent target(false);
  target.SetSourcePort(443);
  target.SetSocketId(77);
  NetworkEvent source(false);
  source.SetDestinationPort(80);
  ASSERT_EQ(NetworkEvent::MergeFields(&target, &source), StatusCode::Success);
  EXPECT_EQ(target.GetSourcePort(), 443u);
  EXPECT_EQ(target.GetSocketId(), 77u);
  EXPECT_EQ(target.GetDestinationPort(), 80u);
  EXPECT_TRUE(target.IsDocumentDirty());

  source.SetSocketId(5);
  NetworkEvent::CopyFields(&target, &source);
  EXPECT_EQ(target.GetSocketId(), 5u);
}

TEST(EventMerge, NullArgumentsChangeNothing) {
  ProcessEvent event(false);
  EXPECT_EQ(ProcessEvent::MergeFields(nullptr, &event), StatusCode::UnexpectedFailure);
  EXPECT_EQ(ProcessEvent::MergeFields(&event, nullptr), StatusCode::UnexpectedFailure);
  EXPECT_EQ(NetworkEvent::MergeFields(nullptr, nullptr), StatusCode::UnexpectedFailure);
  ProcessEvent::CopyFields(&event, nullptr);
  EXPECT_FALSE(event.HasId());
}

// A freshly built event carries ArgsCount 0 without Args; merging it into an aggregate must
// not zero the count of the list the aggregate keeps.
TEST(EventMerge, FreshSourceKeepsTheTargetsArgumentCounts) {
  ProcessEvent aggregate(false);
  ProcessEvent first(false);
  first.SetArgs(TextList{"a", "b", "c"});
  first.SetParentArgs(TextList{"p"});
  ASSERT_EQ(ProcessEvent::MergeFields(&aggregate, &first), StatusCode::Success);
  ProcessEvent later(false);
  later.SetPid(42);
  ASSERT_EQ(ProcessEvent::MergeFields(&aggregate, &later), StatusCode::Success);
  EXPECT_EQ(aggregate.GetArgs().size(), 3u);
  EXPECT_EQ(aggregate.GetArgsCount(), 3u);
  EXPECT_EQ(aggregate.GetParentArgsCount(), 1u);
  EXPECT_EQ(aggregate.GetPid(), 42);

  // With its list, the source's own count wins (a truncated list keeps its real count).
  ProcessEvent truncated(false);
  truncated.SetArgs(TextList{"x"});
  truncated.SetArgsCount(10);
  ASSERT_EQ(ProcessEvent::MergeFields(&aggregate, &truncated), StatusCode::Success);
  EXPECT_EQ(aggregate.GetArgs(), (TextList{"x"}));
  EXPECT_EQ(aggregate.GetArgsCount(), 10u);
}

TEST(NestedAssign, TakesOverAssignedFieldsOnly) {
  PreviousProcessNested onlyCount;
  onlyCount.SetArgsCount(5);
  PreviousProcessNested empty;
  PreviousProcessNested::AssignFrom(&empty, &onlyCount);
  EXPECT_FALSE(empty.HasArgsCount());
  EXPECT_FALSE(empty.HasArgs());

  PreviousProcessNested withArgs;
  withArgs.SetArgs(TextList{"a", "b", "c"});
  withArgs.SetArgsCount(8);
  PreviousProcessNested target;
  PreviousProcessNested::AssignFrom(&target, &withArgs);
  EXPECT_EQ(target.GetArgsCount(), 3u);

  UserGroupNested group;
  group.SetId(10);
  UserGroupNested named;
  named.SetName(std::string("adm"));
  UserGroupNested::AssignFrom(&group, &named);
  EXPECT_EQ(group.GetId(), 10u);
  EXPECT_EQ(group.GetName(), "adm");
  UserGroupNested::AssignFrom(nullptr, &named);
}

TEST(NestedDocument, OptionOneSelectsTheFields) {
  PreviousProcessNested previous;
  previous.SetArgs(TextList{"sh"});
  previous.SetPath(FileSystemPath("/bin/sh"));
  std::string json;
  ASSERT_EQ(previous.AppendDocumentJson(json, 0, 0, 0), StatusCode::Success);
  EXPECT_EQ(json, "{\"args\":[]}");
  json.clear();
  ASSERT_EQ(previous.AppendDocumentJson(json, 1, 0, 0), StatusCode::Success);
  EXPECT_EQ(json, "{\"args\":[\"sh\"],\"args_count\":1,\"executable\":\"/bin/sh\"}");

  UserGroupNested group;
  group.SetId(3);
  group.BaseDocument.SetString("kind", "group");
  json.clear();
  ASSERT_EQ(group.AppendDocumentJson(json, 0, 0, 0), StatusCode::Success);
  EXPECT_EQ(json, "{\"kind\":\"group\"}");

  IoBytesSkippedEntryNested skipped;
  skipped.SetOffset(12);
  Value::Map document;
  ASSERT_EQ(skipped.CopyDocument(document, 1, 0, 0), StatusCode::Success);
  EXPECT_EQ(document.ToJson(), "{\"offset\":12}");
}

TEST(NestedDocument, CacheRebuildsOnlyOnChangeOrOtherOptions) {
  UserGroupNested group;
  group.SetId(1);
  Value::Map document;
  ASSERT_EQ(group.CopyDocument(document, 1, 0, 0), StatusCode::Success);
  EXPECT_FALSE(group.IsDocumentDirty());
  group.BaseDocument.SetString("marker", "x");  // not seen until the next rebuild
  ASSERT_EQ(group.CopyDocument(document, 1, 0, 0), StatusCode::Success);
  EXPECT_EQ(document.ToJson(), "{\"id\":1}");
  ASSERT_EQ(group.CopyDocument(document, 1, 0, 1), StatusCode::Success);
  EXPECT_EQ(document.ToJson(), "{\"id\":1,\"marker\":\"x\"}");
  group.SetId(2);
  EXPECT_TRUE(group.IsDocumentDirty());
  EXPECT_EQ(group.DocumentByteSize(1, 0, 1), std::string("marker").size() + 1 + 2 + 8);

  UserGroupNested copy(group);
  EXPECT_TRUE(copy.IsDocumentDirty());
  EXPECT_EQ(copy.GetId(), 2u);
  EXPECT_EQ(copy.BaseDocument.Size(), 0u);
}

TEST(EventDocument, PlainEventHasNoDocumentWriter) {
  Event event(EventType::None, false);
  std::string json;
  Value::Map document;
  EXPECT_EQ(event.AppendDocumentJson(json, 0, 0, 0), StatusCode::NotImplemented);
  EXPECT_EQ(event.CopyDocument(document, 0, 0, 0), StatusCode::NotImplemented);
  EXPECT_EQ(event.DocumentByteSize(0, 0, 0), 0u);
  EXPECT_TRUE(event.IsDocumentDirty());
}

}  // namespace
