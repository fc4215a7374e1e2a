#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "KdsDocumentFixtures.h"

namespace {

using KdsRead = KdsDocumentTest;

// A distinct value per field, from its bit and its document kind.
template <class T>
struct Tag {};
bool Sample(Tag<bool>, unsigned bit, const char*) { return bit % 2 == 1; }
uint32_t Sample(Tag<uint32_t>, unsigned bit, const char*) { return 4000000000u + bit; }
int32_t Sample(Tag<int32_t>, unsigned bit, const char*) { return static_cast<int32_t>(70000 + bit); }
uint64_t Sample(Tag<uint64_t>, unsigned bit, const char* kind) {
  if (std::string(kind) == "Time") return KdsDocumentTest::kTicks + bit * 10 + 3;
  if (std::string(kind) == "S64") return static_cast<uint64_t>(-static_cast<int64_t>(bit) - 1);
  return (uint64_t{1} << 60) + bit;
}
int64_t Sample(Tag<int64_t>, unsigned bit, const char*) { return -static_cast<int64_t>(bit) - 9; }
std::string Sample(Tag<std::string>, unsigned bit, const char*) {
  return "t\xc3\xa9" + std::to_string(bit);
}
FileSystemPath Sample(Tag<FileSystemPath>, unsigned bit, const char*) {
  return FileSystemPath("/p/" + std::to_string(bit));
}
CapabilitySet Sample(Tag<CapabilitySet>, unsigned bit, const char*) {
  return CapabilitySet((uint64_t{1} << (bit % 64)) | (uint64_t{1} << 63));
}
TextList Sample(Tag<TextList>, unsigned bit, const char*) { return {"a" + std::to_string(bit), "b"}; }
std::vector<UserGroupNested> Sample(Tag<std::vector<UserGroupNested>>, unsigned bit, const char*) {
  std::vector<UserGroupNested> groups(2);
  groups[0].SetId(bit);
  groups[0].SetName("g" + std::to_string(bit));
  groups[1].SetName(std::string("only-name"));
  return groups;
}
std::vector<PreviousProcessNested> Sample(Tag<std::vector<PreviousProcessNested>>, unsigned,
                                          const char*) {
  std::vector<PreviousProcessNested> previous(2);
  previous[0].SetArgs(TextList{"x", "y"});
  previous[0].SetArgsCount(9);
  previous[0].SetPath(FileSystemPath("/bin/x"));
  previous[1].SetArgs(TextList{});
  previous[1].SetPath(FileSystemPath("/bin/y"));
  return previous;
}
std::vector<IoBytesSkippedEntryNested> Sample(Tag<std::vector<IoBytesSkippedEntryNested>>,
                                              unsigned, const char*) {
  std::vector<IoBytesSkippedEntryNested> skipped(1);
  skipped[0].SetLength(4294967295u);
  skipped[0].SetOffset(0);
  return skipped;
}

template <class T>
bool Same(const T& a, const T& b) {
  return a == b;
}
bool Same(const UserGroupNested& a, const UserGroupNested& b) {
  return a.HasId() == b.HasId() && a.HasName() == b.HasName() && a.GetId() == b.GetId() &&
         a.GetName() == b.GetName();
}
bool Same(const PreviousProcessNested& a, const PreviousProcessNested& b) {
  return a.HasArgs() == b.HasArgs() && a.HasArgsCount() == b.HasArgsCount() &&
         a.HasPath() == b.HasPath() && a.GetArgs() == b.GetArgs() &&
         a.GetArgsCount() == b.GetArgsCount() && a.GetPath() == b.GetPath();
}
bool Same(const IoBytesSkippedEntryNested& a, const IoBytesSkippedEntryNested& b) {
  return a.HasLength() == b.HasLength() && a.HasOffset() == b.HasOffset() &&
         a.GetLength() == b.GetLength() && a.GetOffset() == b.GetOffset();
}
template <class T>
bool Same(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!Same(a[i], b[i])) return false;
  return true;
}

#define NV_RT_SET(name, kind, bit, keyed, merge, copy, element, kdsKind, flag, path) \
  NV_RT_SET_##kdsKind(name, kind, bit, kdsKind)
#define NV_RT_SET_None(...)
#define NV_RT_SET_ANY(name, kind, bit, kdsKind) \
  event.Set##name(Sample(Tag<NV_KIND_##kind>{}, bit, #kdsKind));
#define NV_RT_SET_Text NV_RT_SET_ANY
#define NV_RT_SET_Path NV_RT_SET_ANY
#define NV_RT_SET_U32 NV_RT_SET_ANY
#define NV_RT_SET_U64 NV_RT_SET_ANY
#define NV_RT_SET_S64 NV_RT_SET_ANY
#define NV_RT_SET_Bool NV_RT_SET_ANY
#define NV_RT_SET_Time NV_RT_SET_ANY
#define NV_RT_SET_Texts NV_RT_SET_ANY
#define NV_RT_SET_TextsAlways NV_RT_SET_ANY
#define NV_RT_SET_Docs NV_RT_SET_ANY

// Every field, keyed or not: same presence; a field with a document key also the same value.
#define NV_RT_CHECK(name, kind, bit, keyed, merge, copy, element, kdsKind, flag, path) \
  EXPECT_EQ(read.Has##name(), event.Has##name()) << #name;                           \
  NV_RT_VALUE_##kdsKind(name)
#define NV_RT_VALUE_None(name)
#define NV_RT_VALUE_ANY(name) \
  EXPECT_TRUE(read.Has##name()) << #name; \
  EXPECT_TRUE(Same(read.Get##name(), event.Get##name())) << #name;
#define NV_RT_VALUE_Text NV_RT_VALUE_ANY
#define NV_RT_VALUE_Path NV_RT_VALUE_ANY
#define NV_RT_VALUE_U32 NV_RT_VALUE_ANY
#define NV_RT_VALUE_U64 NV_RT_VALUE_ANY
#define NV_RT_VALUE_S64 NV_RT_VALUE_ANY
#define NV_RT_VALUE_Bool NV_RT_VALUE_ANY
#define NV_RT_VALUE_Time NV_RT_VALUE_ANY
#define NV_RT_VALUE_Texts NV_RT_VALUE_ANY
#define NV_RT_VALUE_TextsAlways NV_RT_VALUE_ANY
#define NV_RT_VALUE_Docs NV_RT_VALUE_ANY

template <class Class>
std::string WrittenWithAllFlags(Class& event) {
  std::string json;
  EXPECT_EQ(event.AppendDocumentJson(json, 1, 1, 1), 0);
  return json;
}

TEST_F(KdsRead, ProcessRoundTrip) {
  ProcessEvent event(false);
#define NV_FIELD NV_RT_SET
#include "EventFields.inc"
#include "ProcessEventFields.inc"
#undef NV_FIELD
  ProcessEvent read(false);
  ASSERT_EQ(read.ReadKdsJson(WrittenWithAllFlags(event)), 0);
#define NV_FIELD NV_RT_CHECK
#include "EventFields.inc"
#include "ProcessEventFields.inc"
#undef NV_FIELD
}

TEST_F(KdsRead, FileRoundTrip) {
  FileEvent event(false);
#define NV_FIELD NV_RT_SET
#include "EventFields.inc"
#include "FileEventFields.inc"
#undef NV_FIELD
  FileEvent read(false);
  ASSERT_EQ(read.ReadKdsJson(WrittenWithAllFlags(event)), 0);
#define NV_FIELD NV_RT_CHECK
#include "EventFields.inc"
#include "FileEventFields.inc"
#undef NV_FIELD
}

TEST_F(KdsRead, NetworkRoundTrip) {
  NetworkEvent event(false);
#define NV_FIELD NV_RT_SET
#include "EventFields.inc"
#include "NetworkEventFields.inc"
#undef NV_FIELD
  NetworkEvent read(false);
  ASSERT_EQ(read.ReadKdsJson(WrittenWithAllFlags(event)), 0);
#define NV_FIELD NV_RT_CHECK
#include "EventFields.inc"
#include "NetworkEventFields.inc"
#undef NV_FIELD
}

}  // namespace

namespace {

TEST_F(KdsRead, ProcessReaderEdgeCases) {
  struct Case {
    const char* what;
    const char* json;
    std::function<void(const ProcessEvent&)> check;
  };
  const Case cases[] = {
      {"empty object", "{}",
       [](const ProcessEvent& e) {
         EXPECT_FALSE(e.HasPid());
         EXPECT_FALSE(e.HasTimestamp());
         EXPECT_FALSE(e.HasArgs());
         EXPECT_FALSE(e.HasEventAction());
       }},
      {"pid below and above the 32-bit range", R"({"process":{"pid":-5,"parent":{"pid":4294967296}}})",
       [](const ProcessEvent& e) {
         EXPECT_FALSE(e.HasPid());
         EXPECT_FALSE(e.HasParentPid());
       }},
      {"pid at the top of the range and as text", R"({"process":{"pid":"1234","parent":{"pid":4294967295}}})",
       [](const ProcessEvent& e) {
         EXPECT_EQ(e.GetPid(), 1234);
         EXPECT_EQ(e.GetParentPid(), 4294967295u);
       }},
      {"non-text array elements are left out", R"({"process":{"args":["a",1,{"x":1},null,true]}})",
       [](const ProcessEvent& e) {
         EXPECT_EQ(e.GetArgs(), (TextList{"a", "1", "true"}));
         EXPECT_EQ(e.GetArgsCount(), 3u);
       }},
      {"args before args_count", R"({"process":{"args_count":7,"args":["a","b"]}})",
       [](const ProcessEvent& e) {
         EXPECT_EQ(e.GetArgs(), (TextList{"a", "b"}));
         EXPECT_EQ(e.GetArgsCount(), 7u);
       }},
      {"empty args", R"({"process":{"args":[],"session_leader":{"args":[]}}})",
       [](const ProcessEvent& e) {
         EXPECT_TRUE(e.HasArgs());
         EXPECT_TRUE(e.GetArgs().empty());
         EXPECT_EQ(e.GetArgsCount(), 0u);
         EXPECT_TRUE(e.HasSessionLeaderArgs());
         EXPECT_TRUE(e.HasSessionLeaderArgsCount());
       }},
      {"args that are no array", R"({"process":{"args":"a b"}})",
       [](const ProcessEvent& e) { EXPECT_FALSE(e.HasArgs()); }},
      {"supplemental groups: object, number, empty object",
       R"({"process":{"supplemental_groups":[{"id":5,"name":"adm"},3,{}]}})",
       [](const ProcessEvent& e) {
         const auto groups = e.GetSupplementalGroups();
         ASSERT_EQ(groups.size(), 2u);
         EXPECT_EQ(groups[0].GetId(), 5u);
         EXPECT_EQ(groups[0].GetName(), "adm");
         EXPECT_FALSE(groups[1].HasId());
         EXPECT_FALSE(groups[1].HasName());
       }},
      {"target and process", R"({"Target":{"process":{"pid":9}},"process":{"pid":7}})",
       [](const ProcessEvent& e) {
         EXPECT_EQ(e.GetTargetProcessId(), 9u);
         EXPECT_EQ(e.GetPid(), 7);
       }},
      {"non-object sections", R"({"Target":5,"process":{"pid":7,"parent":3,"Ext":[1]},"user":"root"})",
       [](const ProcessEvent& e) {
         EXPECT_FALSE(e.HasTargetProcessId());
         EXPECT_EQ(e.GetPid(), 7);
         EXPECT_FALSE(e.HasParentArgs());
         EXPECT_FALSE(e.HasEuid());
       }},
      {"diagnostic only at its own place",
       R"({"diagnostic":true,"process":{"diagnostic":true,"Ext":{"diagnostic":true}}})",
       [](const ProcessEvent& e) { EXPECT_FALSE(e.HasDiagnostic()); }},
      {"diagnostic", R"({"process":{"Ext":{"api":{"hidden":{"diagnostic":true}}}}})",
       [](const ProcessEvent& e) { EXPECT_TRUE(e.GetDiagnostic()); }},
      {"times that are no KDS time are present and 0",
       R"({"@timestamp":"yesterday","process":{"entry_leader":{"parent":{"start":17}}}})",
       [](const ProcessEvent& e) {
         EXPECT_TRUE(e.HasTimestamp());
         EXPECT_EQ(e.GetTimestamp(), 0u);
         EXPECT_TRUE(e.HasEntryLeaderParentStartTime());
         EXPECT_EQ(e.GetEntryLeaderParentStartTime(), 0u);
       }},
      {"the epoch", R"({"@timestamp":"1970-01-01T00:00:00.0Z"})",
       [](const ProcessEvent& e) { EXPECT_EQ(e.GetTimestamp(), 116444736000000000ull); }},
      {"keys of one relative are not read in another",
       R"({"process":{"parent":{"pid":10,"same_as_process":true,"entry_meta":{"type":"ssh"}},)"
       R"("entry_leader":{"command_line":"x","parent":{"entity_id":"p"}},)"
       R"("group_leader":{"entry_meta":{"type":"tty"}}}})",
       [](const ProcessEvent& e) {
         EXPECT_EQ(e.GetParentPid(), 10u);
         EXPECT_FALSE(e.HasSessionLeaderSameAsProcess());
         EXPECT_FALSE(e.HasEntryLeaderSameAsProcess());
         EXPECT_FALSE(e.HasGroupLeaderSameAsProcess());
         EXPECT_FALSE(e.HasEntryLeaderEntryMetaType());
         EXPECT_FALSE(e.HasParentCommandLine());
         EXPECT_EQ(e.GetEntryLeaderParentUniquePid(), "p");
       }},
      {"the parent's group leader is not the group leader",
       R"({"process":{"parent":{"group_leader":{"pid":3}},"entry_leader":{"args":["a","b"],"args_count":5}}})",
       [](const ProcessEvent& e) {
         EXPECT_EQ(e.GetParentGroupLeaderPid(), 3u);
         EXPECT_FALSE(e.HasGroupLeaderPid());
         EXPECT_EQ(e.GetEntryLeaderArgs().size(), 2u);
         EXPECT_EQ(e.GetEntryLeaderArgsCount(), 5u);
       }},
      {"a previous entry without args, an io range with only a length",
       R"({"process":{"previous":[{"executable":"/bin/a"},{"args":[],"args_count":"x"}],)"
       R"("io":{"bytes_skipped":[{"length":1,"offset":-1}]}}})",
       [](const ProcessEvent& e) {
         const auto previous = e.GetPrevious();
         ASSERT_EQ(previous.size(), 2u);
         EXPECT_FALSE(previous[0].HasArgs());
         EXPECT_EQ(previous[0].GetPath().Text(), "/bin/a");
         EXPECT_TRUE(previous[1].HasArgs());
         EXPECT_EQ(previous[1].GetArgsCount(), 0u);
         const auto skipped = e.GetIoBytesSkippedMeta();
         ASSERT_EQ(skipped.size(), 1u);
         EXPECT_FALSE(skipped[0].HasOffset());
         EXPECT_EQ(skipped[0].GetLength(), 1u);
       }},
      {"exit code as its unsigned value", R"({"process":{"exit_code":4294967295}})",
       [](const ProcessEvent& e) { EXPECT_EQ(e.GetExitCode(), 4294967295u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessEvent event(false);
    EXPECT_EQ(event.ReadKdsJson(c.json), 0);
    c.check(event);
  }
}

TEST_F(KdsRead, TextThatIsNoObjectTouchesNothing) {
  for (const char* text : {"[1]", "\"s\"", "not json", "", "{\"process\":{\"pid\":1}} trailing",
                           "{\"process\":{\"pid\":1}"}) {
    SCOPED_TRACE(text);
    ProcessEvent process(false);
    FileEvent file(false);
    NetworkEvent network(false);
    Value::Map before;
    process.CopyDocument(before, 0, 0, 0);
    EXPECT_LT(process.ReadKdsJson(text), 0);
    EXPECT_LT(file.ReadKdsJson(text), 0);
    EXPECT_LT(network.ReadKdsJson(text), 0);
    EXPECT_FALSE(process.IsDocumentDirty());
    EXPECT_FALSE(process.HasPid());
    EXPECT_FALSE(file.HasPid());
    EXPECT_FALSE(network.HasPid());
  }
}

TEST_F(KdsRead, FileAndNetworkReaders) {
  {
    FileEvent e(false);
    ASSERT_EQ(e.ReadKdsJson(R"({"file":{"path":"/a","hash":{"sha256":"ff"}},"process":{"pid":4,)"
                            R"("uptime":1.5,"parent":{"pid":2}},"event":{"action":["x",null,"y"]},)"
                            R"("destination":{"port":1}})"),
              0);
    EXPECT_EQ(e.GetFilePath().Text(), "/a");
    EXPECT_EQ(e.GetSha256(), "ff");
    EXPECT_EQ(e.GetPid(), 4);
    EXPECT_EQ(e.GetParentPid(), 2u);
    EXPECT_FALSE(e.HasProcessUptime());
    EXPECT_FALSE(e.HasFileName());
    EXPECT_EQ(e.GetEventAction(), (TextList{"x", "y"}));
  }
  {
    FileEvent e(false);
    ASSERT_EQ(e.ReadKdsJson(R"({"file":"x","process":{"uptime":-3}})"), 0);
    EXPECT_FALSE(e.HasFilePath());
    EXPECT_EQ(e.GetProcessUptime(), -3);
  }
  {
    NetworkEvent e(false);
    ASSERT_EQ(e.ReadKdsJson(R"({"file":{"path":"/a"},"source":{"port":70000,"bytes":-2},)"
                            R"("destination":{"port":80},"process":{"parent":{"pid":3}}})"),
              0);
    EXPECT_EQ(e.GetSourcePort(), 70000u);
    EXPECT_EQ(static_cast<int64_t>(e.GetSourceBytes()), -2);
    EXPECT_EQ(e.GetDestinationPort(), 80u);
    EXPECT_FALSE(e.HasPid());
  }
}

// A second document adds to the first; fields it does not name keep their values.
TEST_F(KdsRead, DocumentsMerge) {
  ProcessEvent e(false);
  ASSERT_EQ(e.ReadKdsJson(R"({"process":{"pid":1,"name":"a"}})"), 0);
  ASSERT_EQ(e.ReadKdsJson(R"({"process":{"pid":2}})"), 0);
  EXPECT_EQ(e.GetPid(), 2);
  EXPECT_EQ(e.GetProcessName(), "a");
  EXPECT_TRUE(e.IsDocumentDirty());
}

// What the writer gives an event without arguments and actions reads back as empty lists.
TEST_F(KdsRead, EmptyListsOfAWrittenDocument) {
  ProcessEvent written(false);
  written.SetTimestamp(0);
  std::string json;
  ASSERT_EQ(written.AppendDocumentJson(json, 0, 0, 0), 0);
  ProcessEvent e(false);
  ASSERT_EQ(e.ReadKdsJson(json), 0);
  EXPECT_TRUE(e.HasEventAction());
  EXPECT_TRUE(e.HasEventCategory());
  EXPECT_TRUE(e.HasEventTypeKds());
  EXPECT_TRUE(e.HasArgs());
  EXPECT_TRUE(e.HasParentArgs());
  EXPECT_TRUE(e.GetParentArgs().empty());
  EXPECT_EQ(e.GetParentArgsCount(), 0u);
  EXPECT_EQ(e.GetTimestamp(), 116444736000000000ull);
}

}  // namespace
