#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "File.h"
#include "FileScoreEvent.h"
#include "FileScoreShared.h"
#include "FilterListLoad.h"
#include "OptionalValues.h"
#include "Trust.h"
#include "Value.h"
#include "support/ListJson.h"
#include "support/LogCapture.h"
#include "support/ScratchDir.h"

namespace {

std::shared_ptr<FileScoreExeEvent> EventOver(const std::string& path,
                                             std::shared_ptr<EventPerformanceMonitor> monitor =
                                                 EventPerformanceMonitor::Create(0, "")) {
  return FileScoreExeEvent::Make(path, 4000011, "modification",
                                 std::make_shared<FileObject>(path), std::move(monitor));
}

std::shared_ptr<const Buffer> Holding(const std::string& bytes) {
  return std::make_shared<Buffer>(bytes);
}

std::string ContentText(const FileScoreEvent& event) {
  const auto& content = event.Content();
  if (!content) return "<none>";
  return std::string(reinterpret_cast<const char*>(content->GetData()), content->GetSize());
}

class FileScoreEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    FilterLib::InstallFilterListLoader();
    Trust::Reset();
    FileScore::EventSettings settings;
    settings.maxFileSize = 64;
    FileScore::SetEventSettings(settings);
  }
  void TearDown() override {
    Trust::Reset();
    FileScore::SetEventSettings(FileScore::EventSettings{});
  }

  // A user trust list that trusts documents about the file at path.
  static void TrustPath(const std::string& path) {
    const Value::Map list = Json(
        R"({"entries":[{"type":"simple","id":"t1","entries":[{"field":"file.path","type":"exact",)"
        R"("operator":"included","value":")" + path + R"("}]}]})");
    ASSERT_EQ(Trust::Set(&list, nullptr), StatusCode::Success);
  }

  ScratchDir dir_;
};

TEST_F(FileScoreEvents, OpenFileReadsTheFileOrTakesTheHolderAndRefusesWhatItMust) {
  const std::string small = dir_.Put("small.bin", "\x7f" "ELF small");
  const std::string large = dir_.Put("large.bin", std::string(65, 'L'));
  const std::string trusted = dir_.Put("trusted.bin", "trusted");
  TrustPath(trusted);
  // Paths swapped for what never ends: both must be refused at once, not read.
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string device = dir_ / "zero";
  ASSERT_EQ(symlink("/dev/zero", device.c_str()), 0);
  struct Case {
    const char* name;
    std::shared_ptr<FileScoreExeEvent> event;
    std::shared_ptr<const Buffer> holder;
    StatusCode expected;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"by path", EventOver(small), nullptr, StatusCode::Success, "\x7f" "ELF small"},
      {"empty holder reads the path", EventOver(small), Holding(""), StatusCode::Success,
       "\x7f" "ELF small"},
      {"holder wins over the path", EventOver(small), Holding("given"), StatusCode::Success,
       "given"},
      {"holder of the largest size", EventOver(small), Holding(std::string(64, 'x')),
       StatusCode::Success, std::string(64, 'x')},
      {"holder over the largest size", EventOver(small), Holding(std::string(65, 'x')),
       StatusCode::TooBig, "<none>"},
      {"file over the largest size", EventOver(large), nullptr, StatusCode::TooBig, "<none>"},
      {"no file object",
       FileScoreExeEvent::Make(small, 1, "modification", nullptr, nullptr), Holding("given"),
       StatusCode::InvalidState, "<none>"},
      {"trusted process", EventOver(trusted), nullptr, StatusCode::ProcessIsTrusted, "<none>"},
      {"missing file", EventOver(dir_ / "missing"), nullptr, StatusCode::FailedToResolveFilePath,
       "<none>"},
      {"fifo", EventOver(fifo), nullptr, StatusCode::InvalidType, "<none>"},
      {"link to a device", EventOver(device), nullptr, StatusCode::InvalidType, "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.event->OpenFile(c.holder), c.expected);
    EXPECT_EQ(ContentText(*c.event), c.content);
  }
  // Read once: a second read is refused and keeps the first content.
  EXPECT_EQ(cases[0].event->OpenFile(nullptr), StatusCode::AlreadyExists);
  EXPECT_EQ(ContentText(*cases[0].event), "\x7f" "ELF small");
}

TEST_F(FileScoreEvents, OpenFileWithoutAFreeDescriptorFailsAndCanBeRetried) {
  const std::string path = dir_.Put("later.bin", "later");
  const auto event = EventOver(path);
  // A first read, so that the sanitizers' checks of these calls need no descriptor later.
  ASSERT_EQ(EventOver(path)->OpenFile(nullptr), StatusCode::Success);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Every descriptor below the lowered limit is taken.
  std::vector<int> held;
  rlimit lowered = saved;
  lowered.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  for (int fd = open("/dev/null", O_RDONLY); fd >= 0; fd = open("/dev/null", O_RDONLY)) {
    held.push_back(fd);
  }
  const StatusCode starved = event->OpenFile(nullptr);
  for (int fd : held) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_NE(starved, StatusCode::Success);
  EXPECT_EQ(ContentText(*event), "<none>");
  EXPECT_EQ(event->OpenFile(nullptr), StatusCode::Success);
  EXPECT_EQ(ContentText(*event), "later");
}

TEST_F(FileScoreEvents, OpenFileTakesTheVersionAndOwnerFromTheDescriptor) {
  const std::string path = dir_.Put("owned.bin", "owned");
  const auto event = EventOver(path);
  ASSERT_EQ(event->OpenFile(nullptr), StatusCode::Success);
  ScoredFileVersion expected;
  {
    File file;
    ASSERT_EQ(file.OpenRead(path, O_RDONLY), StatusCode::Success);
    ASSERT_EQ(ScoredFileVersion::FromDescriptor(file.Descriptor(), expected), StatusCode::Success);
  }
  EXPECT_TRUE(event->HasVersion());
  EXPECT_TRUE(event->Version() == expected);
  const passwd* self = getpwuid(getuid());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(event->Owner(), self->pw_name);

  // An owner the password database does not know.
  const std::string orphan = dir_.Put("orphan.bin", "orphan");
  uid_t unknown = 54321;
  while (getpwuid(unknown) != nullptr) ++unknown;
  if (chown(orphan.c_str(), unknown, static_cast<gid_t>(-1)) != 0) {
    GTEST_SKIP() << "cannot give a file away here";
  }
  const auto unowned = EventOver(orphan);
  EXPECT_EQ(unowned->OpenFile(nullptr), StatusCode::NotFound);
  EXPECT_EQ(ContentText(*unowned), "<none>");
}

TEST_F(FileScoreEvents, IdsRiseAndTrustIsEvaluatedOnce) {
  const std::string trusted = dir_.Put("trusted.bin", "t");
  const std::string other = dir_.Put("other.bin", "o");
  const auto first = EventOver(trusted);
  const auto second = EventOver(other);
  EXPECT_EQ(second->Id(), first->Id() + 1);
  EXPECT_EQ(first->priority, 1);
  EXPECT_TRUE(first->synchronous);

  // Without lists nothing is trusted, and that answer stays.
  const auto early = EventOver(trusted);
  EXPECT_FALSE(early->IsTrusted());
  EXPECT_EQ(early->trustState, TrustNotTrusted);

  TrustPath(trusted);
  EXPECT_TRUE(first->IsTrusted());
  EXPECT_FALSE(second->IsTrusted());
  EXPECT_FALSE(early->IsTrusted());
  // The lists change; the answers do not.
  TrustPath(other);
  EXPECT_TRUE(first->IsTrusted());
  EXPECT_FALSE(second->IsTrusted());
  Trust::Reset();
  EXPECT_TRUE(first->IsTrusted());
  EXPECT_EQ(first->trustState, TrustTrusted);
}

TEST_F(FileScoreEvents, VerdictsFollowTrustClassificationAndResults) {
  struct Case {
    const char* name;
    int32_t trust;
    bool classified;
    bool productionValid;
    bool productionMalicious;
    bool productionUserBlocklisted;
    bool diagnosticValid;
    bool diagnosticMalicious;
    StatusCode expected;
    FileScoreVerdict production;
    FileScoreVerdict diagnostic;
  };
  const Case cases[] = {
      {"trusted", TrustTrusted, true, true, true, false, true, true,
       StatusCode::ProcessIsTrusted, {}, {}},
      {"cloud allows", TrustAllowedAfterCloudLookup, true, true, true, false, true, true,
       StatusCode::FileAllowedAfterCloudLookup, {}, {}},
      {"cloud allows without result", TrustAllowedAfterCloudLookup, false, false, false, false,
       false, false, StatusCode::FileAllowedAfterCloudLookup, {}, {}},
      {"cloud but user blocklisted", TrustAllowedAfterCloudLookup, true, true, false, true, true,
       true, StatusCode::Success, {true, false}, {}},
      {"never classified", TrustNotTrusted, false, true, false, false, true, false,
       StatusCode::InvalidState, {}, {}},
      {"never classified without results", TrustNotEvaluated, false, false, false, false, false,
       false, StatusCode::InvalidState, {}, {}},
      {"both clean", TrustNotTrusted, true, true, false, false, true, false, StatusCode::Success,
       {true, true}, {true, true}},
      {"production malicious", TrustNotTrusted, true, true, true, false, true, false,
       StatusCode::Success, {true, false}, {true, true}},
      {"production user blocklisted", TrustNotTrusted, true, true, false, true, false, false,
       StatusCode::Success, {true, false}, {}},
      {"diagnostic only", TrustNotTrusted, true, false, false, false, true, true,
       StatusCode::Success, {}, {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto event = EventOver(dir_ / "x");
    event->trustState = c.trust;
    event->classified = c.classified;
    event->production.valid = c.productionValid;
    event->production.malicious = c.productionMalicious;
    event->production.userBlocklisted = c.productionUserBlocklisted;
    event->diagnostic.valid = c.diagnosticValid;
    event->diagnostic.malicious = c.diagnosticMalicious;
    FileScoreVerdict production{true, true};
    FileScoreVerdict diagnostic{true, true};
    EXPECT_EQ(event->GetVerdicts(production, diagnostic), c.expected);
    EXPECT_EQ(production.present, c.production.present);
    EXPECT_EQ(production.allow, c.production.allow);
    EXPECT_EQ(diagnostic.present, c.diagnostic.present);
    EXPECT_EQ(diagnostic.allow, c.diagnostic.allow);
  }
}

TEST_F(FileScoreEvents, DestructionFinishesTheMonitorAndNamesAMissingOne) {
  LogCapture log;
  auto monitor = EventPerformanceMonitor::Create(0, "");
  {
    const auto event = EventOver(dir_ / "a", monitor);
    EXPECT_EQ(event->StopEventTimer(), StatusCode::Success);
    EXPECT_FALSE(monitor->IsFinished());
  }
  EXPECT_TRUE(monitor->IsFinished());
  EXPECT_EQ(log.Count("No performance entry attached"), 0u);
  {
    const auto event = EventOver(dir_ / "b", nullptr);
    EXPECT_EQ(event->StopEventTimer(), StatusCode::NotFound);
  }
  EXPECT_EQ(log.Count("No performance entry attached to this event [" + (dir_ / "b") + "]"), 1u);
}

}  // namespace

namespace {

TEST(FileClassifierOptionals, EmptyValuesReadEmptyAndAreTraced) {
  LogCapture log({LogTrace});
  EXPECT_EQ(FileClassifier::GetOptionalString(std::optional<std::string>("curl")), "curl");
  EXPECT_EQ(log.Count("Set status (Unexpected failure)"), 0u);
  EXPECT_EQ(FileClassifier::GetOptionalString(std::nullopt), "");
  EXPECT_EQ(log.Count("Set status (Unexpected failure)"), 1u);

  const auto held = std::make_shared<int>(7);
  const std::optional<std::shared_ptr<int>> optional = held;
  const std::shared_ptr<int> copy = FileClassifier::GetOptionalPointer(optional);
  EXPECT_EQ(copy, held);
  EXPECT_EQ(held.use_count(), 3);
  EXPECT_EQ(FileClassifier::GetOptionalPointer(std::optional<std::shared_ptr<int>>()), nullptr);
  EXPECT_EQ(log.Count("Set status (Unexpected failure)"), 2u);
}

}  // namespace
