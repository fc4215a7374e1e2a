#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FileScoreRestore.h"
#include "ScoringFixture.h"

namespace {

// Quarantine as the restore sees it: the entries it lists and the restores asked of it.
class FakeQuarantineStore : public FileScore::QuarantineStore {
 public:
  StatusCode List(std::vector<std::shared_ptr<QuarantineRecord>>& out) override {
    ++listings;
    if (listAnswer != StatusCode::Success) return listAnswer;
    out = records;
    return StatusCode::Success;
  }
  StatusCode Restore(const std::shared_ptr<QuarantineRecord>& record) override {
    restored.push_back(record);
    const auto answer = restoreAnswers.find(record.get());
    if (answer == restoreAnswers.end()) return StatusCode::Success;
    return answer->second;
  }

  std::shared_ptr<QuarantineRecord> Add(const std::string& path, const std::string& eventId) {
    auto record = std::make_shared<QuarantineRecord>();
    std::string alert = R"({"file":{"path":")" + path +
                        R"(","hash":{"md5":"m-)" + eventId + R"(","sha1":"s1-)" + eventId +
                        R"(","sha256":"s256-)" + eventId + R"("}})";
    if (!eventId.empty()) alert += R"(,"event":{"id":")" + eventId + R"("})";
    alert += "}";
    EXPECT_EQ(record->alert.ParseJson(alert, false), StatusCode::Success) << alert;
    record->quarantinePath = "/volume/.nquarantine/" + eventId;
    records.push_back(record);
    return record;
  }

  std::vector<std::shared_ptr<QuarantineRecord>> records;
  std::vector<std::shared_ptr<QuarantineRecord>> restored;
  std::map<const QuarantineRecord*, StatusCode> restoreAnswers;
  StatusCode listAnswer = StatusCode::Success;
  int listings = 0;
};

class ExceptedRestore : public ScoringFixture {
 protected:
  // The documents sent after the first `from`.
  std::vector<std::shared_ptr<Value::Map>> SentEvents(size_t from = 0) {
    std::vector<std::shared_ptr<Value::Map>> events;
    const std::vector<std::string> sent = Alerts();
    for (size_t i = from; i < sent.size(); ++i) {
      const std::string& json = sent[i];
      auto event = std::make_shared<Value::Map>();
      EXPECT_EQ(event->ParseJson(json, false), StatusCode::Success);
      events.push_back(event);
    }
    return events;
  }
  static std::string At(const Value::Map& document, const char* path) {
    std::string text;
    return document.GetAtPath(path, text) == StatusCode::Success ? text : "<absent>";
  }

  FakeQuarantineStore store_;
};

TEST_F(ExceptedRestore, OnlyUserExceptedEntriesAreRestoredEachWithItsEvent) {
  const auto userExcepted = store_.Add("/srv/tools/user-excepted", "alert-1");
  store_.Add("/srv/tools/global-excepted", "alert-2");
  store_.Add("/srv/tools/not-excepted", "alert-3");
  SetExceptions("/srv/tools/user-excepted", "/srv/tools/global-excepted");

  FileScore::RestoreExceptedFiles(store_, FileScore::HashSettings{});

  ASSERT_EQ(store_.restored.size(), 1u);
  EXPECT_EQ(store_.restored.front(), userExcepted);
  const auto events = SentEvents();
  ASSERT_EQ(events.size(), 1u);
  const Value::Map& event = *events.front();
  EXPECT_EQ(At(event, "event.action"), "endpoint_unquarantine");
  EXPECT_EQ(At(event, "event.outcome"), "success");
  EXPECT_EQ(At(event, "event.Ext.correlation.id"), "alert-1");
  EXPECT_NE(At(event, "event.id"), "alert-1") << "the event has an id of its own";
  EXPECT_NE(At(event, "event.id"), "<absent>");
  EXPECT_NE(At(event, "@timestamp"), "<absent>");
  EXPECT_NE(At(event, "event.created"), "<absent>");
  EXPECT_EQ(At(event, "file.name"), "user-excepted");
  EXPECT_EQ(At(event, "file.path"), "/srv/tools/user-excepted");
  EXPECT_EQ(At(event, "file.Ext.original.path"), "/srv/tools/user-excepted");
  EXPECT_EQ(At(event, "file.hash.sha256"), "s256-alert-1");
  const std::string json = event.ToJson();
  EXPECT_NE(json.find(R"("category":["file"])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("type":["change"])"), std::string::npos) << json;
}

TEST_F(ExceptedRestore, EventFieldsFollowTheRestoreAndTheStoredAlert) {
  struct Case {
    const char* name;
    StatusCode restoreAnswer;
    std::string eventId;
    FileScore::HashSettings hashes;
    std::string outcome;
    std::string correlation;
    std::string sha1;
  };
  const std::vector<Case> cases = {
      {"restored", StatusCode::Success, "a-1", {false, false}, "success", "a-1", "<absent>"},
      {"restore failed", StatusCode::AlreadyExists, "a-2", {false, false}, "failure", "a-2",
       "<absent>"},
      {"alert without id", StatusCode::Success, "", {false, false}, "success", "", "<absent>"},
      {"with SHA-1", StatusCode::Success, "a-3", {true, true}, "success", "a-3", "s1-a-3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeQuarantineStore store;
    const auto record = store.Add("/srv/excepted", c.eventId);
    store.restoreAnswers[record.get()] = c.restoreAnswer;
    SetExceptions("/srv/excepted", "");
    const size_t before = Alerts().size();

    FileScore::RestoreExceptedFiles(store, c.hashes);

    EXPECT_EQ(store.restored.size(), 1u);
    const auto events = SentEvents(before);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(At(*events.front(), "event.outcome"), c.outcome);
    EXPECT_EQ(At(*events.front(), "event.Ext.correlation.id"), c.correlation);
    EXPECT_EQ(At(*events.front(), "file.hash.sha1"), c.sha1);
    EXPECT_EQ(At(*events.front(), "file.hash.md5"), "<absent>") << "only SHA-1 and SHA-256";
  }
}

TEST_F(ExceptedRestore, AFailedListingRestoresAndSendsNothing) {
  store_.Add("/srv/excepted", "alert-1");
  store_.listAnswer = StatusCode::IoError;
  SetExceptions("/srv/excepted", "");

  FileScore::RestoreExceptedFiles(store_, FileScore::HashSettings{});

  EXPECT_EQ(store_.listings, 1);
  EXPECT_TRUE(store_.restored.empty());
  EXPECT_TRUE(Alerts().empty());
}

TEST_F(ExceptedRestore, ARefusedEventIsLoggedWithTheFormerPathAndTheRestStillGo) {
  store_.Add("/srv/first-excepted", "alert-1");
  store_.Add("/srv/second-excepted", "alert-2");
  auto user = std::make_shared<Value::Map>(
      Json(PathList({"/srv/first-excepted", "/srv/second-excepted"})));
  Exceptionlist::Global().Set(user, nullptr);
  output_.output->answer = StatusCode::Canceled;
  LogCapture log;

  FileScore::RestoreExceptedFiles(store_, FileScore::HashSettings{});

  EXPECT_EQ(store_.restored.size(), 2u);
  EXPECT_EQ(log.Count("Failed to send alert for [/srv/first-excepted]"), 1u);
  EXPECT_EQ(log.Count("Failed to send alert for [/srv/second-excepted]"), 1u);
}

}  // namespace
