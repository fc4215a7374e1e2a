#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DocumentVolumeMonitor.h"
#include "EnrichmentCommon.h"
#include "EventDocumentSender.h"
#include "EventFilterList.h"
#include "EventOptions.h"
#include "Hash.h"
#include "ProcessCache.h"
#include "UniqueLimits.h"
#include "Value.h"
#include "support/CacheEntries.h"
#include "support/DocumentConsumer.h"
#include "support/LogCapture.h"

namespace {

class Sender : public ::testing::Test {
 protected:
  void SetUp() override {
    EventOptions::Global().Reset();
    sender_ = std::make_unique<EventDocumentSender>(EventDocumentSender::Collaborators{
        &cache_, &filters_, &limits_, &volume_, &sendMask_, consumer_.Output()});
    ASSERT_EQ(cache_.Insert(MakeEntry(10, "entity-10")), StatusCode::Success);
    ASSERT_EQ(cache_.Insert(MakeEntry(11, "entity-11")), StatusCode::Success);
  }
  void TearDown() override { EventOptions::Global().Reset(); }

  static std::shared_ptr<ProcessEvent> Process(uint32_t opcode, const std::string& executable,
                                               int32_t pid = 10) {
    auto event = MakeProcessEvent(true);
    event->SetOpcode(opcode);
    event->SetPid(pid);
    event->SetProcessPath(FileSystemPath(executable));
    event->SetProcessName(executable.substr(executable.rfind('/') + 1));
    return event;
  }
  static uint64_t JsonSize(const std::shared_ptr<Event>& event) {
    Value::Map document;
    event->CopyDocument(document, 0, 0, 0);
    return document.ToJson().size();
  }
  bool Has(size_t i, const std::string& path) {
    Value::Map value;
    return consumer_.Documents().at(i).document.GetAtPath(path, value) == StatusCode::Success;
  }

  ProcessCache cache_;
  EventFilterList filters_;
  UniqueLimits limits_;
  DocumentVolumeMonitor volume_;
  std::atomic<uint32_t> sendMask_{14};
  std::unique_ptr<EventDocumentSender> sender_;
  DocumentConsumer consumer_;
};

TEST_F(Sender, TypesMasksAndOperationNames) {
  struct Case {
    const char* name;
    std::shared_ptr<Event> event;
    uint32_t mask;
    uint32_t kind;
    const char* operation;  // "" for events without one
    bool sent;
    const char* logged;
  };
  const Case cases[] = {
      {"already running", Process(3, "/bin/a"), 14, DocumentVolumeMonitor::ProcessEvents,
       "already_running", true, nullptr},
      {"process bit clear", Process(3, "/bin/a"), 6, DocumentVolumeMonitor::ProcessEvents,
       "already_running", false, nullptr},
      {"invalid opcode still sent", Process(20, "/bin/a"), 14, DocumentVolumeMonitor::ProcessEvents,
       "unknown", true, "Invalid opcode: 20"},
      {"file", MakeFileEvent(true), 14, DocumentVolumeMonitor::FileEvents, "", true, nullptr},
      {"network bit clear", MakeNetworkEvent(true), 10, DocumentVolumeMonitor::NetworkEvents, "",
       false, nullptr},
      {"registry events are never sent", std::make_shared<Event>(static_cast<EventType>(5), true),
       0xffffffff & ~16u, DocumentVolumeMonitor::RegistryEvents, "", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    volume_.Reset();
    consumer_.Clear();
    sendMask_.store(c.mask);
    LogCapture log({LogError});
    sender_->Send(c.event);
    EXPECT_EQ(consumer_.Count(), c.sent ? 1u : 0u);
    const DocumentVolumeMonitor::Counts counts = volume_.Get(c.kind);
    EXPECT_EQ(counts.sent, c.sent ? 1u : 0u);
    EXPECT_EQ(counts.suppressed, c.sent ? 0u : 1u);
    EXPECT_EQ(counts.suppressedBytes, 0u) << "suppressed before the document is made";
    EXPECT_EQ(counts.sentBytes, c.sent ? JsonSize(c.event) : 0u);
    if (c.sent) {
      // The text goes along so that the output need not render it again: it must be this
      // document's.
      const std::vector<DocumentConsumer::Received> received = consumer_.Documents();
      ASSERT_EQ(received.size(), 1u);
      EXPECT_EQ(received[0].json, received[0].document.ToJson());
    }
    if (*c.operation != '\0') {
      EXPECT_EQ(volume_.Get(c.kind, c.operation), counts);
    }
    EXPECT_EQ(log.Count("Invalid opcode"), c.logged != nullptr ? 1u : 0u);
  }
}

TEST_F(Sender, UnknownTypesAreNeitherSentNorCounted) {
  LogCapture log({LogError});
  sender_->Send(std::make_shared<Event>(static_cast<EventType>(6), true));
  EXPECT_EQ(log.Count("Unknown event document to send, type: 6"), 1u);
  EXPECT_EQ(consumer_.Count(), 0u);
  for (uint32_t kind = 1; kind <= DocumentVolumeMonitor::kKindCount; ++kind)
    EXPECT_EQ(volume_.Get(kind), DocumentVolumeMonitor::Counts{}) << kind;
}

TEST_F(Sender, DiagnosticEventsOnlyWhenTheirFieldsAreEmitted) {
  auto event = Process(1, "/bin/a");
  event->SetDiagnostic(true);
  sender_->Send(event);
  EXPECT_EQ(consumer_.Count(), 0u);
  EXPECT_EQ(volume_.Get(DocumentVolumeMonitor::ProcessEvents).suppressed, 1u);
  sender_->GetSettings().EmitDiagnosticFields.Set(true);
  sender_->Send(event);
  EXPECT_EQ(consumer_.Count(), 1u);
}

TEST_F(Sender, CapabilitiesOnlyWhenEnabled) {
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    consumer_.Clear();
    sender_->GetSettings().EnableCaps.Set(enabled);
    auto event = Process(5, "/bin/a");
    event->SetCapPermitted(TextList{"CAP_CHOWN"});
    event->SetCapEffective(TextList{"CAP_KILL"});
    sender_->Send(event);
    ASSERT_EQ(consumer_.Count(), 1u);
    EXPECT_EQ(Has(0, "process.thread.capabilities"), enabled);
    EXPECT_EQ(event->HasCapPermitted(), enabled) << "the change stays in the event";
  }
}

TEST_F(Sender, EventFilterListsSuppressWithTheDocumentsSize) {
  FilterLib::FilterList global;
  global.Add(NameFilter("noisy"));
  filters_.SetGlobal(std::move(global));
  auto noisy = Process(5, "/bin/noisy");
  sender_->Send(noisy);
  sender_->Send(Process(5, "/bin/quiet"));
  ASSERT_EQ(consumer_.Count(), 1u);
  const auto counts = volume_.Get(DocumentVolumeMonitor::ProcessEvents);
  EXPECT_EQ(counts.suppressed, 1u);
  EXPECT_EQ(counts.suppressedBytes, JsonSize(noisy));
  EXPECT_GT(counts.suppressedBytes, 0u);

  FilterLib::FilterList user;
  user.Add(NameFilter("quiet"));
  filters_.SetUser(std::move(user));
  sender_->Send(Process(5, "/bin/quiet"));
  EXPECT_EQ(consumer_.Count(), 1u) << "the user list matches too";
  filters_.Clear();
  sender_->Send(Process(5, "/bin/noisy"));
  EXPECT_EQ(consumer_.Count(), 2u);
}

TEST_F(Sender, UniquenessLimitsPerProcess) {
  struct Case {
    const char* name;
    uint64_t limit;
    uint64_t history;
    std::vector<std::string> fields;
    // Executable and pid of each event, and whether it is sent.
    std::vector<std::tuple<const char*, int32_t, bool>> events;
  };
  const Case cases[] = {
      {"limit 2", 2, 100, {"process.executable"},
       {{"/bin/a", 10, true}, {"/bin/a", 10, true}, {"/bin/a", 10, false}, {"/bin/b", 10, true},
        {"/bin/a", 11, true}}},
      {"limit 0 is limit 1", 0, 100, {"process.executable"},
       {{"/bin/a", 10, true}, {"/bin/a", 10, false}}},
      {"a history of 1 forgets", 1, 1, {"process.executable"},
       {{"/bin/a", 10, true}, {"/bin/b", 10, true}, {"/bin/a", 10, true}, {"/bin/a", 10, false}}},
      {"several fields", 1, 100, {"process.executable", "process.name"},
       {{"/bin/a", 10, true}, {"/bin/a", 10, false}}},
      {"a field the document lacks", 1, 100, {"process.executable", "user.name"},
       {{"/bin/a", 10, true}, {"/bin/a", 10, true}}},
      {"an event of an uncached process", 1, 100, {"process.executable"},
       {{"/bin/a", 99, true}, {"/bin/a", 99, true}}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh processes for each case.
    cache_.LiveEntries().Clear();
    ASSERT_EQ(cache_.Insert(MakeEntry(10, "entity-10-" + std::to_string(round))), StatusCode::Success);
    ASSERT_EQ(cache_.Insert(MakeEntry(11, "entity-11-" + std::to_string(round))), StatusCode::Success);
    ++round;
    limits_.Replace({UniqueLimits::MakeRule(c.limit, c.history, c.fields)});
    for (size_t i = 0; i < c.events.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& [executable, pid, expected] = c.events[i];
      consumer_.Clear();
      sender_->Send(Process(5, executable, pid));
      EXPECT_EQ(consumer_.Count(), expected ? 1u : 0u);
    }
  }
}

TEST_F(Sender, RuleKeysAreTheDigestOfTheJoinedFields) {
  for (const auto& [fields, joined] :
       std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"a", "b"}, "a||b"}, {{"b", "a"}, "b||a"}, {{"process.executable"}, "process.executable"},
           {{}, ""}}) {
    DigestSet expected;
    ASSERT_EQ(Hash::ComputeDigests(joined.data(), joined.size(), expected, false, false, true),
              StatusCode::Success);
    const UniqueEventRule rule = UniqueLimits::MakeRule(1, 1, fields);
    std::string hex;
    for (uint8_t byte : rule.key) {
      static const char digits[] = "0123456789abcdef";
      hex += digits[byte >> 4];
      hex += digits[byte & 15];
    }
    EXPECT_EQ(hex, expected.sha256) << joined;
    EXPECT_EQ(rule.fields, fields);
  }
}

TEST_F(Sender, ALimitKeepsItsCountsWhenTheListIsReplacedWithTheSameFields) {
  limits_.Replace({UniqueLimits::MakeRule(1, 100, {"process.executable"})});
  sender_->Send(Process(5, "/bin/a"));
  limits_.Replace({UniqueLimits::MakeRule(1, 100, {"process.executable"})});
  sender_->Send(Process(5, "/bin/a"));
  EXPECT_EQ(consumer_.Count(), 1u);
  limits_.Replace({UniqueLimits::MakeRule(1, 100, {"process.name"})});
  sender_->Send(Process(5, "/bin/a"));
  EXPECT_EQ(consumer_.Count(), 2u) << "other fields, another limit";
}

TEST_F(Sender, AFailingOutputOrDocumentCountsNothing) {
  consumer_.answer = StatusCode::Canceled;
  sender_->Send(Process(5, "/bin/a"));
  EXPECT_EQ(volume_.Get(DocumentVolumeMonitor::ProcessEvents), DocumentVolumeMonitor::Counts{});
  consumer_.answer = StatusCode::Success;
  auto undocumented = std::make_shared<UndocumentedEntry>();
  undocumented->SetOpcode(5);
  sender_->Send(undocumented);
  EXPECT_EQ(consumer_.Count(), 0u);
  EXPECT_EQ(volume_.Get(DocumentVolumeMonitor::ProcessEvents), DocumentVolumeMonitor::Counts{});
  consumer_.answer = StatusCode::Success;
  sender_->Send(Process(5, "/bin/a"));
  EXPECT_EQ(volume_.Get(DocumentVolumeMonitor::ProcessEvents).sent, 1u);
}

TEST_F(Sender, TheUninstallProcessMarksItsDocument) {
  auto uninstall = Process(5, "/opt/Norvane/Zivededi/norvane-endpoint");
  uninstall->SetCommandLine(std::string("norvane-endpoint uninstall"));
  sender_->Send(uninstall);
  sender_->Send(Process(5, "/bin/a"));
  const auto documents = consumer_.Documents();
  ASSERT_EQ(documents.size(), 2u);
  EXPECT_TRUE(documents[0].mark);
  EXPECT_FALSE(documents[1].mark);
}

// The quick look at the command line must not turn away what the full rule accepts.
TEST(SenderUninstall, TheQuickLookAgreesWithTheEnrichmentRule) {
  const struct {
    bool process;
    const char* path;  // nullptr: not assigned
    const char* line;
    bool expected;
  } cases[] = {
      {true, "/opt/norvane/norvane-endpoint", "norvane-endpoint uninstall --force", true},
      {true, "/opt/ostrel/ostrel-sentinel", "uninstall", true},
      {true, "/opt/norvane/norvane-endpoint", "norvane-endpoint UNINSTALL", false},
      {true, "/opt/norvane/norvane-endpoint", "norvane-endpoint run", false},
      {true, "/opt/norvane/norvane-endpoint", nullptr, false},
      {true, nullptr, "norvane-endpoint uninstall", false},
      {true, "/usr/bin/uninstall", "uninstall", false},
      {false, "/opt/norvane/norvane-endpoint", "norvane-endpoint uninstall", false},
  };
  for (const auto& c : cases) {
    std::shared_ptr<Event> event = c.process ? std::shared_ptr<Event>(std::make_shared<ProcessEvent>(false))
                                             : std::make_shared<NetworkEvent>(false);
    if (c.path != nullptr) event->SetProcessPath(FileSystemPath(c.path));
    if (c.line != nullptr) event->SetCommandLine(std::string(c.line));
    EXPECT_EQ(EventDocumentSender::IsUninstallProcess(event), c.expected)
        << (c.path ? c.path : "-") << " " << (c.line ? c.line : "-");
    EXPECT_EQ(EventDocumentSender::IsUninstallProcess(event),
              EnrichmentCommon::IsAgentUninstallProcess(event));
  }
  EXPECT_FALSE(EventDocumentSender::IsUninstallProcess(nullptr));
}

}  // namespace
