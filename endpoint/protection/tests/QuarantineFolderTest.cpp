#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "File.h"
#include "PosixQuarantineManager.h"
#include "QuarantineMetadata.h"
#include "VolumeFinder.h"
#include "support/LogCapture.h"
#include "support/QuarantineHost.h"
#include "support/ScratchDir.h"

namespace {

constexpr uid_t kForeignQuarantineUser = 4242;

// Puts a quarantined entry (any bytes) and its sidecar into a folder, as quarantine leaves them.
std::string PlantQuarantineEntry(const std::string& folder, const std::string& name) {
  const std::string path = folder + "/" + name;
  File file;
  EXPECT_EQ(file.OpenWrite(path, O_WRONLY | O_CLOEXEC, false, 0600), 0);
  QuarantineRecord record;
  record.quarantinePath = path;
  record.alert.CopyFrom(*MakeQuarantineAlert("/home/u/" + name, Sha256OfText(name)));
  record.obfuscationVersion = 2;
  EXPECT_EQ(QuarantineMetadata::Write(record), 0);
  return path;
}

std::string QuarantineName64(char c) { return std::string(64, c); }

TEST(QuarantineFolderTest, OpeningMakesItRootsAloneOrRefusesIt) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> plant;
    int32_t expected;
    std::string warning;
  };
  const Case cases[] = {
      {"none", nullptr, 0, ""},
      {"a regular file", [](const std::string& p) { ASSERT_EQ(close(creat(p.c_str(), 0600)), 0); },
       -256, "is not a directory (a regular file). Quarantine is unavailable"},
      {"a symlink to a directory",
       [](const std::string& p) { ASSERT_EQ(symlink("/tmp", p.c_str()), 0); }, -256,
       "is not a directory (a symbolic link)"},
      {"a foreign owner",
       [](const std::string& p) {
         ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
         ASSERT_EQ(chown(p.c_str(), kForeignQuarantineUser, kForeignQuarantineUser), 0);
       },
       -256, "is owned by user 4242, not root"},
      {"root's with other permissions",
       [](const std::string& p) {
         ASSERT_EQ(mkdir(p.c_str(), 0777), 0);
         ASSERT_EQ(chmod(p.c_str(), 0777), 0);
         ASSERT_EQ(chown(p.c_str(), 0, kForeignQuarantineUser), 0);
       },
       0, ""},
      {"root's 0700 with another group",
       [](const std::string& p) {
         ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
         ASSERT_EQ(chown(p.c_str(), 0, kForeignQuarantineUser), 0);
       },
       0, ""},
      {"root's group with a set-gid bit",
       [](const std::string& p) {
         ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
         ASSERT_EQ(chown(p.c_str(), 0, 0), 0);
         ASSERT_EQ(chmod(p.c_str(), 02700), 0);
       },
       0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir volume;
    const std::string path = volume / ".nquarantine";
    if (c.plant) c.plant(path);
    LogCapture log({LogWarning});
    File directory;
    struct stat info {};
    EXPECT_EQ(PosixQuarantineManager::OpenQuarantineDirectory(path, directory, info), c.expected);
    if (c.expected == 0) {
      EXPECT_TRUE(directory.IsOpen());
      struct stat st {};
      ASSERT_EQ(lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_gid, 0u);
      EXPECT_EQ(info.st_ino, st.st_ino);
      EXPECT_EQ(info.st_mode & 07777, 0700u);
      EXPECT_EQ(info.st_gid, 0u);
      EXPECT_TRUE(log.Lines().empty());
    } else {
      EXPECT_FALSE(directory.IsOpen());
      EXPECT_EQ(log.Count(c.warning), 1u) << (log.Lines().empty() ? "" : log.Lines()[0]);
      // Nothing planted is removed or adopted.
      struct stat st {};
      ASSERT_EQ(lstat(path.c_str(), &st), 0);
      if (S_ISDIR(st.st_mode)) {
        EXPECT_EQ(st.st_uid, kForeignQuarantineUser);
      }
    }
  }
}

TEST(QuarantineFolderTest, EnumerationTrustsOnlyWhatRootAloneWrote) {
  QuarantineHost host;
  ScratchDir none, regular, symlinked, foreign, loose, good;
  const std::string good_q = good / ".nquarantine";
  ASSERT_EQ(mkdir(good_q.c_str(), 0700), 0);
  const std::string listed = PlantQuarantineEntry(good_q, QuarantineName64('a'));
  // A sidecar whose file was removed by hand, and a file whose sidecar was.
  const std::string sidecarAlone = PlantQuarantineEntry(good_q, QuarantineName64('b'));
  ASSERT_EQ(unlink(sidecarAlone.c_str()), 0);
  const std::string fileAlone = PlantQuarantineEntry(good_q, QuarantineName64('c'));
  ASSERT_EQ(unlink((fileAlone + ".mdata").c_str()), 0);
  // A damaged sidecar, and one from another host (another key).
  const std::string damaged = PlantQuarantineEntry(good_q, QuarantineName64('7'));
  ASSERT_EQ(truncate((damaged + ".mdata").c_str(), 20), 0);
  host.SetMachineId("0123456789abcdef0123456789abcdef");
  const std::string foreignHost = PlantQuarantineEntry(good_q, QuarantineName64('8'));
  host.SetMachineId("5d41402abc4b2a76b9719d911017c592");
  // Entries another user could have planted or linked.
  const std::string linked = PlantQuarantineEntry(good_q, QuarantineName64('d'));
  ASSERT_EQ(link(linked.c_str(), (none / "hardlink").c_str()), 0);
  const std::string foreignFile = PlantQuarantineEntry(good_q, QuarantineName64('e'));
  ASSERT_EQ(chown(foreignFile.c_str(), kForeignQuarantineUser, 0), 0);
  const std::string foreignSidecar = PlantQuarantineEntry(good_q, QuarantineName64('f'));
  ASSERT_EQ(chown((foreignSidecar + ".mdata").c_str(), kForeignQuarantineUser, 0), 0);

  ASSERT_EQ(close(creat((regular / ".nquarantine").c_str(), 0600)), 0);
  ASSERT_EQ(symlink(good_q.c_str(), (symlinked / ".nquarantine").c_str()), 0);
  const std::string foreign_q = foreign / ".nquarantine";
  ASSERT_EQ(mkdir(foreign_q.c_str(), 0700), 0);
  PlantQuarantineEntry(foreign_q, QuarantineName64('1'));
  ASSERT_EQ(chown(foreign_q.c_str(), kForeignQuarantineUser, kForeignQuarantineUser), 0);
  const std::string loose_q = loose / ".nquarantine";
  ASSERT_EQ(mkdir(loose_q.c_str(), 0700), 0);
  PlantQuarantineEntry(loose_q, QuarantineName64('2'));
  ASSERT_EQ(chmod(loose_q.c_str(), 0755), 0);

  // A file bound over a file is a mount point too.
  const std::string boundFile = none / "bound-file";
  ASSERT_EQ(close(creat(boundFile.c_str(), 0600)), 0);
  host.SetMounts({{none.Path(), "tmpfs"},
                  {boundFile, "tmpfs"},
                  {regular.Path(), "tmpfs"},
                  {symlinked.Path(), "tmpfs"},
                  {foreign.Path(), "tmpfs"},
                  {loose.Path(), "tmpfs"},
                  {good.Path(), "ext4"}});
  VolumeFinder finder;
  std::vector<std::shared_ptr<QuarantineRecord>> records;
  LogCapture log({LogError, LogWarning});
  ASSERT_EQ(PosixQuarantineManager::LoadVolumeQuarantine(finder, records), 0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->quarantinePath, listed);
  EXPECT_EQ(records[0]->obfuscationVersion, 2);

  struct Line {
    std::string text;
    size_t count;
  };
  const Line lines[] = {
      {"Quarantine directory is not a directory. Quarantine will be unavailable for this volume "
       "until it is removed: " + regular / ".nquarantine", 1},
      {"until it is removed: " + symlinked / ".nquarantine", 1},
      {"its files are not trusted: " + foreign_q, 1},
      {"its files are not trusted: " + loose_q, 1},
      {"Could not load metadata from file: " + fileAlone + ".mdata", 1},
      {"Could not load metadata from file: " + damaged + ".mdata", 1},
      {"Could not load metadata from file: " + foreignHost + ".mdata", 1},
      {"root alone did not write: " + linked, 1},
      {"root alone did not write: " + foreignFile, 1},
      {"root alone did not write: " + foreignSidecar, 1},
      {none.Path(), 0},
      {sidecarAlone, 0},
  };
  for (const Line& line : lines) {
    EXPECT_EQ(log.Count(line.text), line.count) << line.text;
  }
  // Nothing else about the volumes: a folder that is not there says nothing.
  EXPECT_EQ(log.Count("QuarantineDirectory.cpp:"), 10u) << ::testing::PrintToString(log.Lines());
}

}  // namespace
