#include <gtest/gtest.h>
#include <dirent.h>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <sys/stat.h>

#include "ArtifactFixture.h"
#include "ArtifactIdentifiers.h"
#include "ArtifactManager.h"
#include "File.h"
#include "InstallLayout.h"
#include "InstallPaths.h"
#include "KDSUtilities.h"
#include "LastGlobalUpdate.h"
#include "ManifestSignature.h"
#include "PolicyConfig.h"
#include "support/LogCapture.h"

namespace {

using ArtifactTestKit::FullSet;

bool Exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

size_t EntriesIn(const std::string& directory) {
  size_t count = 0;
  if (DIR* dir = opendir(directory.c_str())) {
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] == '.' ? 0 : 1;
    closedir(dir);
  }
  return count;
}

// A move that fails once armed, as a full or read-only disk would make it.
class FailingMoveManager : public ArtifactManager {
 public:
  StatusCode MoveTree(const std::string& from, const std::string& to) override {
    if (failFrom.empty() || from.find(failFrom) == std::string::npos) {
      return ArtifactManager::MoveTree(from, to);
    }
    return StatusCode::IoError;
  }
  std::string failFrom;
};

class ArtifactManagerTest : public ::testing::Test, public ArtifactFixtureBase {
 protected:
  void SetUp() override {
    key = ArtifactTestKit::MakeKey();
    Artifacts::SetBuiltInManifestKey(key.publicPem);
    Cache::LastGlobalUpdate::Forget();
  }
  void TearDown() override { Artifacts::SetBuiltInManifestKey(""); }

  std::string StateDir() { return root.Path() + "/state/artifacts/"; }
  std::string CacheDir() { return root.Path() + "/cache/artifacts/"; }

  StatusCode ProcessGlobal(ArtifactManager& manager, const std::string& manifest,
                           const std::string& etag = "e1",
                           const std::string& snapshot = "latest") {
    return manager.ProcessManifest(Buffer(manifest), Buffer(ArtifactTestKit::Sign(key, manifest)),
                                   etag, "", snapshot, 1);
  }
  std::string Read(ArtifactManager& manager, const std::string& identifier) {
    std::string content;
    EXPECT_EQ(manager.FindArtifact(identifier, content), StatusCode::Success) << identifier;
    return content;
  }

  ManifestKey key;
};

TEST_F(ArtifactManagerTest, GlobalManifestInstallsAndServesContents) {
  auto manager = NewManager();
  auto artifacts = FullSet(1);
  artifacts.erase("diagnostic-configuration-v1");
  ASSERT_EQ(ProcessGlobal(*manager, server.Publish(artifacts)), StatusCode::Success);
  EXPECT_TRUE(manager->LastOutcome().succeeded);
  EXPECT_EQ(manager->LastOutcome().message, "Artifacts processed successfully");
  EXPECT_TRUE(Exists(StateDir() + "global-artifacts/production-rules-linux-v1"));
  EXPECT_FALSE(Exists(StateDir() + "tmp-global-artifacts"));
  int64_t recorded = 0;
  EXPECT_EQ(Cache::LastGlobalUpdate::Get(recorded), StatusCode::Success);

  EXPECT_EQ(Read(*manager, "production-rules-linux-v1"),
            artifacts["production-rules-linux-v1"].content);
  // The optional artifact the manifest leaves out reads as an empty list.
  EXPECT_EQ(Read(*manager, "diagnostic-configuration-v1"), R"({"entries":[]})");
  std::string missing;
  EXPECT_EQ(manager->FindArtifact("endpoint-trustlist-linux-v1", missing), StatusCode::NotFound);

  std::string version, type;
  ArtifactMap contents;
  EXPECT_EQ(manager->CheckAvailability(version, contents, 1, type), StatusCode::Success);
  EXPECT_EQ(version, "1.0.0");
  EXPECT_EQ(type, "stable");
  EXPECT_EQ(contents.size(), 15u);
  EXPECT_EQ(manager->CheckAvailability(version, contents, 2, type), StatusCode::NotFound);
}

TEST_F(ArtifactManagerTest, RefusedManifestsLeaveTheInstalledSet) {
  auto manager = NewManager();
  ASSERT_EQ(ProcessGlobal(*manager, server.Publish(FullSet(1), "1.0.0")), StatusCode::Success);
  const std::string installed = Read(*manager, "production-rules-linux-v1");

  auto lacking = FullSet(1);
  lacking.erase("production-rules-linux-v1");
  auto gzip = FullSet(1);
  const std::string gzipManifest = [&] {
    std::string text = server.Publish(gzip, "2.0.0");
    const std::string from = R"("compression_algorithm":"zlib")";
    text.replace(text.rfind(from), from.size(), R"("compression_algorithm":"gzip")");
    return text;
  }();
  const std::string malformedOptional = [&] {
    std::string text = server.Publish(FullSet(1), "2.0.0");
    const std::string at = R"("diagnostic-configuration-v1":{)";
    const size_t start = text.find(at);
    const size_t sizeAt = text.find(R"(,"encoded_size")", start);
    const size_t sizeEnd = text.find(',', sizeAt + 1);
    text.erase(sizeAt, sizeEnd - sizeAt);
    return text;
  }();
  auto badList = FullSet(1);
  badList["global-exceptionlist-linux"].content = "not json";
  struct Case {
    const char* name;
    std::string manifest;
    std::string logged;
    int32_t status;
  } cases[] = {
      {"a required identifier is absent", server.Publish(lacking, "2.0.0"),
       "Required identifier production-rules-linux-v1 not found", -7},
      {"an optional entry lacks a field", malformedOptional, "", -7},
      {"an unknown compression", gzipManifest, "Failed to process artifact manifest version: 2.0.0",
       -9},
      {"the exception list is no list", server.Publish(badList, "2.0.0"),
       "Global artifact validation failed: invalid exception list", -1},
      {"no manifest_version", R"({"schema_version":"v1","artifacts":{}})", "", -7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const StatusCode status = ProcessGlobal(*manager, c.manifest, "e2");
    if (c.status == -1) {
      EXPECT_NE(status, StatusCode::Success);
    } else {
      EXPECT_EQ(static_cast<int32_t>(status), c.status);
    }
    if (!c.logged.empty()) {
      EXPECT_GE(log.Count(c.logged), 1u);
    }
    EXPECT_FALSE(manager->LastOutcome().succeeded);
    EXPECT_EQ(manager->LastOutcome().message, "Failed to initialize downloaded manifest");
    EXPECT_EQ(Read(*manager, "production-rules-linux-v1"), installed);
  }

  // A bad signature: nothing is written, not even the manifest.
  const std::string manifest = server.Publish(FullSet(1), "3.0.0");
  EXPECT_EQ(manager->ProcessManifest(Buffer(manifest), Buffer(std::string(256, 'x')), "e3", "",
                                     "latest", 1),
            StatusCode::SignatureNotVerified);
  EXPECT_TRUE(Exists(StateDir() + "tmp-global-artifacts"));
  EXPECT_EQ(EntriesIn(StateDir() + "tmp-global-artifacts"), 0u);

  // An empty snapshot is refused before the disk is touched.
  PlatformFile::RemoveTree(StateDir() + "tmp-global-artifacts");
  EXPECT_EQ(ProcessGlobal(*manager, manifest, "e3", ""), StatusCode::InvalidParameter);
  EXPECT_FALSE(Exists(StateDir() + "tmp-global-artifacts"));
}

TEST_F(ArtifactManagerTest, UnchangedEntriesAreReusedAndOnlyTheChangedOneDownloaded) {
  auto manager = NewManager();
  auto artifacts = FullSet(1);
  ASSERT_EQ(ProcessGlobal(*manager, server.Publish(artifacts, "1.0.0")), StatusCode::Success);
  const size_t first = server.Seen().size();
  EXPECT_EQ(first, artifacts.size());

  artifacts["global-configuration-v1"].content = R"({"entries":[],"changed":true})";
  ASSERT_EQ(ProcessGlobal(*manager, server.Publish(artifacts, "1.0.1"), "e2"),
            StatusCode::Success);
  EXPECT_EQ(server.Seen().size(), first + 1);
  EXPECT_EQ(server.Count("GET", "/a/global-configuration-v1"), 2u);
  EXPECT_EQ(Read(*manager, "global-configuration-v1"), artifacts["global-configuration-v1"].content);
  // The old set was backed up and the backup dropped.
  EXPECT_FALSE(Exists(StateDir() + "backup-global-artifacts"));

  // An entry that differs only in the case of its digest is not reused, but the copy at the
  // permanent place passes the case-insensitive check and nothing is downloaded.
  std::string manifest = server.Publish(artifacts, "1.0.2");
  const std::string digest =
      ArtifactTestKit::Sha256(ArtifactTestKit::Encode(artifacts["endpointelf-v1-model"]));
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  manifest.replace(manifest.find(digest), digest.size(), upper);
  const size_t before = server.Seen().size();
  ASSERT_EQ(ProcessGlobal(*manager, manifest, "e3"), StatusCode::Success);
  EXPECT_EQ(server.Seen().size(), before);
}

TEST_F(ArtifactManagerTest, UserDownloads) {
  auto manager = NewManager();
  auto artifacts = FullSet(2);
  const std::string manifest = server.Publish(artifacts, "1.0.2");
  const std::string trust = "/a/endpoint-trustlist-linux-v1";

  // A permanent copy one byte short is downloaded again.
  ASSERT_EQ(manager->InitializeFromManifest(manifest), StatusCode::Success);
  const std::string permanent = CacheDir() + "user-artifacts/endpoint-trustlist-linux-v1";
  const std::string served = ArtifactTestKit::Encode(artifacts["endpoint-trustlist-linux-v1"]);
  File::Remove(permanent);
  File::WriteFile(permanent, served.data(), served.size() - 1);
  auto fresh = NewManager();
  ASSERT_EQ(fresh->InitializeFromManifest(manifest), StatusCode::Success);
  EXPECT_EQ(server.Count("GET", trust), 2u);
  EXPECT_EQ(server.Seen().back().head.find("Norvane-Api-Version: 2023-06-01") != std::string::npos,
            true);

  struct Case {
    const char* name;
    int code;
    std::string body;
    int32_t status;
  } cases[] = {
      {"404", 404, "gone", -20},
      {"an empty body", 200, "", -99},
      {"a body of another digest", 200, "other", -24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager2 = NewManager();
    server.SetBody(trust, c.body, c.code);
    PlatformFile::RemoveTree(CacheDir() + "user-artifacts");
    EXPECT_EQ(static_cast<int32_t>(manager2->InitializeFromManifest(manifest)), c.status);
    std::string content;
    EXPECT_EQ(manager2->FindArtifact("endpoint-trustlist-linux-v1", content), StatusCode::NotFound);
    if (c.code == 404) {
      EXPECT_EQ(manager2->backoffDeadlineMs, nowMs + 1757);
      // Within the backoff nothing is asked for.
      const size_t asked = server.Seen().size();
      EXPECT_EQ(manager2->InitializeFromManifest(manifest), StatusCode::Canceled);
      EXPECT_EQ(server.Seen().size(), asked);
    }
  }
}

TEST_F(ArtifactManagerTest, DownloadsOverTlsVerifyThePeer) {
  ArtifactServer secure(true);
  const std::string manifest = secure.Publish(FullSet(2));
  user.baseUrls = {secure.Url()};
  struct Case {
    const char* name;
    bool trusted;
    int32_t status;
  } cases[] = {
      {"a server of an unknown CA", false, -253},
      {"the CA trusted", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    user.tls = TlsConfig();
    if (c.trusted) {
      ASSERT_EQ(user.tls.LoadCaBundle(secure.caPem), StatusCode::Success);
    }
    auto manager = NewManager();
    EXPECT_EQ(static_cast<int32_t>(manager->InitializeFromManifest(manifest)), c.status);
  }
}

TEST_F(ArtifactManagerTest, UserBaseUrlsRotate) {
  ArtifactServer a, c;
  auto artifacts = FullSet(2);
  const std::string manifest = server.Publish(artifacts);
  c.Publish(artifacts);
  // A answers nothing (404 everywhere), B fails with 503, C serves.
  for (const auto& [identifier, artifact] : artifacts) server.SetCode("/a/" + identifier, 503);
  user.baseUrls = {a.Url(), server.Url(), c.Url()};
  auto manager = NewManager();
  manager->backoffMaxDelayMs = 0;
  ASSERT_EQ(manager->InitializeFromManifest(manifest), StatusCode::Success);
  EXPECT_EQ(a.Seen().size(), 1u);
  EXPECT_EQ(server.Seen().size(), 1u);
  EXPECT_EQ(c.Seen().size(), artifacts.size());

  // From C, a failure wraps to A without asking it for that artifact.
  auto changed = artifacts;
  changed["endpoint-blocklist-linux-v1"].content = R"({"entries":[],"v":2})";
  const std::string next = server.Publish(changed);
  c.SetCode("/a/endpoint-blocklist-linux-v1", 503);
  EXPECT_EQ(manager->InitializeFromManifest(next), StatusCode::HttpNon200);
  EXPECT_EQ(a.Seen().size(), 1u);
  EXPECT_EQ(c.Count("GET", "/a/endpoint-blocklist-linux-v1"), 2u);
}

TEST_F(ArtifactManagerTest, InstallBackupAndRestore) {
  auto manager = std::make_shared<FailingMoveManager>();
  manager->sourceConfig = [this](int32_t kind, ArtifactSourceConfig& out) {
    out = kind == 1 ? global : user;
    return StatusCode::Success;
  };
  manager->retryPauseMs = 1;
  auto artifacts = FullSet(2);
  ASSERT_EQ(manager->InitializeFromManifest(server.Publish(artifacts, "1")), StatusCode::Success);

  // A failed move of the new set returns the move's status and keeps the old set in use.
  artifacts["endpoint-blocklist-linux-v1"].content = R"({"entries":[],"v":2})";
  manager->failFrom = "/tmp-user-artifacts";
  LogCapture log;
  EXPECT_EQ(manager->InitializeFromManifest(server.Publish(artifacts, "2")),
            StatusCode::FailedToCopyAFile);
  EXPECT_EQ(log.Count("Successfully restored old artifacts"), 1u);
  manager->failFrom.clear();
  std::string version, type, content;
  ArtifactMap contents;
  ASSERT_EQ(manager->CheckAvailability(version, contents, 2, type), StatusCode::Success);
  EXPECT_EQ(version, "1");
  EXPECT_EQ(contents["endpoint-blocklist-linux-v1"], FullSet(2)["endpoint-blocklist-linux-v1"].content);

  // An installed set whose file changed is not backed up but deleted.
  const std::string blocklist = CacheDir() + "user-artifacts/endpoint-blocklist-linux-v1";
  File::Remove(blocklist);
  File::WriteFile(blocklist, "xx", 2);
  std::shared_ptr<ArtifactSet> current;
  ASSERT_EQ(manager->GetSet(current, 2), StatusCode::Success);
  EXPECT_FALSE(manager->ValidateInstalled(current));
  manager->failFrom = "/tmp-user-artifacts";
  EXPECT_EQ(manager->InitializeFromManifest(server.Publish(artifacts, "3")),
            StatusCode::FailedToCopyAFile);
  EXPECT_FALSE(Exists(CacheDir() + "user-artifacts"));
  EXPECT_FALSE(Exists(CacheDir() + "backup-user-artifacts"));

  bool existed = false;
  EXPECT_EQ(manager->RemoveUserSet(existed), StatusCode::Success);
  EXPECT_TRUE(existed);
}

TEST_F(ArtifactManagerTest, StagedBesideStable) {
  auto manager = NewManager();
  ASSERT_EQ(ProcessGlobal(*manager, server.Publish(FullSet(1), "1")), StatusCode::Success);
  auto staged = std::make_shared<ArtifactSet>(1, "staged");
  staged->currentDirectory = staged->temporaryDirectory;
  ASSERT_EQ(File::CreateDirectory(staged->temporaryDirectory, 0755), StatusCode::Success);
  ASSERT_EQ(manager->Install(staged), StatusCode::Success);
  EXPECT_TRUE(Exists(CacheDir() + "staged-global-artifacts"));
  EXPECT_TRUE(Exists(StateDir() + "global-artifacts/manifest.json"));
  // Back to stable: the staged folder goes.
  ASSERT_EQ(ProcessGlobal(*manager, server.Publish(FullSet(1), "2")), StatusCode::Success);
  EXPECT_FALSE(Exists(CacheDir() + "staged-global-artifacts"));
}

// The update age an installed global set reports: a pinned snapshot is its own age, "latest"
// keeps the recorded download day, and a set without a snapshot file dates from the build.
TEST_F(ArtifactManagerTest, LoadFromDiskAgeRules) {
  {
    auto manager = NewManager();
    ASSERT_EQ(ProcessGlobal(*manager, server.Publish(FullSet(1), "1")), StatusCode::Success);
  }
  const std::string dir = StateDir() + "global-artifacts/";
  const struct {
    const char* name;
    const char* snapshot;  // null: no file
    const char* age;       // null: no file
    std::string wantSnapshot;
    std::string wantAge;  // "build": the program's build date, as the snapshot
    int64_t wantRecorded;   // 0: nothing recorded
  } cases[] = {
      {"latest keeps the download day", "latest", "2026-01-02", "latest", "2026-01-02",
       1767312000},
      {"a pinned snapshot is its own age", "2024-05-01", "2026-01-02", "2024-05-01",
       "2024-05-01", 1714521600},
      {"latest without a recorded day", "latest", nullptr, "latest", "", 0},
      {"an unreadable age records nothing", "latest", "yesterday", "latest", "yesterday", 0},
      {"no snapshot file: the build date", nullptr, "2026-01-02", "build", "build", -1},
  };
  for (const auto& c : cases) {
    for (const char* file : {"manifest.snapshot", "manifest.age"}) unlink((dir + file).c_str());
    if (c.snapshot != nullptr) {
      ASSERT_EQ(File::WriteFile(dir + "manifest.snapshot", c.snapshot, strlen(c.snapshot)),
                StatusCode::Success);
    }
    if (c.age != nullptr) {
      ASSERT_EQ(File::WriteFile(dir + "manifest.age", c.age, strlen(c.age)), StatusCode::Success);
    }
    Cache::LastGlobalUpdate::Forget();
    auto manager = NewManager();
    ASSERT_EQ(manager->InitializeDefaults(""), StatusCode::Success) << c.name;
    std::shared_ptr<ArtifactSet> set;
    ASSERT_EQ(manager->GetSet(set, 1), StatusCode::Success) << c.name;
    int64_t recorded = 0;
    const bool known = Cache::LastGlobalUpdate::Get(recorded) == StatusCode::Success;
    if (c.wantSnapshot == "build") {
      EXPECT_EQ(set->snapshot.size(), 10u) << c.name << ": " << set->snapshot;
      EXPECT_NE(set->snapshot, "latest") << c.name;
      EXPECT_EQ(set->updateAge, set->snapshot) << c.name;
      EXPECT_TRUE(known) << c.name;
      continue;
    }
    EXPECT_EQ(set->snapshot, c.wantSnapshot) << c.name;
    EXPECT_EQ(set->updateAge, c.wantAge) << c.name;
    EXPECT_EQ(known, c.wantRecorded != 0) << c.name;
    if (known) {
      EXPECT_EQ(recorded, c.wantRecorded) << c.name;
    }
  }
}

TEST_F(ArtifactManagerTest, DefaultsLoadFromDisk) {
  {
    auto manager = NewManager();
    ASSERT_EQ(ProcessGlobal(*manager, server.Publish(FullSet(1), "1"), "e1", "2024-05-01"),
              StatusCode::Success);
  }
  const size_t downloads = server.Seen().size();
  auto manager = NewManager();
  EXPECT_FALSE(manager->HasGlobalSet());
  ASSERT_EQ(manager->InitializeDefaults(""), StatusCode::Success);
  EXPECT_TRUE(manager->HasGlobalSet());
  EXPECT_EQ(manager->GetSnapshot(), "2024-05-01");
  EXPECT_EQ(manager->LastOutcome().message, "Successfully initialized default artifacts");
  EXPECT_EQ(server.Seen().size(), downloads);
  EXPECT_TRUE(manager->HaveValidInstalledGlobalArtifacts(""));

  // A manifest on disk replaced by another version is no valid installation.
  std::shared_ptr<ArtifactSet> set;
  ASSERT_EQ(manager->GetSet(set, 1), StatusCode::Success);
  const std::string other = server.Publish(FullSet(1), "9");
  const std::string dir = StateDir() + "global-artifacts/";
  File::Remove(dir + "manifest.json");
  File::Remove(dir + "manifest.sig");
  const std::string sig = ArtifactTestKit::Sign(key, other);
  File::WriteFile(dir + "manifest.json", other.data(), other.size());
  File::WriteFile(dir + "manifest.sig", sig.data(), sig.size());
  LogCapture log;
  EXPECT_FALSE(manager->ValidateInstalled(set));
  EXPECT_EQ(log.Count("Manifest on disk do not match loaded, version (9 != 1) "), 1u);
}

TEST_F(ArtifactManagerTest, ManifestCheckAndDownload) {
  auto manager = NewManager();
  bool checked = false, fresh = false;
  // No global set and a HEAD answer without a usable ETag: worth a download.
  server.SetBody("/manifest.zip", "zip", 200, "ETag: W/\"weak\"\r\n");
  EXPECT_EQ(manager->CheckForNewManifest(checked, fresh), StatusCode::Success);
  EXPECT_TRUE(checked && fresh);

  const std::string manifest = server.Publish(FullSet(1), "1");
  server.PublishGlobal(manifest, key, "etag-1");
  ASSERT_EQ(manager->UpdateGlobalSet("", "latest"), StatusCode::Success);
  EXPECT_EQ(manager->CheckForNewManifest(checked, fresh), StatusCode::Success);
  EXPECT_TRUE(checked);
  EXPECT_FALSE(fresh);
  EXPECT_TRUE(manager->GlobalArtifactsUpToDate());
  EXPECT_EQ(server.Count("HEAD", "/manifest.zip"), 2u);

  // A new ETag whose manifest is refused: the old set stays, its ETag now the refused one, and
  // the artifacts no longer count as up to date.
  auto broken = FullSet(1);
  broken.erase("production-rules-linux-v1");
  server.PublishGlobal(server.Publish(broken, "2"), key, "etag-2");
  EXPECT_EQ(manager->CheckForNewManifest(checked, fresh), StatusCode::Success);
  EXPECT_TRUE(fresh);
  EXPECT_EQ(manager->UpdateGlobalSet("", "latest"), StatusCode::NotFound);
  EXPECT_FALSE(manager->GlobalArtifactsUpToDate());
  EXPECT_EQ(manager->CheckForNewManifest(checked, fresh), StatusCode::Success);
  EXPECT_FALSE(fresh);
  std::string version, type;
  ArtifactMap contents;
  ASSERT_EQ(manager->CheckAvailability(version, contents, 1, type), StatusCode::Success);
  EXPECT_EQ(version, "1");

  // An archive without a signature.
  server.SetBody("/manifest.zip", ArtifactTestKit::Zip({{"manifest.json", manifest}}), 200,
                 "ETag: \"etag-3\"\r\n");
  Buffer m, s;
  std::string etag;
  EXPECT_NE(manager->DownloadManifest(m, s, etag), StatusCode::Success);
  EXPECT_TRUE(etag.empty());
  EXPECT_EQ(m.GetSize(), 0u);
  server.SetCode("/manifest.zip", 500);
  EXPECT_EQ(manager->DownloadManifest(m, s, etag), StatusCode::HttpNon200);
  EXPECT_EQ(manager->CheckForNewManifest(checked, fresh), StatusCode::HttpNon200);
  EXPECT_FALSE(checked);
}

// QA servers tell the agent's test requests from the fleet's by the header; nothing else
// sends it.
TEST_F(ArtifactManagerTest, TheQaHeaderGoesWithEveryArtifactServerRequestInQaMode) {
  server.PublishGlobal(server.Publish(FullSet(1), "1"), key, "etag-1");
  const std::string userManifest = server.Publish(FullSet(2), "2");
  for (const bool qa : {false, true}) {
    SCOPED_TRACE(qa ? "QA mode" : "not in QA mode");
    PlatformFile::RemoveTree(StateDir());
    PlatformFile::RemoveTree(CacheDir());
    auto manager = NewManager();
    manager->qaMode = [qa] { return qa; };
    const size_t before = server.Seen().size();
    bool checked = false, fresh = false;
    ASSERT_EQ(manager->CheckForNewManifest(checked, fresh), StatusCode::Success);
    ASSERT_EQ(manager->UpdateGlobalSet("", "latest"), StatusCode::Success);
    ASSERT_EQ(manager->InitializeFromManifest(userManifest), StatusCode::Success);
    const std::vector<HttpSeen> seen = server.Seen();
    std::set<std::string> kinds;
    for (size_t i = before; i < seen.size(); ++i) {
      kinds.insert(seen[i].method + " " + seen[i].target.substr(0, 3));
      EXPECT_EQ(seen[i].head.find("X-Norvane-QA: true\r\n") != std::string::npos, qa)
          << seen[i].method << " " << seen[i].target;
    }
    EXPECT_EQ(kinds, (std::set<std::string>{"HEAD /ma", "GET /ma", "GET /a/"}));
  }
}

}  // namespace

namespace {

class ArtifactMonitorTest : public ArtifactManagerTest {
 protected:
  // Runs the monitor until it has asked for `cycles` waits; returns the waits asked for.
  std::vector<uint64_t> RunMonitor(ArtifactManager& manager, size_t cycles) {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<uint64_t> waits;
    manager.policyParsed = [] { return true; };
    manager.monitorWait = [&](uint64_t ms) -> uint8_t {
      std::lock_guard<std::mutex> hold(mutex);
      waits.push_back(ms);
      if (waits.size() < cycles) return 0;
      done.notify_all();
      return WaitEvent::Stopped;
    };
    EXPECT_EQ(manager.StartMonitor(), StatusCode::Success);
    {
      std::unique_lock<std::mutex> hold(mutex);
      EXPECT_TRUE(done.wait_for(hold, std::chrono::seconds(30),
                                [&] { return waits.size() >= cycles; }));
    }
    manager.StopMonitor();
    return waits;
  }
};

TEST_F(ArtifactMonitorTest, IntervalsAndChecks) {
  server.PublishGlobal(server.Publish(FullSet(1), "1"), key, "m1");
  struct Case {
    const char* name;
    uint32_t interval;
    bool qa;
    uint64_t firstWait;
    size_t heads;
  } cases[] = {
      {"0 disables checks", 0, false, 4294967295ull, 0},
      {"the default hour", 3600, false, 3600000, 1},
      {"too short outside QA mode", 120, false, 300000, 1},
      {"short in QA mode", 120, true, 120000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformFile::RemoveTree(StateDir());
    global.interval = c.interval;
    auto manager = NewManager();
    manager->qaMode = [qa = c.qa] { return qa; };
    const size_t headsBefore = server.Count("HEAD", "/manifest.zip");
    const std::vector<uint64_t> waits = RunMonitor(*manager, 2);
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_EQ(waits[0], c.firstWait);
    // Without an installed set the first cycle checks and downloads.
    EXPECT_EQ(manager->HasGlobalSet(), c.interval != 0);
    EXPECT_EQ(server.Count("HEAD", "/manifest.zip") - headsBefore, c.heads);
    if (c.interval != 0) {
      EXPECT_TRUE(PolicyConfig::GlobalArtifactsUpToDate());
    }
  }

  // With the set installed, a cycle on the same ETag only asks with HEAD.
  global.interval = 3600;
  auto manager = NewManager();
  ASSERT_EQ(manager->InitializeDefaults(""), StatusCode::Success);
  const size_t gets = server.Count("GET", "/manifest.zip");
  const size_t heads = server.Count("HEAD", "/manifest.zip");
  RunMonitor(*manager, 2);
  EXPECT_EQ(server.Count("GET", "/manifest.zip"), gets);
  EXPECT_EQ(server.Count("HEAD", "/manifest.zip"), heads + 1);
}

// A policy that withholds "artifacts-update" keeps the monitor off the artifact server, whether
// or not the installed artifacts are valid.
TEST_F(ArtifactMonitorTest, UpdatesOnlyWhereThePolicyAllowsThem) {
  const std::string manifest = server.Publish(FullSet(1), "1");
  server.PublishGlobal(manifest, key, "m1");
  struct Case {
    const char* name;
    bool allowed;
    bool installed;
    size_t heads, gets;
    const char* message;
  } cases[] = {
      {"allowed, valid", true, true, 1, 0, "Global artifacts are up to date"},
      {"allowed, invalid", true, false, 1, 1, "Downloading new global artifacts manifest"},
      {"not allowed, valid", false, true, 0, 0,
       "Not checking for artifacts update, advanced policy restriction"},
      {"not allowed, invalid", false, false, 0, 0,
       "Installed global artifacts are invalid but artifact updates are policy-restricted; "
       "skipping update"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformFile::RemoveTree(StateDir());
    global.interval = 3600;
    policy.updatesAllowed = c.allowed;
    auto manager = NewManager();
    if (c.installed) {
      ASSERT_EQ(ProcessGlobal(*manager, manifest, "m1"), StatusCode::Success);
    }
    const size_t heads = server.Count("HEAD", "/manifest.zip");
    const size_t gets = server.Count("GET", "/manifest.zip");
    LogCapture log;
    RunMonitor(*manager, 2);
    EXPECT_EQ(server.Count("HEAD", "/manifest.zip") - heads, c.heads);
    EXPECT_EQ(server.Count("GET", "/manifest.zip") - gets, c.gets);
    EXPECT_EQ(log.Count(c.message), 1u);
    // An invalid installation that may not be repaired is left as it is.
    EXPECT_EQ(manager->HasGlobalSet(), c.installed || c.allowed);
  }
}

// A policy applied after the cycle read its settings may name other artifacts: the download
// waits for the next cycle.
TEST_F(ArtifactMonitorTest, APolicyAppliedBeforeTheDownloadSkipsIt) {
  server.PublishGlobal(server.Publish(FullSet(1), "1"), key, "m1");
  global.interval = 3600;
  auto manager = NewManager();
  std::atomic<int> reads{0};
  manager->monitorPolicy = [&] {
    ArtifactManager::MonitorPolicyView view = policy;
    // The second read is the one under the apply lock, right before the download.
    if (++reads > 1) view.policyVersion = "2";
    return view;
  };
  LogCapture log;
  RunMonitor(*manager, 2);
  EXPECT_EQ(reads.load(), 2);
  EXPECT_EQ(server.Count("HEAD", "/manifest.zip"), 1u);
  EXPECT_EQ(server.Count("GET", "/manifest.zip"), 0u);
  EXPECT_EQ(log.Count("Policy has just changed, skipping global artifacts update"), 1u);
  EXPECT_EQ(log.Count("Downloading new global artifacts manifest"), 0u);
  EXPECT_FALSE(manager->HasGlobalSet());
}

// Whether the host counts as up to date after a cycle, and the update age kept beside the
// installed artifacts when it does. A failed check downloads nothing.
TEST_F(ArtifactMonitorTest, UpToDateAfterACycleAndTheUpdateAge) {
  const std::string manifest = server.Publish(FullSet(1), "1");
  const std::string today =
      KDSUtilities::FormatTimestamp(static_cast<int64_t>(time(nullptr)), 0).substr(0, 10);
  struct Case {
    const char* name;
    std::string version;  // the policy's global manifest version
    int headCode;
    bool upToDate;
    std::string age;  // "manifest.age" after the cycle
  } cases[] = {
      {"latest, checked", "latest", 200, true, today},
      {"latest, check failed", "latest", 500, false, "old"},
      {"pinned, check failed", "2024-05-01", 500, true, "2024-05-01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformFile::RemoveTree(StateDir());
    server.PublishGlobal(manifest, key, "m1");
    global.interval = 3600;
    global.manifestVersion = c.version;
    auto manager = NewManager();
    ASSERT_EQ(ProcessGlobal(*manager, manifest, "m1", c.version), StatusCode::Success);
    const std::string agePath = StateDir() + "global-artifacts/manifest.age";
    ASSERT_EQ(File::Remove(agePath), StatusCode::Success);
    ASSERT_EQ(File::WriteFile(agePath, "old", 3), StatusCode::Success);
    if (c.headCode != 200) server.SetCode("/manifest.zip", c.headCode);
    PolicyConfig::SetGlobalArtifactsUpToDate(!c.upToDate);
    const size_t gets = server.Count("GET", "/manifest.zip");
    RunMonitor(*manager, 2);
    EXPECT_EQ(server.Count("GET", "/manifest.zip"), gets);
    EXPECT_EQ(PolicyConfig::GlobalArtifactsUpToDate(), c.upToDate);
    Buffer age;
    ASSERT_EQ(File::ReadFileRaw(agePath, age, 64), StatusCode::Success);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(age.GetData()), age.GetSize()), c.age);
  }
  global.manifestVersion = "latest";
}

// The policy changes the interval while the monitor sleeps: a valid installation sleeps the new
// interval before it checks; an invalid one is repaired at once.
TEST_F(ArtifactMonitorTest, APolicyChangeMidCycle) {
  const std::string manifest = server.Publish(FullSet(1), "1");
  server.PublishGlobal(manifest, key, "m1");
  for (const bool installed : {true, false}) {
    SCOPED_TRACE(installed ? "valid installation" : "nothing installed");
    PlatformFile::RemoveTree(StateDir());
    global.interval = 3600;
    auto manager = NewManager();
    if (installed) {
      ASSERT_EQ(ProcessGlobal(*manager, manifest, "m1"), StatusCode::Success);
    }
    const size_t heads = server.Count("HEAD", "/manifest.zip");
    const size_t gets = server.Count("GET", "/manifest.zip");
    std::mutex mutex;
    std::condition_variable done;
    std::vector<uint64_t> waits;
    std::vector<size_t> headsAtWait;
    manager->policyParsed = [] { return true; };
    // Called on the monitor thread, as the source settings are read there too.
    manager->monitorWait = [&](uint64_t ms) -> uint8_t {
      std::lock_guard<std::mutex> hold(mutex);
      waits.push_back(ms);
      headsAtWait.push_back(server.Count("HEAD", "/manifest.zip") - heads);
      if (waits.size() == 1) global.interval = 600;
      if (waits.size() < 3) return 0;
      done.notify_all();
      return WaitEvent::Stopped;
    };
    ASSERT_EQ(manager->StartMonitor(), StatusCode::Success);
    {
      std::unique_lock<std::mutex> hold(mutex);
      EXPECT_TRUE(done.wait_for(hold, std::chrono::seconds(30), [&] { return waits.size() >= 3; }));
    }
    manager->StopMonitor();
    EXPECT_EQ(waits, (std::vector<uint64_t>{3600000, 600000, 600000}));
    if (installed) {
      // No check after the changed sleep; the one after the new interval asks with HEAD only.
      EXPECT_EQ(headsAtWait, (std::vector<size_t>{0, 0, 1}));
      EXPECT_EQ(server.Count("GET", "/manifest.zip"), gets);
    } else {
      EXPECT_TRUE(manager->HasGlobalSet());
      EXPECT_EQ(server.Count("GET", "/manifest.zip"), gets + 1);
    }
  }
}

}  // namespace


namespace {

// The global set an install package of the local run carries (artifact-server --package-out),
// placed under the names the install gives its files, is an installation the agent accepts.
TEST_F(ArtifactManagerTest, ARunPackagesGlobalSetIsAValidInstallation) {
  const std::string artifacts = root.Path() + "/run-artifacts";
  const std::string package = root.Path() + "/package";
  ASSERT_EQ(mkdir(artifacts.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(package.c_str(), 0700), 0);
  const std::string rules = R"({"entries":[{"id":"run-demo"}],"name":"production-rules-linux-v1"})";
  ASSERT_TRUE(File::WriteFile(artifacts + "/production-rules-linux-v1.json", Buffer(rules)) ==
              StatusCode::Success);
  std::string error;
  ASSERT_TRUE(RunArtifacts::WritePackageFiles(artifacts, key, package, error)) << error;

  const InstallLib::InstallConfig table = InstallLib::MakeInstallConfig(root.Path() + "/", "x64");
  const std::string& installed = table.Directory(InstallLib::InstallDirectory::GlobalArtifactsDir);
  ASSERT_EQ(installed, StateDir() + "global-artifacts/");
  std::filesystem::create_directories(installed);
  size_t rows = 0;
  for (const InstallLib::InstallFile& row : table.files) {
    if (row.targetDirectory != installed) continue;
    ++rows;
    ASSERT_EQ(rename((package + "/" + row.packageName).c_str(), (installed + row.installedName).c_str()),
              0)
        << row.packageName;
  }
  EXPECT_EQ(rows, 16u);
  EXPECT_EQ(EntriesIn(package), 0u) << "every file of the package is one the install table names";

  auto manager = NewManager();
  EXPECT_TRUE(manager->HaveValidInstalledGlobalArtifacts(""));
  ASSERT_EQ(manager->InitializeDefaults(""), StatusCode::Success);
  EXPECT_EQ(Read(*manager, "production-rules-linux-v1"), rules);

  Artifacts::SetBuiltInManifestKey(ArtifactTestKit::MakeKey().publicPem);
  EXPECT_FALSE(NewManager()->HaveValidInstalledGlobalArtifacts("")) << "signed with another key";
}

}  // namespace
