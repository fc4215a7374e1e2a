#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "AlertDetails.h"
#include "CompressLib.h"
#include "FileScoreEvent.h"
#include "FileScoreShared.h"
#include "KDSUtilities.h"
#include "FilterListLoad.h"
#include "ProcessCache.h"
#include "Trust.h"
#include "Value.h"
#include "support/FakeClock.h"
#include "support/ScratchDir.h"

namespace {

constexpr uint64_t kAlertEpoch2021 = 1609459200;
constexpr uint64_t kAlertTicks2021 = kAlertEpoch2021 * 10000000 + KDSUtilities::kTicksAt1970;
constexpr uint32_t kAlertChildPid = 4000021;
constexpr uint32_t kAlertParentPid = 4000020;

std::shared_ptr<ProcessCacheEntry> AlertProcess(uint32_t pid, const std::string& entityId,
                                                const std::string& path, uint64_t ticks) {
  auto entry = std::make_shared<ProcessCacheEntry>();
  entry->SetPid(static_cast<int32_t>(pid));
  entry->SetUniquePid(entityId);
  entry->SetEventAction(TextList{"exec"});
  entry->SetProcessPath(FileSystemPath(path));
  entry->SetProcessName(path.substr(path.rfind('/') + 1));
  entry->SetCreationTime(ticks);
  return entry;
}

class FileScoreAlerts : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.Set(CLOCK_MONOTONIC, 7200000ull * 1000000);
    clock_.Set(CLOCK_REALTIME, (kAlertEpoch2021 + 100) * 1000000000ull);
    AlertDetails::SetProcessCache(&cache_);
    AlertDetails::ResetCaches();
    FileScoreEvent::ResetSampleCapture();
    auto parent = AlertProcess(kAlertParentPid, "parent-entity", "/usr/bin/bash", kAlertTicks2021);
    auto child = AlertProcess(kAlertChildPid, "child-entity", "/usr/bin/curl",
                              kAlertTicks2021 + 50000000);
    child->SetParentPid(kAlertParentPid);
    child->SetRealUserName("alice");
    ASSERT_EQ(cache_.Insert(parent), StatusCode::Success);
    ASSERT_EQ(cache_.Insert(child), StatusCode::Success);
  }
  void TearDown() override {
    AlertDetails::SetProcessCache(nullptr);
    AlertDetails::ResetCaches();
    FileScoreEvent::ResetSampleCapture();
    FileScore::SetEventSettings(FileScore::EventSettings{});
  }

  std::shared_ptr<FileScoreExeEvent> Event(const std::string& name, const std::string& content,
                                           const std::string& action = "modification") {
    const std::string path = dir_.Put(name, content);
    const timespec times[2] = {{kAlertEpoch2021 + 10, 5}, {kAlertEpoch2021 + 20, 6}};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    auto event = FileScoreExeEvent::Make(path, kAlertChildPid, action,
                                         std::make_shared<FileObject>(path),
                                         EventPerformanceMonitor::Create(0, ""));
    EXPECT_EQ(event->OpenFile(nullptr), StatusCode::Success);
    return event;
  }

  // The document without what differs between runs and machines (ids, build, host, the scratch
  // folder, the inode, the owner) or what another process may change (the access time, which
  // any reader of the file moves), those checked against what the event saw first.
  std::string Stable(FileScoreEvent& event, const Value::Map& document) {
    uint64_t inode = 0;
    if (document.GetAtPath("file.inode", inode) == StatusCode::Success) {
      EXPECT_EQ(inode, event.Version().inode);
    }
    std::string accessed;
    if (document.GetAtPath("file.accessed", accessed) == StatusCode::Success) {
      FileInfo seen;
      EXPECT_TRUE(event.GetFileObject() != nullptr);
      if (event.GetFileObject() != nullptr) event.GetFileObject()->GetInfo(seen);
      EXPECT_EQ(accessed, UtcText(seen.accessed));
    }
    std::string owner;
    if (document.GetAtPath("file.owner", owner) == StatusCode::Success) {
      EXPECT_EQ(owner, event.Owner());
    }
    Value::Map stable;
    for (const char* key : {"event", "file", "message", "process", "rule", "user"}) {
      const Value::Ptr* value = document.Find(key);
      if (value != nullptr) stable.Set(key, (*value)->Clone());
    }
    for (const char* path : {"event.id", "event.created", "event.sequence", "file.inode",
                             "file.owner", "file.accessed"}) {
      stable.RemoveAtPath(path);
    }
    std::string json = stable.ToJson();
    for (size_t at = json.find(dir_.Path()); at != std::string::npos;
         at = json.find(dir_.Path())) {
      json.replace(at, dir_.Path().size(), "<dir>");
    }
    return json;
  }

  // The golden form; its access time is the one the fixture set, which the check in Stable
  // replaces with the time the event saw.
  static std::string Golden(const std::string& name) {
    std::ifstream in(std::string(NORVANE_TEST_DATA_DIR) + "/alerts/" + name + ".json");
    std::stringstream text;
    text << in.rdbuf();
    Value::Map parsed;
    EXPECT_EQ(parsed.ParseJson(text.str(), false), StatusCode::Success) << name;
    parsed.RemoveAtPath("file.accessed");
    return parsed.ToJson();
  }

  static std::string UtcText(const FileInfo::Time& time) {
    const time_t seconds = static_cast<time_t>(time.seconds);
    tm parts{};
    gmtime_r(&seconds, &parts);
    char text[64];
    const size_t length = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    snprintf(text + length, sizeof text - length, ".%09lldZ",
             static_cast<long long>(time.nanoseconds));
    return text;
  }

  FakeClock clock_;
  ProcessCache cache_;
  ScratchDir dir_;
};

std::shared_ptr<YaraMatch> SignatureMatch(const std::string& ruleSet, uint64_t offset,
                                          int32_t length) {
  auto match = std::make_shared<YaraMatch>();
  match->ruleName = "elf_marker";
  match->ruleId = "rule-7";
  match->threatName = "Linux.Trojan.Marker";
  match->ruleFingerprint = "fingerprint-" + ruleSet;
  match->yaraVersion = "12";
  match->ruleSetIdentifier = ruleSet;
  auto piece = std::make_shared<YaraStringMatch>();
  piece->fixedOffset = offset;
  piece->matchLength = length;
  piece->matchData = "marker";
  piece->variableName = "$m";
  match->matches.push_back(piece);
  return match;
}

std::string Inflated(const Value::Map& section, const char* key, uint64_t expectedSize) {
  std::string compressed;
  if (section.GetBytesString(key, compressed) != StatusCode::Success) return "<absent>";
  Buffer input;
  input.Assign(compressed.data(), compressed.size());
  Buffer output;
  if (CompressLib::DecompressBuffer(input, expectedSize, output) != StatusCode::Success) {
    return "<not zlib>";
  }
  return std::string(reinterpret_cast<const char*>(output.GetData()), output.GetSize());
}


TEST_F(FileScoreAlerts, DocumentsMatchTheirGoldenForm) {
  struct Case {
    const char* golden;
    int32_t selector;
    int32_t kind;
    bool prevention;
    bool malicious;
  };
  const Case cases[] = {
      {"selector1-kind1", 1, 1, true, false},
      {"selector2-kind1", 2, 1, true, false},
      {"selector3-kind1", 3, 1, false, false},
      {"selector4-kind1", 4, 1, true, false},
      {"selector5-kind1", 5, 1, false, false},
      {"selector1-kind2-malware-prevention", 1, 2, true, true},
      {"selector2-kind2-blocklist-detection", 2, 2, false, false},
      {"selector3-kind3-malware-detection", 3, 3, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    const auto event = Event("Setup.EXE", std::string("\x7f" "ELF\x02\x01\x01", 7) + "marker");
    event->production = {0.75f, "elf-model", "3.1", 0.0, false, c.malicious, !c.malicious, true,
                         {}, ""};
    event->diagnostic = {0.25f, "diag-model", "0.9", 0.0, false, c.malicious, !c.malicious, true,
                         {}, ""};
    std::shared_ptr<Value::Map> document;
    ASSERT_EQ(event->SetEventFields(document, c.selector, c.prevention, c.kind),
              StatusCode::Success);
    std::string accessed;
    EXPECT_EQ(document->GetAtPath("file.accessed", accessed) == StatusCode::Success,
              c.selector <= 2);
    EXPECT_EQ(Stable(*event, *document), Golden(c.golden));
    // Every kind carries the envelope the builders write.
    EXPECT_TRUE(document->Contains("agent"));
    EXPECT_TRUE(document->Contains("@timestamp"));
  }
}

TEST_F(FileScoreAlerts, ActionGivesCategoryAndType) {
  struct Case {
    const char* action;
    const char* category;
    const char* type;
  };
  const Case cases[] = {
      {"execution", "process", "start"}, {"load", "library", "start"},
      {"demand", "file", "info"},        {"modification", "file", "change"},
      {"creation", "file", "creation"},  {"deletion", "file", "deletion"},
      {"rename", "file", "change"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    const auto event = Event("tool", "content", c.action);
    std::shared_ptr<Value::Map> document;
    ASSERT_EQ(event->SetEventFields(document, 3, false, 1), StatusCode::Success);
    Value::Map fields;
    ASSERT_EQ(document->GetMap("event", fields), StatusCode::Success);
    std::vector<std::string> categories;
    std::vector<std::string> types;
    fields.GetStringVector("category", categories);
    fields.GetStringVector("type", types);
    EXPECT_EQ(categories, std::vector<std::string>{c.category});
    EXPECT_EQ(types, std::vector<std::string>{c.type});
    std::string action;
    EXPECT_EQ(fields.GetString("action", action), StatusCode::Success);
    EXPECT_EQ(action, c.action);
  }
}

TEST_F(FileScoreAlerts, MessageRiskAndTypeFollowKindPreventionAndVerdict) {
  struct Case {
    int32_t kind;
    bool prevention;
    bool malicious;
    const char* message;
    uint64_t risk;
    const char* present;
    const char* absent;
  };
  const Case cases[] = {
      {2, true, true, "Malware Prevention Alert", 73, "denied", "allowed"},
      {2, true, false, "Blocklist Prevention Alert", 73, "denied", "allowed"},
      {2, false, true, "Malware Detection Alert", 99, "allowed", "denied"},
      {2, false, false, "Blocklist Detection Alert", 99, "allowed", "denied"},
      {3, true, true, "Malware Detection Alert", 99, "allowed", "denied"},
      {3, false, false, "Blocklist Detection Alert", 99, "allowed", "denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + std::string(" kind ") + std::to_string(c.kind));
    const auto event = Event("tool", "content");
    event->production.malicious = c.malicious;
    event->diagnostic.malicious = c.malicious;
    Value::Map document;
    // The opposite word is already there and must go.
    document.SetAtPath("event.action", true, "x");
    Value::Map fields;
    ASSERT_EQ(document.GetMap("event", fields), StatusCode::Success);
    fields.SetStringVector("type", {"change", c.absent});
    ASSERT_EQ(event->GetAlertMessage(document, c.prevention, c.kind), StatusCode::Success);
    std::string message;
    EXPECT_EQ(document.GetString("message", message), StatusCode::Success);
    EXPECT_EQ(message, c.message);
    uint64_t risk = 0;
    uint64_t severity = 0;
    EXPECT_EQ(document.GetAtPath("event.risk_score", risk), StatusCode::Success);
    EXPECT_EQ(document.GetAtPath("event.severity", severity), StatusCode::Success);
    EXPECT_EQ(risk, c.risk);
    EXPECT_EQ(severity, c.risk);
    std::vector<std::string> types;
    fields.GetStringVector("type", types);
    EXPECT_EQ(types, (std::vector<std::string>{"change", c.present}));
  }
  const auto event = Event("tool", "content");
  Value::Map untouched;
  EXPECT_EQ(event->GetAlertMessage(untouched, true, 1), StatusCode::Success);
  EXPECT_TRUE(untouched.IsEmpty());
  EXPECT_EQ(event->GetAlertMessage(untouched, true, 4), StatusCode::InvalidState);
  EXPECT_TRUE(untouched.IsEmpty());
}

TEST_F(FileScoreAlerts, FileNamesGiveExtensionsAndInvalidTextIsRepaired) {
  struct Case {
    const char* name;
    const char* extension;
  };
  const Case cases[] = {
      {"Setup.EXE", "exe"}, {"README", ""}, {"archive.tar.GZ", "gz"}, {".profile", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto event = Event(c.name, "content");
    std::shared_ptr<Value::Map> document;
    ASSERT_EQ(event->BuildAlert(document, 1, 3), StatusCode::Success);
    std::string extension;
    std::string name;
    std::string directory;
    EXPECT_EQ(document->GetAtPath("file.extension", extension), StatusCode::Success);
    EXPECT_EQ(document->GetAtPath("file.name", name), StatusCode::Success);
    EXPECT_EQ(document->GetAtPath("file.directory", directory), StatusCode::Success);
    EXPECT_EQ(extension, c.extension);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(directory, dir_.Path());
  }
  const auto event = Event("bad\xff\xfe.bin", "content");
  std::shared_ptr<Value::Map> document;
  ASSERT_EQ(event->SetEventFields(document, 1, false, 2), StatusCode::Success);
  const std::string json = document->ToJson();
  Value::Map reread;
  EXPECT_EQ(reread.ParseJson(json, false), StatusCode::Success) << json;
  std::string name;
  EXPECT_EQ(reread.GetAtPath("file.name", name), StatusCode::Success);
  EXPECT_EQ(name.find('\xff'), std::string::npos);
  EXPECT_NE(name.find("bad"), std::string::npos);
}

TEST_F(FileScoreAlerts, FileSectionDropsRuleIdAndNameAndKindOneTheRuleSet) {
  struct Case {
    int32_t kind;
    int32_t selector;
    const char* rule;
  };
  const Case cases[] = {
      {1, 3, R"({"description":"d"})"},
      // An alert's envelope names its own rule set.
      {2, 3, R"({"description":"d","ruleset":"production"})"},
      {3, 2, R"({"description":"d","ruleset":"diagnostic"})"},
      {2, 4, R"({"description":"d","id":"i","name":"n","ruleset":"production"})"},
      {1, 4, R"({"description":"d","id":"i","name":"n"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.selector));
    const auto event = Event("tool", "content");
    auto document = std::make_shared<Value::Map>();
    ASSERT_EQ(document->ParseJson(
                  R"({"rule":{"id":"i","name":"n","ruleset":"r","description":"d"}})", false),
              StatusCode::Success);
    ASSERT_EQ(event->BuildAlert(document, c.kind, c.selector), StatusCode::Success);
    Value::Map rule;
    ASSERT_EQ(document->GetMap("rule", rule), StatusCode::Success);
    EXPECT_EQ(rule.ToJson(), c.rule);
  }
  const auto event = Event("tool", "content");
  std::shared_ptr<Value::Map> document;
  EXPECT_EQ(event->BuildAlert(document, 4, 1), StatusCode::UnexpectedFailure);
  EXPECT_EQ(event->BuildAlert(document, 1, 0), StatusCode::InvalidParameter);
  EXPECT_EQ(event->BuildAlert(document, 2, 6), StatusCode::InvalidParameter);
  const auto unnamed = FileScoreExeEvent::Make("", 1, "modification", nullptr,
                                               EventPerformanceMonitor::Create(0, ""));
  EXPECT_EQ(unnamed->SetEventFields(document, 1, true, 1), StatusCode::InvalidState);
}

TEST_F(FileScoreAlerts, SignatureCarriesAnExcerptAroundTheFirstMatch) {
  FileScore::EventSettings settings;
  settings.maxFileSize = 8u << 20;
  FileScore::SetEventSettings(settings);
  // Every 8 bytes name their own offset, so an excerpt shows where it was taken from.
  const size_t size = 5u << 20;
  std::string content(size, '\0');
  for (size_t at = 0; at + 8 <= size; at += 8) memcpy(&content[at], &at, 8);
  const auto event = FileScoreExeEvent::Make(dir_ / "big", kAlertChildPid, "modification",
                                             std::make_shared<FileObject>(dir_ / "big"),
                                             EventPerformanceMonitor::Create(0, ""));
  ASSERT_EQ(event->OpenFile(std::make_shared<Buffer>(content)), StatusCode::Success);
  const uint64_t matchOffset = size - 4096;
  event->diagnostic.valid = true;
  event->diagnostic.signatures = {SignatureMatch("filescore-diagnostic", matchOffset, 6)};
  std::shared_ptr<Value::Map> document;
  ASSERT_EQ(event->BuildAlert(document, 3, 3), StatusCode::Success);
  Value::Map signature;
  ASSERT_EQ(document->GetAtPath("file.Ext.malware_signature", signature), StatusCode::Success);
  std::string identifier;
  EXPECT_EQ(signature.GetString("identifier", identifier), StatusCode::Success);
  EXPECT_EQ(identifier, "diagnostic-malware-signature-v1-linux");
  std::string threat;
  EXPECT_EQ(signature.GetAtPath("primary.signature.name", threat), StatusCode::Success);
  EXPECT_EQ(threat, "Linux.Trojan.Marker");
  const std::string excerpt = Inflated(signature, "bytes_compressed", Buffer::kWindowSize);
  ASSERT_EQ(excerpt.size(), Buffer::kWindowSize);
  uint64_t start = 0;
  memcpy(&start, excerpt.data(), 8);
  ASSERT_LE(start + excerpt.size(), content.size());
  EXPECT_EQ(excerpt, content.substr(start, excerpt.size()));
  EXPECT_LE(start, matchOffset);
  EXPECT_GE(start + excerpt.size(), matchOffset + 6);
  EXPECT_GT(start, 0u);

  // A production alert names its own signature set and carries no excerpt.
  event->production.valid = true;
  event->production.signatures = {SignatureMatch("filescore-production", matchOffset, 6)};
  std::shared_ptr<Value::Map> production;
  ASSERT_EQ(event->BuildAlert(production, 2, 3), StatusCode::Success);
  ASSERT_EQ(production->GetAtPath("file.Ext.malware_signature", signature), StatusCode::Success);
  EXPECT_EQ(signature.GetString("identifier", identifier), StatusCode::Success);
  EXPECT_EQ(identifier, "production-malware-signature-v1-linux");
  EXPECT_EQ(Inflated(signature, "bytes_compressed", Buffer::kWindowSize), "<absent>");
  // Without matches there is no signature section.
  event->production.signatures.clear();
  ASSERT_EQ(event->BuildAlert(production, 2, 3), StatusCode::Success);
  EXPECT_NE(production->GetAtPath("file.Ext.malware_signature", signature), StatusCode::Success);
}

TEST_F(FileScoreAlerts, DiagnosticSamplesAreCapturedHourlyAndOncePerRecentDigest) {
  FileScore::EventSettings settings;
  settings.captureSamples = true;
  FileScore::SetEventSettings(settings);
  int made = 0;
  auto captured = [&](const std::string& content, int32_t kind = 3, bool blocklisted = true) {
    const auto event = Event("sample" + std::to_string(++made), content);
    event->diagnostic.blocklisted = blocklisted;
    event->production.blocklisted = blocklisted;
    std::shared_ptr<Value::Map> document;
    EXPECT_EQ(event->BuildAlert(document, kind, 2), StatusCode::Success);
    Value::Map ext;
    EXPECT_EQ(document->GetAtPath("file.Ext", ext), StatusCode::Success);
    const std::string sample = Inflated(ext, "bytes_compressed", 1 << 20);
    bool present = false;
    EXPECT_EQ(ext.GetBool("bytes_compressed_present", present) == StatusCode::Success,
              sample != "<absent>");
    if (sample != "<absent>") {
      EXPECT_TRUE(present);
    }
    return sample;
  };
  const uint64_t ms = 1000000;
  const uint64_t hour = 3600000 * ms;
  EXPECT_EQ(captured("first", 2), "<absent>");
  EXPECT_EQ(captured("first", 3, false), "<absent>");
  EXPECT_EQ(captured("first"), "first");
  EXPECT_EQ(captured("second"), "<absent>");
  clock_.Advance(CLOCK_MONOTONIC, hour - ms);
  EXPECT_EQ(captured("second"), "<absent>");
  clock_.Advance(CLOCK_MONOTONIC, ms);
  EXPECT_EQ(captured("second"), "<absent>");
  clock_.Advance(CLOCK_MONOTONIC, ms);
  // An hour on, the same content is still among the captured digests.
  EXPECT_EQ(captured("first"), "<absent>");
  EXPECT_EQ(captured("second"), "second");
  // Nineteen more push "first" out of the last twenty.
  for (int index = 0; index < 19; ++index) {
    clock_.Advance(CLOCK_MONOTONIC, hour + ms);
    EXPECT_EQ(captured("other " + std::to_string(index)), "other " + std::to_string(index));
  }
  clock_.Advance(CLOCK_MONOTONIC, hour + ms);
  EXPECT_EQ(captured("first"), "first");

  settings.captureSamples = false;
  FileScore::SetEventSettings(settings);
  clock_.Advance(CLOCK_MONOTONIC, hour + ms);
  EXPECT_EQ(captured("third"), "<absent>");
}

TEST_F(FileScoreAlerts, ParentDetailsStayOnlyForAParentThatStartedFirst) {
  struct Case {
    const char* name;
    int64_t parentTicksAfterChild;
    bool kept;
  };
  // Ticks are 100 ns; the child starts at 2021-01-01T00:00:05.0000005Z.
  const Case cases[] = {
      {"earlier second", -10000000, true},
      {"same second, earlier nanoseconds", -1, true},
      {"same instant", 0, true},
      {"same second, later nanoseconds", 1, false},
      {"later second", 10000000, false},
  };
  const uint64_t childTicks = kAlertTicks2021 + 50000005;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessCache cache;
    AlertDetails::SetProcessCache(&cache);
    auto parent = AlertProcess(kAlertParentPid, "parent-entity", "/usr/bin/bash",
                               static_cast<uint64_t>(static_cast<int64_t>(childTicks) +
                                                     c.parentTicksAfterChild));
    auto child = AlertProcess(kAlertChildPid, "child-entity", "/usr/bin/curl", childTicks);
    child->SetParentPid(kAlertParentPid);
    ASSERT_EQ(cache.Insert(parent), StatusCode::Success);
    ASSERT_EQ(cache.Insert(child), StatusCode::Success);
    const auto event = Event("tool", "content");
    std::shared_ptr<Value::Map> document;
    ASSERT_EQ(event->BuildAlert(document, 1, 4), StatusCode::Success);
    EXPECT_EQ(event->Ppid(), kAlertParentPid);
    EXPECT_FALSE(document->Contains("file"));
    // The event's cost is booked under the process's executable.
    EXPECT_EQ(event->Monitor()->GetName(), "/usr/bin/curl");
    Value::Map parentSection;
    ASSERT_EQ(document->GetAtPath("process.parent", parentSection), StatusCode::Success);
    if (c.kept) {
      std::string name;
      EXPECT_EQ(parentSection.GetString("name", name), StatusCode::Success);
      EXPECT_EQ(name, "bash");
    } else {
      EXPECT_EQ(parentSection.ToJson(), R"({"pid":4000020})");
    }
    AlertDetails::SetProcessCache(&cache_);
  }
}

TEST_F(FileScoreAlerts, TheTrustDocumentIsReusedWhileTheArgumentsAllow) {
  const Value::Map list = [] {
    Value::Map parsed;
    EXPECT_EQ(parsed.ParseJson(R"({"entries":[{"type":"simple","id":"t","entries":[{"field":)"
                               R"("file.path","type":"exact","operator":"included","value":)"
                               R"("/nowhere"}]}]})",
                               false),
              StatusCode::Success);
    return parsed;
  }();
  // A permission event's process waits in the kernel: its later documents write the section the
  // trust document read, uptimes moved with the clock. Off that path the section is read again.
  for (const bool synchronous : {true, false}) {
    SCOPED_TRACE(synchronous ? "permission event" : "off the permission path");
    std::shared_ptr<ProcessCacheEntry> child;
    {
      ReadLocked locked(cache_.Lock());
      ASSERT_EQ(cache_.FindByPid(kAlertChildPid, child, true), StatusCode::Success);
    }
    child->SetProcessPath(FileSystemPath("/usr/bin/curl"));
    child->SetProcessName("curl");
    FilterLib::InstallFilterListLoader();
    ASSERT_EQ(Trust::Set(&list, nullptr), StatusCode::Success);
    const auto event = Event("tool", "content");
    event->synchronous = synchronous;
    EXPECT_FALSE(event->IsTrusted());
    Trust::Reset();
    // The process changes name after the trust document was built, and seconds pass.
    child->SetProcessPath(FileSystemPath("/usr/bin/wget"));
    child->SetProcessName("wget");
    clock_.Advance(CLOCK_REALTIME, 3000000000ull);
    struct Step {
      int32_t selector;
      bool prevention;
      const char* processName;
      bool details;
    };
    const Step steps[] = {
        {5, true, "curl", false},   // the cached document as it is
        {5, false, "curl", false},  // other prevention, same selector: no sections rebuilt
        {2, true, "curl", true},    // file sections rebuilt on the cached process
        {1, true, synchronous ? "curl" : "wget", true},  // the process section written again
    };
    int64_t trustUptime = 0, trustParentUptime = 0;
    for (const Step& step : steps) {
      SCOPED_TRACE(std::to_string(step.selector) + (step.prevention ? " prevention" : ""));
      std::shared_ptr<Value::Map> document;
      ASSERT_EQ(event->SetEventFields(document, step.selector, step.prevention, 1),
                StatusCode::Success);
      std::string name;
      EXPECT_EQ(document->GetAtPath("process.name", name), StatusCode::Success);
      EXPECT_EQ(name, step.processName);
      uint64_t size = 0;
      EXPECT_EQ(document->GetAtPath("file.size", size) == StatusCode::Success, step.details);
      int64_t uptime = 0, parentUptime = 0;
      ASSERT_EQ(document->GetAtPath("process.uptime", uptime), StatusCode::Success);
      ASSERT_EQ(document->GetAtPath("process.parent.uptime", parentUptime), StatusCode::Success);
      if (step.selector == 5) {
        trustUptime = uptime;
        trustParentUptime = parentUptime;
      } else if (step.selector == 1) {
        EXPECT_EQ(uptime - trustUptime, 3);
        EXPECT_EQ(parentUptime - trustParentUptime, 3);
      }
    }
  }
}

}  // namespace
