#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iterator>
#include <string>

#include "KdsDocumentFixtures.h"

namespace {

using KdsWrite = KdsDocumentTest;

TEST_F(KdsWrite, GoldenDocuments) {
  struct Case {
    const char* golden;
    std::function<std::shared_ptr<Event>()> make;
    uint8_t session, diagnostic;
  };
  auto exec = [] {
    auto e = MakeProcessEvent(false);
    FillExec(*e);
    return std::static_pointer_cast<Event>(e);
  };
  const Case cases[] = {
      {"process-exec-session-off", exec, 0, 0},
      {"process-exec-session-on", exec, 1, 0},
      {"process-exec-diagnostic", exec, 0, 1},
      {"process-empty", [] { return std::static_pointer_cast<Event>(MakeProcessEvent(false)); }, 1, 1},
      {"file-rename",
       [] {
         auto e = MakeFileEvent(false);
         FillRename(*e);
         return std::static_pointer_cast<Event>(e);
       },
       0, 0},
      {"network-connection",
       [] {
         auto e = MakeNetworkEvent(false);
         FillConnection(*e);
         return std::static_pointer_cast<Event>(e);
       },
       1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    auto event = c.make();
    EXPECT_EQ(Render(*event, c.session, c.diagnostic), Golden(c.golden));
  }
}

}  // namespace

namespace {

// Sections and base documents, on a file event whose document has no text[]! key under
// `process` and no envelope unless a kind is set.
TEST_F(KdsWrite, SectionRule) {
  struct Case {
    const char* what;
    const char* base;
    std::function<void(FileEvent&)> fill;
    uint8_t session, diagnostic;
    const char* expected;
  };
  const char* kEmptyEvent = R"("event":{"action":[],"category":[],"type":[]})";
  auto with = [&](const char* rest) { return std::string("{") + kEmptyEvent + rest + "}"; };
  const std::string expected[] = {
      with(""),
      with(R"(,"process":{"Ext":{}})"),
      with(R"(,"process":{"entity_id":"u"})"),
      with(R"(,"process":{"entity_id":"u","entry_leader":{"entity_id":"e"},"parent":{"group_leader":{"entity_id":"g"}}})"),
      with(R"(,"process":{"Ext":{"ancestry":["a"]}})"),
      with(R"(,"process":{"Ext":{"ancestry":["a"],"api":{"hidden":{"diagnostic":false}}}})"),
      R"({"event":{"action":["base","new"],"category":[],"type":[]},"process":{"Ext":{"keep":1}}})",
      R"({"event":{"action":[],"category":[],"type":"text"},"message":"new"})",
      R"({"event":{"action":[],"category":[],"type":[]},"process":{"pid":7}})",
      R"({"event":{"action":[],"category":[],"type":[]},"file":{"path":"/b"},"process":{"pid":7}})",
  };
  const Case cases[] = {
      {"nothing present", "{}", [](FileEvent&) {}, 1, 1, expected[0].c_str()},
      {"a present empty list stores its sections", "{}",
       [](FileEvent& e) { e.SetProcessAncestry(TextList{}); }, 0, 0, expected[1].c_str()},
      {"leader ids need session data", "{}",
       [](FileEvent& e) {
         e.SetUniquePid(std::string("u"));
         e.SetEntryLeaderUniquePid(std::string("e"));
         e.SetParentGroupLeaderUniquePid(std::string("g"));
       },
       0, 1, expected[2].c_str()},
      {"leader ids with session data", "{}",
       [](FileEvent& e) {
         e.SetUniquePid(std::string("u"));
         e.SetEntryLeaderUniquePid(std::string("e"));
         e.SetParentGroupLeaderUniquePid(std::string("g"));
       },
       1, 0, expected[3].c_str()},
      {"diagnostic keys need the diagnostic flag", "{}",
       [](FileEvent& e) {
         e.SetProcessAncestry(TextList{"a"});
         e.SetDiagnostic(false);
       },
       1, 0, expected[4].c_str()},
      {"diagnostic keys with the flag", "{}",
       [](FileEvent& e) {
         e.SetProcessAncestry(TextList{"a"});
         e.SetDiagnostic(false);
       },
       0, 1, expected[5].c_str()},
      {"base lists are extended and base sections written in place",
       R"({"event":{"action":["base"]},"process":{"Ext":{"keep":1}}})",
       [](FileEvent& e) { e.AddEventAction("new"); }, 0, 0, expected[6].c_str()},
      {"a scalar replaces, a list cannot extend a text", R"({"event":{"type":"text"},"message":"old"})",
       [](FileEvent& e) {
         e.AddEventTypeKds("start");
         e.SetEventMessage(std::string("new"));
       },
       0, 0, expected[7].c_str()},
      {"a section replaces a base value that is no map", R"({"process":"text"})",
       [](FileEvent& e) { e.SetPid(7); }, 0, 0, expected[8].c_str()},
      {"a base path is replaced, untouched base text stays", R"({"file":{"path":"/a"}})",
       [](FileEvent& e) {
         e.SetFilePath(FileSystemPath("/b"));
         e.SetPid(7);
       },
       0, 0, expected[9].c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileEvent event(false);
    ASSERT_EQ(event.BaseDocument.ParseJson(c.base, false), 0);
    c.fill(event);
    EXPECT_EQ(Render(event, c.session, c.diagnostic), c.expected);
  }
}

TEST_F(KdsWrite, EnvelopeKeysWin) {
  NetworkEvent event(false);
  event.SetEventKind(std::string("alert"));
  event.SetEventDocType(4);
  event.BaseDocument.ParseJson(R"({"data_stream":{"type":"mine"},"labels":{"team":"blue"}})",
                               false);
  Value::Map document;
  ASSERT_EQ(event.CopyDocument(document, 0, 0, 0), 0);
  std::string text;
  EXPECT_EQ(document.GetAtPath("event.kind", text), 0);
  EXPECT_EQ(text, "event");
  EXPECT_EQ(document.GetAtPath("data_stream.type", text), 0);
  EXPECT_EQ(text, "logs");
  EXPECT_EQ(document.GetAtPath("labels.team", text), 0);
  EXPECT_EQ(text, "blue");
}

TEST_F(KdsWrite, TimeText) {
  struct Case {
    uint64_t ticks;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.0Z"},
      {1500000, "1970-01-01T00:00:00.0Z"},
      {116444736000000000ull + 1500000, "1970-01-01T00:00:00.15Z"},
      {kTicks + 1, "2024-12-30T02:40:00.0000001Z"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Another time in the same document: a time is formatted once per rendering, not reused
    // for a different one.
    const Case& created = cases[(i + 3) % std::size(cases)];
    SCOPED_TRACE(c.ticks);
    FileEvent event(false);
    event.SetTimestamp(c.ticks);
    event.SetEventCreated(created.ticks);
    Value::Map document;
    ASSERT_EQ(event.CopyDocument(document, 0, 0, 0), 0);
    std::string text;
    EXPECT_EQ(document.GetString("@timestamp", text), 0);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(document.GetAtPath("event.created", text), 0);
    EXPECT_EQ(text, created.text);
  }
}

// The cached document is served until a setter or other flags; the third flag changes no key
// but a change of it still renders again.
TEST_F(KdsWrite, CachedDocumentAndFlags) {
  ProcessEvent event(false);
  event.SetEntryLeaderPid(3);
  const std::string plain = Render(event, 0, 0);
  EXPECT_EQ(Render(event, 1, 0).find("entry_leader") != std::string::npos, true);
  EXPECT_EQ(Render(event, 0, 0), plain);

  event.BaseDocument.SetString("marker", "base");
  EXPECT_EQ(Render(event, 0, 0), plain);
  const std::string third = Render(event, 0, 0, 1);
  EXPECT_NE(third.find("marker"), std::string::npos);
  event.BaseDocument.Clear();
  EXPECT_EQ(Render(event, 0, 0, 1), third);
  event.SetPid(5);
  EXPECT_EQ(Render(event, 0, 0, 1).find("marker"), std::string::npos);
  EXPECT_FALSE(event.IsDocumentDirty());
}

// Element documents carry the writer's diagnostic and third flags down.
TEST_F(KdsWrite, ElementDocuments) {
  ProcessEvent event(false);
  std::vector<PreviousProcessNested> previous(2);
  previous[0].SetPath(FileSystemPath("/bin/sh"));
  previous[1].SetArgs(TextList{"a", "b"});
  event.SetPrevious(previous);
  std::vector<IoBytesSkippedEntryNested> skipped(1);
  skipped[0].SetLength(4);
  skipped[0].SetOffset(8);
  event.SetIoBytesSkippedMeta(skipped);
  event.SetSupplementalGroups({});
  Value::Map document;
  ASSERT_EQ(event.CopyDocument(document, 1, 0, 0), 0);
  Value::Map process;
  ASSERT_EQ(document.GetMap("process", process), 0);
  std::string json;
  process.AppendJson(json);
  EXPECT_NE(json.find(R"("io":{"bytes_skipped":[{"length":4,"offset":8}]})"), std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("previous":[{"args":[],"executable":"/bin/sh"},{"args":["a","b"],"args_count":2}])"),
            std::string::npos)
      << json;
  EXPECT_EQ(json.find("supplemental_groups"), std::string::npos) << json;
}

}  // namespace

namespace {

// Sets a field while its document is being rendered, once.
class SetDuringRender : public FileEvent {
 public:
  SetDuringRender() : FileEvent(false) {}

 private:
  void WriteOwnKeys(KdsDocumentWriter&) const override {
    if (!done_.exchange(true)) const_cast<SetDuringRender*>(this)->SetPid(2);
  }
  mutable std::atomic<bool> done_{false};
};

TEST_F(KdsWrite, ASetterDuringARenderLeadsToAnother) {
  SetDuringRender event;
  event.SetPid(1);
  EXPECT_NE(Render(event, 0, 0).find(R"("pid":1)"), std::string::npos);
  EXPECT_TRUE(event.IsDocumentDirty());
  EXPECT_NE(Render(event, 0, 0).find(R"("pid":2)"), std::string::npos);
  EXPECT_FALSE(event.IsDocumentDirty());
}

}  // namespace
