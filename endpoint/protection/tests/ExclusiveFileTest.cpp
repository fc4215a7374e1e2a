#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Dir.h"
#include "ExclusiveFile.h"
#include "Hash.h"
#include "support/LogCapture.h"
#include "support/QuarantineHost.h"
#include "support/ScratchDir.h"

namespace {

// The names in a directory, for checking that no temporary copy stays behind.
size_t ExclusiveEntryCount(const std::string& directory) {
  std::vector<std::string> names;
  EXPECT_EQ(Dir::List(directory, names, false), 0);
  return names.size();
}

class ExclusiveFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    destinationFd_ = open(destination_.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(destinationFd_, 0);
    file_ = ExclusiveFile::Create();
    ASSERT_EQ(file_->SetDestinationDirectory(destination_.Path(), destinationFd_), 0);
  }
  void TearDown() override {
    file_->Close();
    close(destinationFd_);
  }

  // Opens the source by path and copies it, expecting the identity it had when put there.
  int32_t CopyPlanted(const std::string& path, const std::function<void()>& betweenOpenAndCopy) {
    const FileIdentity identity = IdentityOfPath(path);
    int32_t status = file_->OpenSource(path);
    if (status != 0) return status;
    if (betweenOpenAndCopy) betweenOpenAndCopy();
    return file_->Copy(path, identity.device, identity.inode);
  }

  ScratchDir source_;
  ScratchDir destination_;
  int destinationFd_ = -1;
  std::shared_ptr<ExclusiveFile> file_;
};

TEST_F(ExclusiveFileTest, CopyRefusesWhatIsNoLongerTheExpectedFile) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const ScratchDir& dir)> swap;
    int32_t expected;
    const char* line;
  };
  const Case cases[] = {
      {"unchanged", nullptr, 0, nullptr},
      {"symlink swapped in",
       [](const std::string& path, const ScratchDir& dir) {
         const std::string other = dir.Put("other", "other content");
         ASSERT_EQ(unlink(path.c_str()), 0);
         ASSERT_EQ(symlink(other.c_str(), path.c_str()), 0);
       },
       -5, nullptr},
      {"another regular file",
       [](const std::string& path, const ScratchDir& dir) {
         const std::string other = dir.Put("other", "other content");
         ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
       },
       -7, "Not quarantining ["},
      {"removed",
       [](const std::string& path, const ScratchDir&) { ASSERT_EQ(unlink(path.c_str()), 0); },
       -7, nullptr},
      {"a directory now",
       [](const std::string& path, const ScratchDir&) {
         ASSERT_EQ(unlink(path.c_str()), 0);
         ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
       },
       -9, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.Put("condemned", "condemned content");
    LogCapture log;
    const int32_t status =
        CopyPlanted(path, c.swap ? std::function<void()>([&] { c.swap(path, dir); }) : nullptr);
    EXPECT_EQ(status, c.expected);
    if (c.line != nullptr) {
      EXPECT_EQ(log.Count(std::string(c.line) + path + "]: not the file that was classified"), 1u);
    }
    // A failed copy leaves nothing in the destination; a good one leaves exactly the copy.
    EXPECT_EQ(ExclusiveEntryCount(destination_.Path()), c.expected == 0 ? 1u : 0u);
    file_->Close();
    EXPECT_EQ(ExclusiveEntryCount(destination_.Path()), 0u);
  }
}

TEST_F(ExclusiveFileTest, CopyStopsAtItsLimit) {
  // The default limit is refused by size alone, so a sparse file past it costs no disk; the
  // boundary itself is copied under a limit spanning several copy blocks and a partial one.
  constexpr uint64_t kSmallLimit = 3 * 65536 + 17;
  struct Case {
    uint64_t limit;
    uint64_t size;
    int32_t expected;
  };
  const Case cases[] = {
      {ExclusiveFile::kMaxCopySize, ExclusiveFile::kMaxCopySize + 1, -10},
      {kSmallLimit, kSmallLimit + 1, -10},
      {kSmallLimit, kSmallLimit, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " " + std::to_string(c.size));
    file_->Close();
    file_ = ExclusiveFile::Create(c.limit);
    ASSERT_EQ(file_->SetDestinationDirectory(destination_.Path(), destinationFd_), 0);
    const std::string path = source_ / "sparse";
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(c.size)), 0);
    close(fd);
    LogCapture log;
    EXPECT_EQ(CopyPlanted(path, nullptr), c.expected);
    const std::string line =
        "Refusing to copy [" + path + "]: larger than " + std::to_string(c.limit) + " bytes";
    EXPECT_EQ(log.Count(line), c.expected == -10 ? 1u : 0u);
    if (c.expected == 0) {
      struct stat st {};
      ASSERT_EQ(fstat(file_->CopyFile().Descriptor(), &st), 0);
      EXPECT_EQ(static_cast<uint64_t>(st.st_size), c.size);
    }
    file_->Close();
    EXPECT_EQ(ExclusiveEntryCount(destination_.Path()), 0u);
  }
}

TEST_F(ExclusiveFileTest, MoveNeverOverwritesAndCloseRemovesTheCopy) {
  const std::string path = source_.Put("condemned", "condemned content");
  ASSERT_EQ(CopyPlanted(path, nullptr), 0);
  const std::string taken = destination_.Put("taken", "already here");
  const int finalFd = open(destination_.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(finalFd, 0);
  ASSERT_EQ(file_->SetFinalDirectory(finalFd), 0);
  close(finalFd);

  EXPECT_EQ(file_->Move(taken), -21);
  EXPECT_EQ(ReadWhole(taken), "already here");
  EXPECT_EQ(ReadWhole(path), "condemned content");
  EXPECT_EQ(ExclusiveEntryCount(destination_.Path()), 2u);
  file_->Close();
  EXPECT_EQ(ExclusiveEntryCount(destination_.Path()), 1u);
  EXPECT_EQ(ReadWhole(taken), "already here");
}

TEST_F(ExclusiveFileTest, RenameReplacesOnlyWhenAskedAndNeverFollowsALink) {
  enum class There { Nothing, File, Link };
  struct Case {
    const char* label;
    There there;
    bool replace;
    int32_t expected;
    std::string after;  // the name's content afterwards
  };
  const Case cases[] = {
      {"free name", There::Nothing, false, 0, "new content"},
      {"free name, replace", There::Nothing, true, 0, "new content"},
      {"taken", There::File, false, -21, "already here"},
      {"taken, replace", There::File, true, 0, "new content"},
      {"a link", There::Link, false, -21, "outside"},
      {"a link, replace", There::Link, true, 0, "new content"},
  };
  const std::string path = source_.Put("incoming", "new content");
  const std::string outside = source_.Put("outside", "outside");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string target = destination_.Path() + "/placed";
    unlink(target.c_str());
    if (c.there == There::File) destination_.Put("placed", "already here");
    if (c.there == There::Link) {
      ASSERT_EQ(symlink(outside.c_str(), target.c_str()), 0);
    }
    ASSERT_EQ(file_->OpenSource(path), 0);
    ASSERT_EQ(file_->Copy(path, ExclusiveFile::kAnyIdentity, ExclusiveFile::kAnyIdentity), 0);
    EXPECT_EQ(file_->Rename("placed", c.replace), c.expected);
    EXPECT_EQ(ReadWhole(target), c.after);
    struct stat st {};
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), c.there == There::Link && c.expected != 0);
    if (c.expected == 0) {
      EXPECT_TRUE(file_->FinalFile().IsOpen());
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    file_->Close();
    EXPECT_EQ(ExclusiveEntryCount(destination_.Path()), 1u);
    EXPECT_EQ(ReadWhole(outside), "outside");
    EXPECT_EQ(ReadWhole(path), "new content");
  }
  ASSERT_EQ(file_->OpenSource(path), 0);
  ASSERT_EQ(file_->Copy(path, ExclusiveFile::kAnyIdentity, ExclusiveFile::kAnyIdentity), 0);
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_EQ(file_->Rename(bad, true), -2) << bad;
  file_->Close();
  EXPECT_EQ(file_->Rename("placed", true), -4);
}

TEST_F(ExclusiveFileTest, MoveRemovesTheSourceOnlyWhileItIsTheCopiedFile) {
  struct Case {
    const char* name;
    bool replace;
    const char* line;
  };
  for (const Case& c : {Case{"same file", false, "Removing ["},
                        Case{"replaced after copy", true, "Not removing ["}}) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.Put("condemned", "condemned content");
    ASSERT_EQ(CopyPlanted(path, nullptr), 0);
    if (c.replace) {
      const std::string other = dir.Put("other", "innocent content");
      ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
    }
    const int finalFd = open(destination_.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(finalFd, 0);
    ASSERT_EQ(file_->SetFinalDirectory(finalFd), 0);
    close(finalFd);
    LogCapture log;
    const std::string target = destination_ / "final";
    ASSERT_EQ(file_->Move(target), 0);
    EXPECT_EQ(log.Count(std::string(c.line) + path + "]"), 1u);
    if (c.replace) {
      EXPECT_EQ(ReadWhole(path), "innocent content");
    } else {
      EXPECT_NE(access(path.c_str(), F_OK), 0);
    }
    EXPECT_EQ(ReadWhole(target), "condemned content");
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(file_->SourcePath(), target);
    file_->Close();
    EXPECT_EQ(ExclusiveEntryCount(destination_.Path()), 1u);
    ASSERT_EQ(unlink(target.c_str()), 0);
  }
}

TEST_F(ExclusiveFileTest, MoveChecksTheIdentityOfTheTargetDirectory) {
  ScratchDir home;
  const FileIdentity homeIdentity = IdentityOfPath(home.Path());
  struct Case {
    const char* name;
    bool recreate;
    int32_t expected;
  };
  for (const Case& c : {Case{"same directory", false, 0}, Case{"re-created", true, -72}}) {
    SCOPED_TRACE(c.name);
    const std::string path = source_.Put("condemned", "condemned content");
    ASSERT_EQ(CopyPlanted(path, nullptr), 0);
    const std::string target = home / "restored";
    std::string moved = home.Path() + ".moved";
    if (c.recreate) {
      ASSERT_EQ(rename(home.Path().c_str(), moved.c_str()), 0);
      ASSERT_EQ(mkdir(home.Path().c_str(), 0700), 0);
    }
    ASSERT_EQ(file_->SetFinalDirectory(homeIdentity.device, homeIdentity.inode, false), 0);
    LogCapture log;
    EXPECT_EQ(file_->Move(target), c.expected);
    EXPECT_EQ(log.Count("Refusing to move file to [" + target + "]"), c.expected == 0 ? 0u : 1u);
    EXPECT_EQ(access(target.c_str(), F_OK) == 0, c.expected == 0);
    file_->Close();
    unlink(target.c_str());
    unlink(path.c_str());
    if (c.recreate) {
      ASSERT_EQ(rmdir(home.Path().c_str()), 0);
      ASSERT_EQ(rename(moved.c_str(), home.Path().c_str()), 0);
    }
  }
}

// The final file is the copy itself when it goes into the copy's own folder, a second copy
// elsewhere; either way it has one name, the content and 0600, stays open, and no copy is left.
TEST_F(ExclusiveFileTest, MovedFileHasOneNameWhereverItGoes) {
  ScratchDir elsewhere;
  struct Case {
    const char* name;
    const ScratchDir& folder;
    const char* planted;  // a symbolic link already at the final name, to a file of the source
    int32_t expected;
  };
  const Case cases[] = {
      {"into the copy's folder", destination_, nullptr, 0},
      {"into another folder", elsewhere, nullptr, 0},
      {"onto a symbolic link in the copy's folder", destination_, "link-target", -21},
      {"onto a symbolic link elsewhere", elsewhere, "link-target", -21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = "condemned content " + std::string(70000, 'c');
    const std::string path = source_.Put("condemned", content);
    ASSERT_EQ(CopyPlanted(path, nullptr), 0);
    const std::string target = c.folder / "final";
    std::string linked;
    if (c.planted != nullptr) {
      linked = source_.Put(c.planted, "not to be written");
      ASSERT_EQ(symlink(linked.c_str(), target.c_str()), 0);
    }
    const int finalFd = open(c.folder.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(finalFd, 0);
    ASSERT_EQ(file_->SetFinalDirectory(finalFd), 0);
    close(finalFd);
    EXPECT_EQ(file_->Move(target), c.expected);
    if (c.expected == 0) {
      struct stat st {}, open {};
      ASSERT_EQ(lstat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(ReadWhole(target), content);
      ASSERT_TRUE(file_->FinalFile().IsOpen());
      ASSERT_EQ(fstat(file_->FinalFile().Descriptor(), &open), 0);
      EXPECT_EQ(open.st_ino, st.st_ino);
      EXPECT_NE(access(path.c_str(), F_OK), 0);
    } else {
      EXPECT_EQ(ReadWhole(linked), "not to be written");
      EXPECT_EQ(ReadWhole(path), content);
    }
    file_->Close();
    EXPECT_EQ(ExclusiveEntryCount(destination_.Path()), &c.folder == &destination_ ? 1u : 0u);
    unlink(target.c_str());
    unlink(path.c_str());
    if (!linked.empty()) unlink(linked.c_str());
  }
}

TEST_F(ExclusiveFileTest, HashCopyDescribesTheCopiedContent) {
  const std::string path = source_.Put("condemned", "abc");
  DigestSet none;
  EXPECT_EQ(file_->HashCopy(none), -4);
  ASSERT_EQ(CopyPlanted(path, nullptr), 0);
  DigestSet expected;
  ASSERT_EQ(Hash::ComputeDigests("abc", 3, expected, true, true, true), 0);
  for (int round = 0; round < 2; ++round) {
    DigestSet hashes;
    const bool all = round == 0;
    ASSERT_EQ(file_->HashCopy(hashes, all, all), 0);
    EXPECT_EQ(hashes.md5, all ? expected.md5 : "");
    EXPECT_EQ(hashes.sha1, all ? expected.sha1 : "");
    EXPECT_EQ(hashes.sha256, expected.sha256);
  }
}

// Hashing while copying gives what reading the copy afterwards gives, across several blocks.
TEST_F(ExclusiveFileTest, CopyHashesWhatItCopies) {
  std::string content(200001, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 977);
  DigestSet expected;
  ASSERT_EQ(Hash::ComputeDigests(content.data(), content.size(), expected, true, true, true), 0);
  struct Case {
    bool md5;
    bool sha1;
  };
  for (const Case& c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(std::to_string(c.md5) + std::to_string(c.sha1));
    const std::string path = source_.Put("condemned", content);
    const FileIdentity identity = IdentityOfPath(path);
    ASSERT_EQ(file_->OpenSource(path), 0);
    DigestSet hashes;
    ASSERT_EQ(file_->Copy(path, identity.device, identity.inode, &hashes, c.md5, c.sha1), 0);
    EXPECT_EQ(hashes.sha256, expected.sha256);
    EXPECT_EQ(hashes.md5, c.md5 ? expected.md5 : "");
    EXPECT_EQ(hashes.sha1, c.sha1 ? expected.sha1 : "");
    DigestSet read;
    ASSERT_EQ(file_->HashCopy(read, c.md5, c.sha1), 0);
    EXPECT_EQ(read.sha256, hashes.sha256);
    file_->Close();
    unlink(path.c_str());
  }
}

// A transform that depends on each byte's position, so a block handed over with the wrong offset
// comes out wrong; it records the blocks it saw.
struct PositionalTransform {
  std::vector<std::pair<uint64_t, size_t>> blocks;
  uint64_t failFrom = ~uint64_t{0};

  ExclusiveFile::BlockTransform Bind() {
    return [this](uint8_t* data, size_t length, uint64_t offset) -> StatusCode {
      blocks.emplace_back(offset, length);
      if (offset + length > failFrom) return StatusCode::EncryptFailed;
      for (size_t i = 0; i < length; ++i) data[i] ^= static_cast<uint8_t>((offset + i) % 251 + 1);
      return StatusCode::Success;
    };
  }
  static std::string Apply(std::string content) {
    for (size_t i = 0; i < content.size(); ++i)
      content[i] = static_cast<char>(content[i] ^ static_cast<char>(i % 251 + 1));
    return content;
  }
};

std::string ExclusivePattern(size_t length) {
  std::string content(length, '\0');
  for (size_t i = 0; i < length; ++i) content[i] = static_cast<char>(i * 7 + i / 509);
  return content;
}

// The copy is written transformed while the digests describe the source's own bytes.
TEST_F(ExclusiveFileTest, CopyWritesTransformedBlocksAndHashesTheSource) {
  for (size_t length : {size_t{0}, size_t{65535}, size_t{65536}, size_t{200001}}) {
    SCOPED_TRACE(length);
    const std::string content = ExclusivePattern(length);
    const std::string path = source_.Put("condemned", content);
    const FileIdentity identity = IdentityOfPath(path);
    PositionalTransform recorder;
    const ExclusiveFile::BlockTransform transform = recorder.Bind();
    DigestSet hashes;
    ASSERT_EQ(file_->OpenSource(path), 0);
    ASSERT_EQ(file_->Copy(path, identity.device, identity.inode, &hashes, false, false, &transform), 0);
    EXPECT_EQ(hashes.sha256, Sha256OfText(content));
    uint64_t covered = 0;
    for (const auto& [offset, size] : recorder.blocks) {
      EXPECT_EQ(offset, covered);
      covered += size;
    }
    EXPECT_EQ(covered, length);
    ASSERT_EQ(file_->Move(destination_.Path() + "/kept"), 0);
    EXPECT_EQ(ReadWhole(destination_.Path() + "/kept"), PositionalTransform::Apply(content));
    file_->Close();
    unlink((destination_.Path() + "/kept").c_str());
  }
}

// Reads that return less than a block (one message of a packet socket each) still reach the
// transform at their own offsets.
TEST_F(ExclusiveFileTest, ShortReadsAreTransformedAtTheirOffsets) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  const std::vector<size_t> pieces = {1, 6, 13, 4096, 7, 30000, 3};
  const std::string content = ExclusivePattern(30000 + 4096 + 30);
  size_t at = 0;
  for (size_t piece : pieces) {
    ASSERT_EQ(write(pair[1], content.data() + at, piece), static_cast<ssize_t>(piece));
    at += piece;
  }
  ASSERT_EQ(at, content.size());
  close(pair[1]);
  File source;
  ASSERT_EQ(source.Attach(pair[0]), 0);
  const std::string outPath = destination_.Path() + "/out";
  File out;
  ASSERT_EQ(out.OpenWrite(outPath, O_WRONLY | O_CREAT | O_EXCL, false, 0600), 0);
  PositionalTransform recorder;
  const ExclusiveFile::BlockTransform transform = recorder.Bind();
  auto sha256 = Hash::Create(Hash::Sha256);
  ASSERT_EQ(ExclusiveFile::CopyContent(source, out, ExclusiveFile::kMaxCopySize, {sha256}, &transform), 0);
  out.Close();
  ASSERT_EQ(recorder.blocks.size(), pieces.size());
  uint64_t offset = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(recorder.blocks[i], std::make_pair(offset, pieces[i])) << i;
    offset += pieces[i];
  }
  EXPECT_EQ(ReadWhole(outPath), PositionalTransform::Apply(content));
  std::string hex;
  ASSERT_EQ(sha256->FinalHex(hex), 0);
  EXPECT_EQ(hex, Sha256OfText(content));
}

// A transform that fails mid-file ends the copy with its status: no copy stays, the source is
// left as it was.
TEST_F(ExclusiveFileTest, TransformFailureLeavesTheSourceAndNoCopy) {
  const std::string content = ExclusivePattern(200000);
  const std::string path = source_.Put("condemned", content);
  const FileIdentity identity = IdentityOfPath(path);
  PositionalTransform recorder;
  recorder.failFrom = 65536;
  const ExclusiveFile::BlockTransform transform = recorder.Bind();
  DigestSet hashes;
  ASSERT_EQ(file_->OpenSource(path), 0);
  EXPECT_EQ(file_->Copy(path, identity.device, identity.inode, &hashes, false, false, &transform),
            StatusCode::EncryptFailed);
  EXPECT_EQ(recorder.blocks.size(), 2u) << "the copy stops at the failing block";
  EXPECT_EQ(ExclusiveEntryCount(destination_.Path()), 0u);
  EXPECT_EQ(file_->Move(destination_.Path() + "/kept"), -4);
  EXPECT_EQ(ReadWhole(path), content);
}

TEST_F(ExclusiveFileTest, BadNamesAndOrderAreRefused) {
  EXPECT_EQ(file_->OpenSource(destinationFd_, ""), -2);
  EXPECT_EQ(file_->OpenSource(destinationFd_, "."), -2);
  EXPECT_EQ(file_->OpenSource(destinationFd_, ".."), -2);
  EXPECT_EQ(file_->OpenSource(""), -2);
  EXPECT_EQ(file_->OpenSource(source_ / "missing-dir/x"), -7);
  EXPECT_EQ(file_->Move(source_ / "x"), -4);
  uint64_t device = 0, inode = 0;
  EXPECT_EQ(file_->GetSourceDirectoryIdentity(device, inode), -4);
  auto fresh = ExclusiveFile::Create();
  EXPECT_EQ(fresh->OpenSource(source_ / "x"), -4);
  EXPECT_EQ(fresh->SetDestinationDirectory("", destinationFd_), -2);
  EXPECT_EQ(fresh->SetDestinationDirectory(destination_.Path(), -1), -2);
}

TEST(ExclusiveFileDescribeTest, NamesWhatThePathIsNow) {
  ScratchDir dir;
  const std::string file = dir.Put("file", "x");
  const std::string link = dir / "link";
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string sub = dir / "sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {dir / "missing", "no longer there"},
      {"/dev/null", "a device node"},
      {link, "a symbolic link"},
      {file, "a regular file"},
      {sub, "a directory now, but was not when opened"},
      {fifo, "a named pipe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExclusiveFile::DescribeChange(c.path), c.expected) << c.path;
  }
}

}  // namespace
