#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sched.h>
#include <sys/mount.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "Buffer.h"
#include "Dir.h"
#include "File.h"
#include "FileScoreShared.h"
#include "PosixQuarantineManager.h"
#include "QuarantineManager.h"
#include "QuarantineMetadata.h"
#include "SidecarKeyCache.h"
#include "StartupTables.h"
#include "VolumeFinder.h"
#include "kernel/PrivateVolumeRun.h"
#include "support/LogCapture.h"
#include "support/QuarantineAlerts.h"
#include "support/QuarantineHost.h"
#include "support/ScratchDir.h"

namespace {

constexpr uid_t kOwner = 1234;
constexpr gid_t kGroup = 2345;
const std::string kBinaryAttribute("\x00\xff\x01zz\n", 6);

// Every case runs on each file system the quarantine must work on.
class QuarantineVolumeTest : public ::testing::TestWithParam<const char*> {
 protected:
  void RunOnVolume(const std::function<void(const std::string& volume)>& body) {
    RunOnPrivateVolume(GetParam(), body);
  }
};

std::string WriteOwnedFile(const std::string& path, const std::string& content, mode_t mode) {
  unlink(path.c_str());
  const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << path;
  EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  EXPECT_EQ(fchown(fd, kOwner, kGroup), 0);
  EXPECT_EQ(fchmod(fd, mode), 0);
  EXPECT_EQ(fsetxattr(fd, "trusted.norvane", kBinaryAttribute.data(), kBinaryAttribute.size(), 0), 0);
  close(fd);
  return path;
}

std::string XorWithKey(const std::string& content) {
  const std::string key = QuarantineTransformKey::Get();
  std::string out = content;
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ key[i % key.size()]);
  return out;
}

// Plays file scoring: the manager made and published, alerts queued with the identity of the
// file as classified, the output recorded.
class ScoringPlay {
 public:
  ScoringPlay(const std::string& volume, const std::string& type) : volume_(volume) {
    host_.SetMounts({{volume, type}});
    EXPECT_EQ(QuarantineManager::Create(), 0);
  }
  ~ScoringPlay() { QuarantineManager::Destroy(); }

  // Queues the file's alert and returns what was sent for it.
  std::shared_ptr<Value::Map> Quarantine(const std::string& path, FileIdentity classified) {
    const size_t before = installed_.output->Documents().size();
    {
      ReadLocked locked(FileScore::ManagerLock());
      EXPECT_EQ(QuarantineManager::Published()->QueueAlert(MakeQuarantineAlert(path, "stale"),
                                                           classified.device, classified.inode),
                0);
    }
    const auto alerts = WaitForQuarantineAlerts(*installed_.output, before + 1);
    EXPECT_EQ(alerts.size(), before + 1);
    return alerts.size() > before ? alerts[before] : std::make_shared<Value::Map>();
  }

  std::vector<std::shared_ptr<QuarantineRecord>> Enumerate() {
    std::vector<std::shared_ptr<QuarantineRecord>> records;
    ReadLocked locked(FileScore::ManagerLock());
    QuarantineManager& manager = *QuarantineManager::Published();
    ScopedLock held(manager.Lock());
    EXPECT_EQ(PosixQuarantineManager::LoadVolumeQuarantine(manager.Finder(), records), 0);
    return records;
  }

  std::shared_ptr<QuarantineRecord> RecordFor(const std::string& path) {
    for (const auto& record : Enumerate())
      if (QuarantineMetadata::GetAlertFilePath(*record) == path) return record;
    return nullptr;
  }

  int32_t Restore(const std::shared_ptr<QuarantineRecord>& record) {
    ReadLocked locked(FileScore::ManagerLock());
    return PosixQuarantineManager::Restore(*QuarantineManager::Published(), record);
  }

  std::string Folder() const { return volume_ + "/.nquarantine"; }
  size_t Sent() { return installed_.output->Documents().size(); }
  QuarantineHost& Host() { return host_; }

 private:
  std::string volume_;
  QuarantineHost host_;
  InstalledOutput installed_;
};

TEST_P(QuarantineVolumeTest, VolumeOfAPath) {
  RunOnVolume([&](const std::string& volume) {
    QuarantineHost host;
    ASSERT_EQ(mkdir((volume + "/sub").c_str(), 0755), 0);
    VolumeFinder finder;
    struct Case {
      const char* name;
      std::vector<std::pair<std::string, std::string>> table;
      std::string path;
      int32_t expected;
      std::string mount;
    };
    const Case cases[] = {
        {"listed", {{"/", "ext4"}, {volume, GetParam()}}, volume + "/sub/file", 0, volume},
        {"listed only as overlay", {{volume, "overlay"}}, volume + "/sub/file", -7, ""},
        {"not listed", {{"/", "ext4"}}, volume + "/file", -7, ""},
        // The root file system is found without the table.
        {"on the root", {}, "/quarantine-test-file", 0, "/"},
        {"below on the root", {}, "/etc/quarantine-test-file", 0, "/"},
    };
    for (const Case& c : cases) {
      host.SetMounts(c.table);
      std::string mount;
      EXPECT_EQ(finder.FindVolume(c.path, mount), c.expected) << c.name;
      EXPECT_EQ(mount, c.mount) << c.name;
    }
  });
}

// A real overlay over the volume: the finder stops at the overlay's own figures and refuses it,
// while its upper folder still lies on the volume.
TEST_P(QuarantineVolumeTest, AFileOnARealOverlayHasNoVolume) {
  RunOnVolume([&](const std::string& volume) {
    for (const char* folder : {"/lower", "/upper", "/work", "/merged"})
      ASSERT_EQ(mkdir((volume + folder).c_str(), 0755), 0);
    const std::string merged = volume + "/merged";
    const std::string options =
        "lowerdir=" + volume + "/lower,upperdir=" + volume + "/upper,workdir=" + volume + "/work";
    ASSERT_EQ(mount("overlay", merged.c_str(), "overlay", 0, options.c_str()), 0) << strerror(errno);
    std::ofstream(merged + "/file") << "on the overlay";

    std::vector<std::pair<std::string, std::string>> table;
    std::ifstream mounts("/proc/self/mounts");
    std::string device, directory, type, rest;
    while (mounts >> device >> directory >> type && std::getline(mounts, rest))
      table.emplace_back(directory, type);
    ASSERT_NE(std::find(table.begin(), table.end(), std::make_pair(merged, std::string("overlay"))),
              table.end());
    QuarantineHost host;
    host.SetMounts(table);
    VolumeFinder finder;
    std::string found;
    EXPECT_EQ(finder.FindVolume(merged + "/file", found), -7);
    EXPECT_EQ(found, "");
    EXPECT_EQ(finder.FindVolume(volume + "/upper/file", found), 0);
    EXPECT_EQ(found, volume);
    EXPECT_EQ(umount2(merged.c_str(), 0), 0);
  });
}

TEST_P(QuarantineVolumeTest, QuarantineAndRestore) {
  RunOnVolume([&](const std::string& volume) {
    ScoringPlay play(volume, GetParam());
    const std::string home = volume + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    const std::string content = "condemned content " + std::string(70000, 'x');
    const std::string path = WriteOwnedFile(home + "/evil", content, 06755);
    const FileIdentity classified = IdentityOfPath(path);

    LogCapture log;
    const auto alert = play.Quarantine(path, classified);
    const QuarantineOutcome outcome = OutcomeOfAlert(*alert);
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.message, "Success");
    const std::string name = outcome.path.substr(outcome.path.rfind('/') + 1);
    EXPECT_EQ(outcome.path, play.Folder() + "/" + name);
    EXPECT_EQ(name.size(), 64u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The alert describes the content that was quarantined, not what scoring handed over.
    std::string sha256;
    alert->GetAtPath("file.hash.sha256", sha256);
    EXPECT_EQ(sha256, Sha256OfText(content));

    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the source is gone";
    struct stat st {};
    ASSERT_EQ(lstat(play.Folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(lstat(outcome.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(ReadWhole(outcome.path), XorWithKey(content));
    EXPECT_EQ(lstat((outcome.path + ".mdata").c_str(), &st), 0);
    std::vector<std::string> entries;
    ASSERT_EQ(Dir::List(play.Folder(), entries, false), 0);
    EXPECT_EQ(entries.size(), 2u) << "no temporary copy stays";

    const auto records = play.Enumerate();
    ASSERT_EQ(records.size(), 1u);
    const auto& record = records[0];
    EXPECT_EQ(record->quarantinePath, outcome.path);
    EXPECT_EQ(record->uid, kOwner);
    EXPECT_EQ(record->gid, kGroup);
    EXPECT_EQ(record->mode & 07777, 06755u);
    EXPECT_EQ(record->attributes.at("trusted.norvane"), kBinaryAttribute);
    EXPECT_EQ(record->directoryInode, IdentityOfPath(home).inode);
    EXPECT_TRUE(record->onQuarantineVolume);

    ASSERT_EQ(play.Restore(record), 0);
    EXPECT_EQ(ReadWhole(path), content);
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOwner);
    EXPECT_EQ(st.st_gid, kGroup);
    EXPECT_EQ(st.st_mode & 07777, 06755u) << "set-id bits survive the owner change";
    char value[64];
    const ssize_t length = getxattr(path.c_str(), "trusted.norvane", value, sizeof value);
    EXPECT_EQ(std::string(value, length > 0 ? static_cast<size_t>(length) : 0), kBinaryAttribute);
    EXPECT_TRUE(play.Enumerate().empty());
    entries.clear();
    ASSERT_EQ(Dir::List(play.Folder(), entries, false), 0);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(play.Restore(record), -7) << "a second restore finds nothing";
    EXPECT_EQ(play.Sent(), 1u);
  });
}

TEST_P(QuarantineVolumeTest, WorkerRefusesWhatItMustNotTake) {
  RunOnVolume([&](const std::string& volume) {
    ScoringPlay play(volume, GetParam());
    struct Case {
      const char* name;
      // Plants the file and returns the identity scoring classified.
      std::function<FileIdentity(const std::string& path)> plant;
      const char* message;
      const char* line;
      bool stays;
    };
    const Case cases[] = {
        {"missing", [](const std::string&) { return FileIdentity{1, 2}; }, "Not found",
         nullptr, false},
        {"replaced after classification",
         [](const std::string& path) {
           WriteOwnedFile(path, "classified", 0644);
           const FileIdentity identity = IdentityOfPath(path);
           const std::string other = path + ".new";
           WriteOwnedFile(other, "innocent", 0644);
           EXPECT_EQ(rename(other.c_str(), path.c_str()), 0);
           return identity;
         },
         "Not found", "]: the file is not the one that was classified (device ", true},
        {"no identity from scoring",
         [](const std::string& path) {
           WriteOwnedFile(path, "classified", 0644);
           return FileIdentity{0, 0};
         },
         "Not found", "]: the alert does not identify the file that was classified", true},
        {"a symbolic link",
         [](const std::string& path) {
           const std::string target = path + ".target";
           WriteOwnedFile(target, "target", 0644);
           EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0);
           return IdentityOfPath(target);
         },
         "Failure in an external software component", nullptr, true},
        {"over 1 GiB",
         [](const std::string& path) {
           const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
           EXPECT_EQ(ftruncate(fd, 1073741825), 0);
           close(fd);
           return IdentityOfPath(path);
         },
         "Too big", "]: larger than 1073741824 bytes", true},
        {"a directory",
         [](const std::string& path) {
           EXPECT_EQ(mkdir(path.c_str(), 0755), 0);
           return IdentityOfPath(path);
         },
         "Invalid type", nullptr, true},
    };
    int index = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string path = volume + "/case" + std::to_string(index++);
      const FileIdentity classified = c.plant(path);
      LogCapture log({LogInfo});
      const QuarantineOutcome outcome = OutcomeOfAlert(*play.Quarantine(path, classified));
      EXPECT_FALSE(outcome.result);
      EXPECT_EQ(outcome.message, c.message);
      EXPECT_EQ(outcome.path, "");
      if (c.line != nullptr) {
        EXPECT_EQ(log.Count(c.line), 1u);
      }
      struct stat st {};
      EXPECT_EQ(lstat(path.c_str(), &st) == 0, c.stays);
    }
    EXPECT_TRUE(play.Enumerate().empty());
  });
}

TEST_P(QuarantineVolumeTest, SameContentFromTheSamePathReplacesItsEntry) {
  RunOnVolume([&](const std::string& volume) {
    ScoringPlay play(volume, GetParam());
    const std::string path = volume + "/again";
    std::string first;
    for (int round = 0; round < 2; ++round) {
      WriteOwnedFile(path, "the same bytes", 0644);
      LogCapture log({LogWarning});
      const QuarantineOutcome outcome = OutcomeOfAlert(*play.Quarantine(path, IdentityOfPath(path)));
      EXPECT_TRUE(outcome.result);
      if (round == 0) first = outcome.path;
      EXPECT_EQ(outcome.path, first);
      EXPECT_EQ(log.Count("File already quarantined, removing/overwriting quarantined file: " + path),
                round == 0 ? 0u : 1u);
    }
    std::vector<std::string> entries;
    ASSERT_EQ(Dir::List(play.Folder(), entries, false), 0);
    EXPECT_EQ(entries.size(), 2u);
    EXPECT_EQ(play.Enumerate().size(), 1u);
  });
}

// The manager keeps the sidecar key between quarantines; a sidecar written after the host's
// identity changed opens under the new identity's key, one written before no longer does.
TEST_P(QuarantineVolumeTest, SidecarKeyFollowsTheHostIdentity) {
  RunOnVolume([&](const std::string& volume) {
    ScoringPlay play(volume, GetParam());
    struct Step {
      const char* name;
      std::function<void(QuarantineHost& host)> change;
    };
    const Step steps[] = {
        {"first", nullptr},
        {"same host", nullptr},
        {"machine id replaced",
         [](QuarantineHost& host) { host.SetMachineId("0123456789abcdef0123456789abcdef"); }},
        {"hardware id appeared",
         [](QuarantineHost& host) {
           host.PutHostFile("/sys/class/dmi/id/product_uuid", "4c4c4544-0031-3510-8052-b4c04f4e4b32\n");
         }},
    };
    std::vector<std::string> paths;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      if (step.change) step.change(play.Host());
      const std::string path = WriteOwnedFile(volume + "/" + std::to_string(paths.size()),
                                              std::string("content of ") + step.name, 0644);
      const QuarantineOutcome outcome = OutcomeOfAlert(*play.Quarantine(path, IdentityOfPath(path)));
      ASSERT_TRUE(outcome.result) << outcome.message;
      paths.push_back(path);
      // Enumeration derives the key afresh from the host as it is now.
      std::set<std::string> loaded;
      for (const auto& record : play.Enumerate())
        loaded.insert(QuarantineMetadata::GetAlertFilePath(*record));
      EXPECT_EQ(loaded.count(path), 1u) << "the newest sidecar opens";
      const size_t sameIdentity = step.change ? 1u : paths.size();
      EXPECT_EQ(loaded.size(), sameIdentity);
    }
  });
}

// On the host's own mount table a mount or unmount is an event, not a change stat could see.
TEST_P(QuarantineVolumeTest, SidecarKeyIsDerivedAgainAfterAMountOrUnmount) {
  RunOnVolume([&](const std::string& volume) {
    ASSERT_EQ(HostPaths::GetRoot(), "");
    SidecarKeyCache cache;
    Buffer key;
    ASSERT_EQ(cache.Get(key), 0);
    const Buffer first = key;
    const std::string below = volume + "/mounted";
    ASSERT_EQ(mkdir(below.c_str(), 0700), 0);
    struct Step {
      const char* name;
      std::function<int()> act;
      uint64_t derivations;
    };
    const Step steps[] = {
        {"nothing", [] { return 0; }, 1},
        {"mount", [&] { return mount("key-cache-test", below.c_str(), "tmpfs", 0, "size=1m"); }, 2},
        {"nothing after the mount", [] { return 0; }, 2},
        {"unmount", [&] { return umount2(below.c_str(), 0); }, 3},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      ASSERT_EQ(step.act(), 0) << strerror(errno);
      ASSERT_EQ(cache.Get(key), 0);
      EXPECT_EQ(cache.Derivations(), step.derivations);
      EXPECT_TRUE(key.GetSize() == first.GetSize() &&
                  memcmp(key.GetData(), first.GetData(), key.GetSize()) == 0)
          << "a mount below the root leaves the host's identity as it was";
    }
  });
}

// The entry written while copying is byte for byte what a plain copy transformed in place
// afterwards gives, and restores to the content.
TEST_P(QuarantineVolumeTest, StoredFormIsTheTransformedCopy) {
  RunOnVolume([&](const std::string& volume) {
    ScoringPlay play(volume, GetParam());
    for (size_t length : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537},
                          size_t{200003}}) {
      SCOPED_TRACE(length);
      std::string content(length, '\0');
      for (size_t i = 0; i < length; ++i) content[i] = static_cast<char>(i * 29 + i / 4099);
      const std::string path = WriteOwnedFile(volume + "/stored", content, 0640);
      const std::string reference = WriteOwnedFile(volume + "/reference", content, 0600);
      {
        File copy;
        ASSERT_EQ(copy.OpenRead(reference, O_RDWR | O_CLOEXEC), 0);
        QuarantineRecord unused;
        ASSERT_EQ(PosixQuarantineManager::ObfuscateFile(unused, copy), 0);
      }
      const QuarantineOutcome outcome = OutcomeOfAlert(*play.Quarantine(path, IdentityOfPath(path)));
      ASSERT_TRUE(outcome.result) << outcome.message;
      EXPECT_TRUE(ReadWhole(outcome.path) == ReadWhole(reference));
      const auto record = play.RecordFor(path);
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->obfuscationVersion, 2);
      ASSERT_EQ(play.Restore(record), 0);
      EXPECT_TRUE(ReadWhole(path) == content);
      unlink(path.c_str());
      unlink(reference.c_str());
    }
  });
}

TEST_P(QuarantineVolumeTest, QuarantineFolderThatIsNotRootsAlone) {
  RunOnVolume([&](const std::string& volume) {
    ScoringPlay play(volume, GetParam());
    struct Case {
      const char* name;
      std::function<void(const std::string& folder)> plant;
      bool quarantined;
    };
    const Case cases[] = {
        {"a regular file", [](const std::string& f) { EXPECT_EQ(close(creat(f.c_str(), 0600)), 0); },
         false},
        {"another user's folder",
         [](const std::string& f) {
           EXPECT_EQ(mkdir(f.c_str(), 0700), 0);
           EXPECT_EQ(chown(f.c_str(), kOwner, kGroup), 0);
         },
         false},
        {"root's folder open to all",
         [](const std::string& f) {
           EXPECT_EQ(mkdir(f.c_str(), 0777), 0);
           EXPECT_EQ(chmod(f.c_str(), 0777), 0);
         },
         true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string folder = play.Folder();
      std::filesystem::remove_all(folder);
      c.plant(folder);
      const std::string path = WriteOwnedFile(volume + "/file", "content", 0644);
      const QuarantineOutcome outcome = OutcomeOfAlert(*play.Quarantine(path, IdentityOfPath(path)));
      EXPECT_EQ(outcome.result, c.quarantined);
      EXPECT_EQ(outcome.message, c.quarantined ? "Success" : "Failed to create quarantine directory");
      EXPECT_EQ(access(path.c_str(), F_OK) == 0, !c.quarantined);
      if (c.quarantined) {
        struct stat st {};
        ASSERT_EQ(lstat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
      }
    }
  });
}

// Root's folder with a mode that cannot be put right (the volume went read-only) takes no file.
TEST_P(QuarantineVolumeTest, AFolderThatCannotBeResetTakesNothing) {
  RunOnVolume([&](const std::string& volume) {
    const std::string folder = volume + "/.nquarantine";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(mount(nullptr, volume.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << strerror(errno);
    LogCapture log({LogWarning});
    File directory;
    struct stat info {};
    EXPECT_EQ(PosixQuarantineManager::OpenQuarantineDirectory(folder, directory, info), -256);
    EXPECT_FALSE(directory.IsOpen());
    EXPECT_EQ(log.Count("could not be reset to root's alone (group 0, mode 0755)"), 1u);
  });
}

TEST_P(QuarantineVolumeTest, RestoreGoesOnlyWhereTheFileCameFrom) {
  RunOnVolume([&](const std::string& volume) {
    ScoringPlay play(volume, GetParam());
    const std::string home = volume + "/home";
    struct Case {
      const char* name;
      // Changes the world after the quarantine; returns the line restore must log.
      std::function<std::string(const std::string& path, QuarantineRecord& record)> change;
      int32_t expected;
      bool entryStays;
    };
    const Case cases[] = {
        {"folder re-created",
         [&](const std::string& path, QuarantineRecord&) {
           EXPECT_EQ(rename(home.c_str(), (home + ".old").c_str()), 0);
           EXPECT_EQ(mkdir(home.c_str(), 0755), 0);
           return "Refusing to move file to [" + path + "]: its directory";
         },
         -72, true},
        {"folder gone",
         [&](const std::string&, QuarantineRecord&) {
           EXPECT_EQ(rename(home.c_str(), (home + ".old").c_str()), 0);
           return "Could not restore " + home + " because destination folder no longer exists";
         },
         -72, true},
        {"target exists",
         [&](const std::string& path, QuarantineRecord&) {
           WriteOwnedFile(path, "newer file", 0644);
           return "Could not restore " + path + " because destination path already exists";
         },
         -21, true},
        {"quarantine folder swapped for a symlink",
         [&](const std::string&, QuarantineRecord&) {
           const std::string folder = play.Folder();
           EXPECT_EQ(rename(folder.c_str(), (folder + ".real").c_str()), 0);
           EXPECT_EQ(symlink((folder + ".real").c_str(), folder.c_str()), 0);
           return "the quarantine directory [" + folder + "] is not a directory (a symbolic link)";
         },
         -72, true},
        {"content damaged",
         [&](const std::string& path, QuarantineRecord& record) {
           const int fd = open(record.quarantinePath.c_str(), O_WRONLY | O_CLOEXEC);
           EXPECT_EQ(pwrite(fd, "!", 1, 3), 1);
           close(fd);
           return "Could not decrypt " + path + " because file was corrupted";
         },
         -24, true},
        {"stored as is (version 1)",
         [&](const std::string&, QuarantineRecord& record) {
           const std::string plain = "stored plainly";
           unlink(record.quarantinePath.c_str());
           WriteOwnedFile(record.quarantinePath, plain, 0600);
           EXPECT_EQ(chown(record.quarantinePath.c_str(), 0, 0), 0);
           record.obfuscationVersion = 1;
           QuarantineMetadata::SetAlertFileHashes(record, DigestSet{"", "", Sha256OfText(plain)});
           return std::string("Successfully Restored quarantined file: ");
         },
         0, false},
        {"unknown version",
         [&](const std::string&, QuarantineRecord& record) {
           record.obfuscationVersion = 7;
           return std::string("Unknown obfuscation version 7");
         },
         -37, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::filesystem::remove_all(home);
      std::filesystem::remove_all(home + ".old");
      std::filesystem::remove_all(play.Folder());
      std::filesystem::remove_all(play.Folder() + ".real");
      ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
      const std::string path = WriteOwnedFile(home + "/evil", "condemned", 0755);
      ASSERT_TRUE(OutcomeOfAlert(*play.Quarantine(path, IdentityOfPath(path))).result);
      const auto record = play.RecordFor(path);
      ASSERT_NE(record, nullptr);
      const std::string line = c.change(path, *record);
      LogCapture log;
      EXPECT_EQ(play.Restore(record), c.expected);
      EXPECT_EQ(log.Count(line), 1u) << line;
      struct stat st {};
      EXPECT_EQ(lstat(record->quarantinePath.c_str(), &st) == 0, c.entryStays);
      EXPECT_EQ(lstat(record->metadataPath.c_str(), &st) == 0, c.entryStays);
      if (c.expected == -21) {
        EXPECT_EQ(ReadWhole(path), "newer file");
      }
      if (c.expected == 0) {
        EXPECT_EQ(ReadWhole(path), "stored plainly");
      }
    }
  });
}

}  // namespace

namespace {

TEST_P(QuarantineVolumeTest, SampleOfAQuarantinedFileForGetFile) {
  {
    DigestSet hashes;
    std::string original;
    EXPECT_EQ(PosixQuarantineManager::ExtractSample("/v/.nquarantine/x", "/tmp/none", hashes,
                                                    original),
              -230);
  }
  RunOnVolume([&](const std::string& volume) {
    ScoringPlay play(volume, GetParam());
    const std::string content = "condemned sample " + std::string(100000, 's');
    const std::string path = WriteOwnedFile(volume + "/evil", content, 0644);
    const QuarantineOutcome outcome = OutcomeOfAlert(*play.Quarantine(path, IdentityOfPath(path)));
    ASSERT_TRUE(outcome.result);
    const std::string taken = WriteOwnedFile(volume + "/taken", "someone's", 0644);
    struct Case {
      const char* name;
      std::string requested;
      std::string sample;
      int32_t expected;
    };
    const Case cases[] = {
        {"not in a quarantine folder", path + ".x", volume + "/s1", -51},
        {"missing entry", play.Folder() + "/" + std::string(64, '0'), volume + "/s2", -7},
        {"the sidecar is no entry", outcome.path + ".mdata", volume + "/s3", -51},
        {"sample path taken", outcome.path, taken, -21},
        {"the entry", outcome.path, volume + "/s4", 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      DigestSet hashes;
      std::string original;
      EXPECT_EQ(PosixQuarantineManager::ExtractSample(c.requested, c.sample, hashes, original),
                c.expected);
      if (c.expected == 0) {
        EXPECT_EQ(ReadWhole(c.sample), content);
        EXPECT_EQ(hashes.sha256, Sha256OfText(content));
        EXPECT_EQ(original, path);
        EXPECT_EQ(ReadWhole(outcome.path), XorWithKey(content)) << "the entry stays as it was";
      } else if (c.expected != -21) {
        EXPECT_NE(access(c.sample.c_str(), F_OK), 0);
      }
    }
    EXPECT_EQ(ReadWhole(taken), "someone's");

    // A damaged entry gives no sample.
    const int fd = open(outcome.path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(pwrite(fd, "!", 1, 10), 1);
    close(fd);
    LogCapture log({LogError});
    DigestSet hashes;
    std::string original;
    EXPECT_EQ(PosixQuarantineManager::ExtractSample(outcome.path, volume + "/s5", hashes, original),
              -24);
    EXPECT_EQ(log.Count("Could not extract " + outcome.path + " because file was corrupted"), 1u);
    EXPECT_NE(access((volume + "/s5").c_str(), F_OK), 0);
  });
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(FileSystems, QuarantineVolumeTest, ::testing::Values("tmpfs", "ext4"),
                         [](const ::testing::TestParamInfo<const char*>& fileSystem) {
                           return std::string(fileSystem.param);
                         });
