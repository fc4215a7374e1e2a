#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ArtifactFixture.h"
#include "ArtifactManager.h"
#include "File.h"
#include "ManifestSignature.h"

namespace {

bool RecoveryPathExists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

constexpr int kKilledAtMove = 42;

// Ends the process at one directory move of an installation, before or after the move, as a
// kill or a power cut would.
class KillingMoveManager : public ArtifactManager {
 public:
  StatusCode MoveTree(const std::string& from, const std::string& to) override {
    const bool hit = killAt != 0 && ++moves == killAt;
    if (hit && !afterMove) _exit(kKilledAtMove);
    const StatusCode status = ArtifactManager::MoveTree(from, to);
    if (hit) _exit(kKilledAtMove);
    return status;
  }
  int moves = 0;
  int killAt = 0;
  bool afterMove = false;
};

class InterruptedInstallTest : public ::testing::Test, public ArtifactFixtureBase {
 protected:
  void SetUp() override {
    key = ArtifactTestKit::MakeKey();
    Artifacts::SetBuiltInManifestKey(key.publicPem);
  }
  void TearDown() override { Artifacts::SetBuiltInManifestKey(""); }

  template <class Manager>
  void Point(Manager& manager) {
    manager.sourceConfig = [this](int32_t kind, ArtifactSourceConfig& out) {
      out = kind == 1 ? global : user;
      return StatusCode::Success;
    };
    manager.monotonicMs = [this] { return nowMs; };
    manager.retryPauseMs = 1;
  }

  // Installs the next set of the kind in a child process that dies at the given move; returns
  // the child's exit code.
  int InstallAndDie(int32_t kind, const std::string& first, const std::string& next, int killAt,
                    bool afterMove) {
    const pid_t child = fork();
    if (child == 0) {
      KillingMoveManager manager;
      Point(manager);
      // The child's own start: the installed set as the service would load it.
      const StatusCode loaded = kind == 1 ? manager.InitializeDefaults("")
                                          : manager.DownloadUserSet(first);
      if (loaded != StatusCode::Success) _exit(2);
      manager.killAt = killAt;
      manager.afterMove = afterMove;
      if (kind == 1) {
        manager.ProcessManifest(Buffer(next), Buffer(ArtifactTestKit::Sign(key, next)), "e2", "",
                                "latest", 1);
      } else {
        manager.DownloadUserSet(next);
      }
      _exit(3);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  ManifestKey key;
};

// A kill at each step of an installation over an installed set: the next start serves the old
// set when the new one had not been moved in, the new one when it had, and leaves no backup.
TEST_F(InterruptedInstallTest, AStartRestoresWhatAKilledInstallationLeft) {
  const std::string globalDir = root.Path() + "/state/artifacts/";
  const std::string userDir = root.Path() + "/cache/artifacts/";
  const struct {
    const char* name;
    int killAt;  // the move the process dies at, counted from the new set's installation
    bool afterMove;
    bool backupCutShort;  // the removal of the backup ran partly before the kill
    bool installedThere;  // the install folder holds a set after the kill
    bool newVersion;      // the start serves the new set
  } cases[] = {
      {"before the backup move", 1, false, false, true, false},
      {"between the backup and the install move", 1, true, false, false, false},
      {"after the install move", 2, true, false, true, true},
      {"while the backup is removed", 2, true, true, true, true},
  };
  for (const int32_t kind : {1, 2}) {
    const std::string dir = kind == 1 ? globalDir : userDir;
    const std::string installed = dir + (kind == 1 ? "global-artifacts" : "user-artifacts");
    const std::string backup = dir + (kind == 1 ? "backup-global-artifacts" : "backup-user-artifacts");
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind == 1 ? "global: " : "user: ") + c.name);
      PlatformFile::RemoveTree(root.Path() + "/state");
      PlatformFile::RemoveTree(root.Path() + "/cache");
      const std::string first = server.Publish(ArtifactTestKit::FullSet(kind), "1");
      {
        auto manager = NewManager();
        const StatusCode status =
            kind == 1 ? manager->ProcessManifest(Buffer(first),
                                                 Buffer(ArtifactTestKit::Sign(key, first)), "e1",
                                                 "", "latest", 1)
                      : manager->DownloadUserSet(first);
        ASSERT_EQ(status, StatusCode::Success);
      }
      const std::string next = server.Publish(ArtifactTestKit::FullSet(kind), "2");
      ASSERT_EQ(InstallAndDie(kind, first, next, c.killAt, c.afterMove), kKilledAtMove);
      if (c.backupCutShort) File::Remove(backup + "/manifest.json");
      EXPECT_EQ(RecoveryPathExists(installed + "/manifest.json"), c.installedThere);
      EXPECT_EQ(RecoveryPathExists(backup), c.killAt == 2 || c.afterMove);
      const size_t requests = server.Seen().size();

      auto manager = NewManager();
      manager->policyParsed = [] { return false; };
      manager->monitorWait = [](uint64_t) -> uint8_t { return WaitEvent::Stopped; };
      ASSERT_EQ(manager->StartMonitor(), StatusCode::Success);
      manager->StopMonitor();
      EXPECT_FALSE(RecoveryPathExists(backup));
      Buffer onDisk;
      ASSERT_EQ(File::ReadFileRaw(installed + "/manifest.json", onDisk, 1 << 20),
                StatusCode::Success);
      const std::string text(reinterpret_cast<const char*>(onDisk.GetData()), onDisk.GetSize());
      EXPECT_EQ(text, c.newVersion ? next : first);
      // Both manifests list the same files, so the start takes every one from disk.
      const StatusCode loaded =
          kind == 1 ? manager->InitializeDefaults("") : manager->DownloadUserSet(next);
      EXPECT_EQ(loaded, StatusCode::Success);
      EXPECT_EQ(server.Seen().size(), requests) << "nothing is downloaded again";
    }
  }
}

}  // namespace
