#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ArtifactFixture.h"
#include "ArtifactManager.h"
#include "File.h"
#include "ManifestSignature.h"
#include "support/LoopbackServer.h"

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
                                          : manager.InitializeFromManifest(first);
      if (loaded != StatusCode::Success) _exit(2);
      manager.killAt = killAt;
      manager.afterMove = afterMove;
      if (kind == 1) {
        manager.ProcessManifest(Buffer(next), Buffer(ArtifactTestKit::Sign(key, next)), "e2", "",
                                "latest", 1);
      } else {
        manager.InitializeFromManifest(next);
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
                      : manager->InitializeFromManifest(first);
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
          kind == 1 ? manager->InitializeDefaults("") : manager->InitializeFromManifest(next);
      EXPECT_EQ(loaded, StatusCode::Success);
      EXPECT_EQ(server.Seen().size(), requests) << "nothing is downloaded again";
    }
  }
}

// Answers the manifest archive at once, when it has one, and trickles everything else a byte at a time, for at
// most 15 seconds.
class TricklingArtifactServer {
 public:
  explicit TricklingArtifactServer(std::string archive)
      : archive_(std::move(archive)),
        server_([this](int fd, const std::atomic<bool>& stopping) { Answer(fd, stopping); }) {}
  std::string Url() const { return "http://" + server_.Address(); }
  std::atomic<size_t> trickled{0};

 private:
  void Answer(int fd, const std::atomic<bool>& stopping) {
    std::string request;
    char chunk[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) return;
      request.append(chunk, static_cast<size_t>(got));
    }
    const bool head = request.rfind("HEAD ", 0) == 0;
    if (!archive_.empty() && request.find(" /manifest.zip ") != std::string::npos) {
      std::string reply = "HTTP/1.1 200 OK\r\nETag: \"slow\"\r\nConnection: close\r\n"
                          "Content-Length: " + std::to_string(archive_.size()) + "\r\n\r\n";
      if (!head) reply += archive_;
      send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      return;
    }
    const std::string start = "HTTP/1.1 200 OK\r\nETag: \"slow\"\r\nConnection: close\r\n"
                              "Content-Length: 100000000\r\n\r\n";
    if (send(fd, start.data(), start.size(), MSG_NOSIGNAL) < 0) return;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!stopping && std::chrono::steady_clock::now() < end) {
      if (send(fd, "x", 1, MSG_NOSIGNAL) != 1) return;
      ++trickled;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::string archive_;
  LoopbackServer server_;
};

class SlowTransferStopTest : public InterruptedInstallTest {};

// A stop while the monitor downloads from a server that trickles ends the transfer instead of
// waiting out the request's time-out.
TEST_F(SlowTransferStopTest, AStopEndsARunningDownload) {
  const std::string manifest = server.Publish(ArtifactTestKit::FullSet(1), "1");
  const std::string archive = ArtifactTestKit::Zip(
      {{"manifest.json", manifest}, {"manifest.sig", ArtifactTestKit::Sign(key, manifest)}});
  const struct {
    const char* name;
    std::string archive;  // empty: the manifest itself trickles
  } cases[] = {{"the manifest", ""}, {"an artifact", archive}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformFile::RemoveTree(root.Path() + "/state");
    TricklingArtifactServer slow(c.archive);
    global.baseUrls = {slow.Url()};
    auto manager = NewManager();
    std::mutex mutex;
    std::condition_variable cycled;
    int waits = 0;
    manager->policyParsed = [] { return true; };
    manager->monitorWait = [&](uint64_t) -> uint8_t {
      std::lock_guard<std::mutex> hold(mutex);
      cycled.notify_all();
      return ++waits == 1 ? 0 : WaitEvent::Stopped;
    };
    ASSERT_EQ(manager->StartMonitor(), StatusCode::Success);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (slow.trickled.load() < 5 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(slow.trickled.load(), 5u) << "the transfer never started";
    const auto before = std::chrono::steady_clock::now();
    manager->StopMonitor();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, std::chrono::seconds(5));
    {
      std::lock_guard<std::mutex> hold(mutex);
      EXPECT_EQ(waits, 2) << "the cancelled cycle ended normally";
    }
    EXPECT_FALSE(manager->HasGlobalSet());
  }
}

}  // namespace
