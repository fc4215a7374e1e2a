#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "FileCacheFixture.h"
#include "FileObjectCache.h"
#include "SqlLeftOpen.h"
#include "SqliteTool.h"
#include "AbcDigests.h"
#include "StartupTables.h"

namespace {

constexpr uint8_t kMd5Sha256 = FileHashOptions::Md5 | FileHashOptions::Sha256;

class FileRowsTest : public FileCacheFixture {
 protected:
  void SetUp() override {
    FileCacheFixture::SetUp();
    ASSERT_EQ(FileCache::Start(), StatusCode::Success);
    file_ = files_.Put("abc", "abc");
  }

  std::string Row(const std::string& columns) {
    return SqliteTool::Run(db_, "SELECT " + columns + " FROM FILE WHERE PATH = '" + file_ + "';");
  }

  void Restart() {
    ASSERT_EQ(FileCache::Stop(), StatusCode::Success);
    ASSERT_EQ(FileCache::Start(), StatusCode::Success);
  }

  std::string file_;
};

TEST_F(FileRowsTest, TouchCountsOnlyPathsThatHadNoRow) {
  Database& db = *Current();
  struct Step {
    const char* path;
    const char* ts;
    uint64_t count;
  };
  const Step steps[] = {{"/a", "t1", 1}, {"/a", "t1", 1}, {"/a", "t2", 1}, {"/b", "t1", 2}};
  for (const Step& step : steps) {
    ASSERT_EQ(db.TouchFileRow(step.path, step.ts, "ct"), StatusCode::Success);
    EXPECT_EQ(db.fileRowCount.load(), step.count) << step.path << " " << step.ts;
  }
  EXPECT_EQ(SqliteTool::Run(db_, "SELECT PATH, MODIFIED_TS FROM FILE ORDER BY PATH;"),
            "/a|t2\n/b|t1");
}

// The writes of the file cache, and their failures, end every statement they step: the rows are
// at once what another connection reads.
TEST_F(FileRowsTest, NoWriteLeavesAStatementSteppedOrATransactionOpen) {
  SKIP_WITHOUT_SQLITE_TOOL();
  Database& db = *Current();
  WaitUntilChangeSettled(file_);
  const YaraMatches none;
  const struct {
    const char* name;
    std::function<StatusCode()> call;
    int32_t status;
  } cases[] = {
      {"digests stored", [&] { CachedFileObject object(file_); return FileObjectCache::StoreRow(object); }, 0},
      {"digests loaded", [&] { CachedFileObject object(file_); return FileObjectCache::LoadRow(object); }, 0},
      {"row updated", [&] {
         return FileCache::UpdateFileRow(FileCache::RowWrite::Digests, "/u", "t", "ct",
                                         [](Database& d) {
           return d.ExecBound("UPDATE FILE SET MD5_HASH = ? WHERE PATH = ?", {"m", "/u"});
         });
       }, 0},
      {"row update failing", [&] {
         return FileCache::UpdateFileRow(FileCache::RowWrite::Digests, "/u", "t", "ct",
                                         [](Database& d) {
           return d.ExecBound("UPDATE NOTHING SET A = 1", {});
         });
       }, -188},
      {"scan result stored", [&] { return FileCache::YaraStoreHook("h", "id", "1", none); }, 0},
      {"scan result read", [&] {
         YaraMatches out;
         return Database::SelectYaraResult("h", "id", "1", out);
       }, 0},
      {"full table", [&] {
         db.fileRowLimit = db.fileRowCount.load();
         CachedFileObject object(files_.Put("more", "more"));
         const StatusCode status = FileObjectCache::StoreRow(object);
         db.fileRowLimit = Database::kFileRowLimit;
         return status;
       }, -10},
      {"checkpoint", [&] { return db.Checkpoint(); }, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call().value, c.status) << c.name;
    EXPECT_EQ(SqlLeftOpen(db), "") << c.name;
  }
  EXPECT_EQ(SqliteTool::Run(db_, "SELECT COUNT(*) FROM FILE; SELECT COUNT(*) FROM YARA;"), "2\n1");
}

TEST_F(FileRowsTest, DigestsAreHashedOnceAndReadBackAfterARestart) {
  SKIP_WITHOUT_SQLITE_TOOL();
  WaitUntilChangeSettled(file_);
  {
    CachedFileObject object(file_);
    FileInfo info;
    ASSERT_EQ(object.GetInfoWithHashes(kMd5Sha256, info), StatusCode::Success);
    EXPECT_EQ(object.HashRuns(), 1u);
    ASSERT_EQ(object.GetInfoWithHashes(kMd5Sha256, info), StatusCode::Success);
    EXPECT_EQ(object.HashRuns(), 1u);
  }
  EXPECT_EQ(Row("MD5_HASH, SHA1_HASH, SHA2_HASH, PEVERINFO_JS, SIGNATURES_JS, IS_DOTNET"),
            std::string(kAbcMd5) + "||" + kAbcSha256 + "|{}|{}|0");
  EXPECT_EQ(Current()->fileRowCount.load(), 1u);
  Restart();
  CachedFileObject again(file_);
  FileInfo info;
  ASSERT_EQ(again.GetInfoWithHashes(kMd5Sha256, info), StatusCode::Success);
  EXPECT_EQ(again.HashRuns(), 0u);
  ASSERT_TRUE(info.hashes.has_value());
  EXPECT_EQ(info.hashes->md5, kAbcMd5);
  EXPECT_EQ(info.hashes->sha256, kAbcSha256);
  ASSERT_EQ(again.GetInfoWithHashes(FileHashOptions::Sha1, info), StatusCode::Success);
  EXPECT_EQ(again.HashRuns(), 1u);
  EXPECT_EQ(Row("MD5_HASH, SHA1_HASH, SHA2_HASH"),
            std::string(kAbcMd5) + "|" + kAbcSha1 + "|" + kAbcSha256);
  EXPECT_EQ(Current()->fileRowCount.load(), 1u);
}

TEST_F(FileRowsTest, ARowOfAnotherFileVersionIsNeverLoaded) {
  SKIP_WITHOUT_SQLITE_TOOL();
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
  };
  const Case cases[] = {
      {"nanosecond of the modification time",
       [](const std::string& path) {
         struct stat st;
         stat(path.c_str(), &st);
         timespec times[2] = {st.st_atim, st.st_mtim};
         times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
         utimensat(AT_FDCWD, path.c_str(), times, 0);
       }},
      {"a write with the modification time put back",
       [](const std::string& path) {
         struct stat st;
         stat(path.c_str(), &st);
         std::ofstream(path) << "xyz";
         timespec times[2] = {st.st_atim, st.st_mtim};
         utimensat(AT_FDCWD, path.c_str(), times, 0);
       }},
      {"deletion", [](const std::string& path) { unlink(path.c_str()); }},
  };
  for (const Case& c : cases) {
    file_ = files_.Put(std::string("f") + std::to_string(&c - cases), "abc");
    WaitUntilChangeSettled(file_);
    {
      CachedFileObject object(file_);
      FileInfo info;
      ASSERT_EQ(object.GetInfoWithHashes(FileHashOptions::Sha256, info), StatusCode::Success);
    }
    ASSERT_EQ(Row("SHA2_HASH"), kAbcSha256) << c.name;
    CachedFileObject current(file_);
    EXPECT_EQ(FileObjectCache::LoadRow(current), StatusCode::Success) << c.name;
    c.change(file_);
    CachedFileObject changed(file_);
    EXPECT_EQ(FileObjectCache::LoadRow(changed), StatusCode::NotFound) << c.name;
    FileInfo info;
    changed.GetInfo(info);
    EXPECT_FALSE(info.hashes.has_value()) << c.name;
  }
}

TEST_F(FileRowsTest, PuttingTheModificationTimeBackRevivesNoVerdict) {
  SKIP_WITHOUT_SQLITE_TOOL();
  WaitUntilChangeSettled(file_);
  {
    CachedFileObject object(file_);
    FileInfo info;
    ASSERT_EQ(object.GetInfoWithHashes(FileHashOptions::Sha256, info), StatusCode::Success);
  }
  SqliteTool::Run(db_, "UPDATE FILE SET PRODUCTION_KNOWN_BENIGN = 1;");
  struct stat st;
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  std::ofstream(file_) << "xyz";
  timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, file_.c_str(), times, 0), 0);
  CachedFileObject object(file_);
  FileInfo info;
  ASSERT_EQ(object.GetInfoWithHashes(FileHashOptions::Sha256, info), StatusCode::Success);
  EXPECT_EQ(object.HashRuns(), 1u);
  EXPECT_NE(info.hashes->sha256, kAbcSha256);
  EXPECT_EQ(Row("IFNULL(PRODUCTION_KNOWN_BENIGN, 'none'), SHA2_HASH"),
            "none|" + info.hashes->sha256);
  EXPECT_EQ(Current()->fileRowCount.load(), 1u);
}

TEST_F(FileRowsTest, AVerdictOnlyRowFailsItsLoadAndTheNextStoreCompletesIt) {
  SKIP_WITHOUT_SQLITE_TOOL();
  WaitUntilChangeSettled(file_);
  FileInfo stat;
  ASSERT_EQ(FileSystem::StatPath(file_, stat, true, -1), StatusCode::Success);
  std::string ts, changed;
  ASSERT_EQ(FormatModifiedTs(stat.modified, ts), StatusCode::Success);
  ASSERT_EQ(FormatModifiedTs(stat.changed, changed), StatusCode::Success);
  SqliteTool::Run(db_,
                  "INSERT INTO FILE (PATH, MODIFIED_TS, CHANGED_TS, PRODUCTION_KNOWN_BENIGN) VALUES ('" +
                      file_ + "', '" + ts + "', '" + changed + "', 1);");
  CachedFileObject object(file_);
  EXPECT_EQ(FileObjectCache::LoadRow(object), StatusCode::InvalidInput);
  FileInfo info;
  ASSERT_EQ(object.GetInfoWithHashes(FileHashOptions::Sha256, info), StatusCode::Success);
  EXPECT_EQ(object.HashRuns(), 1u);
  EXPECT_EQ(Row("PRODUCTION_KNOWN_BENIGN, SHA2_HASH, PEVERINFO_JS"),
            std::string("1|") + kAbcSha256 + "|{}");
  CachedFileObject next(file_);
  EXPECT_EQ(FileObjectCache::LoadRow(next), StatusCode::Success);
}

TEST_F(FileRowsTest, JsonColumnsAreValidatedAsTheyAreRead) {
  SKIP_WITHOUT_SQLITE_TOOL();
  struct Case {
    const char* pe;
    const char* signatures;
    int dotnet;
    const char* sections;
    int32_t status;
    size_t versionEntries, signatureEntries, sectionEntries;
  };
  const Case cases[] = {
      {"{}", "{}", 0, "", 0, 0, 0, 0},
      {R"({"values":[]})", "{}", 0, "", 0, 0, 0, 0},
      {R"({"values":[{"code_page":1252,"key":"k","language":1033,"value":"v"}]})",
       R"({"values":[{"id":1,"status":2,"subject_name":"s"}]})", 0, "", 0, 1, 1, 0},
      {R"({"values":5})", "{}", 0, "", -1, 0, 0, 0},
      {R"({"values":[{"key":"k","language":1,"value":"v"}]})", "{}", 0, "", -7, 0, 0, 0},
      {R"({"values":[7]})", "{}", 0, "", -1, 0, 0, 0},
      {R"({"values":[{"code_page":1,"key":"k","language":4294967296,"value":"v"}]})", "{}", 0, "",
       -1, 0, 0, 0},
      {"not json", "{}", 0, "", -1, 0, 0, 0},
      {"", "{}", 0, "", -3, 0, 0, 0},
      {"{}", R"({"values":[{"id":1,"subject_name":"s"}]})", 0, "", -7, 0, 0, 0},
      {"{}", "{}", 1, R"({"values":5})", 0, 0, 0, 0},
      {"{}", "{}", 1, R"({"values":[{"md5":"m","name":"n","sha256":"s"}]})", 0, 0, 0, 1},
      {"{}", "{}", 1, R"({"values":[{"name":"n"}]})", -7, 0, 0, 0},
      {"{}", "{}", 2, "garbage", 0, 0, 0, 0},
  };
  Database& db = *Current();
  for (const Case& c : cases) {
    SqliteTool::Run(db_, std::string("DELETE FROM FILE; INSERT INTO FILE (PATH, MODIFIED_TS, "
                                     "PEVERINFO_JS, SIGNATURES_JS, IS_DOTNET, SECTION_HASHES, "
                                     "DOTNET_STREAM_HASHES) VALUES ('/p', 't', '") +
                             c.pe + "', '" + c.signatures + "', " + std::to_string(c.dotnet) +
                             ", '" + c.sections + "', '');");
    std::vector<FileRow> rows;
    const StatusCode status = db.QueryFileRows(
        rows, (std::string("SELECT ") + Database::kFileRowColumns + " FROM FILE").c_str(), {});
    const std::string name = std::string(c.pe) + " " + c.signatures + " " + c.sections;
    if (c.status == -1) {
      EXPECT_NE(status, StatusCode::Success) << name;
    } else {
      EXPECT_EQ(status.value, c.status) << name;
    }
    if (c.status != 0) {
      EXPECT_TRUE(rows.empty()) << name;
      continue;
    }
    ASSERT_EQ(rows.size(), 1u) << name;
    EXPECT_EQ(rows[0].version_info.size(), c.versionEntries) << name;
    EXPECT_EQ(rows[0].signatures.size(), c.signatureEntries) << name;
    EXPECT_EQ(rows[0].section_hashes.size(), c.sectionEntries) << name;
    if (c.versionEntries == 1) {
      EXPECT_EQ(rows[0].version_info[0].code_page, 1252);
      EXPECT_EQ(rows[0].version_info[0].key, L"k");
      EXPECT_EQ(rows[0].signatures[0].status, 2u);
    }
    if (c.dotnet == 2) {
      EXPECT_EQ(rows[0].is_dotnet, std::optional<bool>(false));
    }
  }
}

TEST_F(FileRowsTest, AFullTableStoresNothingButDigestsStillCome) {
  Database& db = *Current();
  ASSERT_EQ(db.TouchFileRow("/other", "t", "ct"), StatusCode::Success);
  db.fileRowLimit = db.fileRowCount.load();
  CachedFileObject object(file_);
  EXPECT_EQ(FileObjectCache::StoreRow(object), StatusCode::TooBig);
  FileInfo info;
  ASSERT_EQ(object.GetInfoWithHashes(FileHashOptions::Sha256, info), StatusCode::Success);
  EXPECT_EQ(info.hashes->sha256, kAbcSha256);
  EXPECT_EQ(db.fileRowCount.load(), 1u);
}

TEST_F(FileRowsTest, ALoadFillsOnlyTheDigestsTheObjectLacks) {
  WaitUntilChangeSettled(file_);
  {
    CachedFileObject object(file_);
    FileInfo info;
    ASSERT_EQ(object.GetInfoWithHashes(kMd5Sha256, info), StatusCode::Success);
  }
  CachedFileObject object(file_);
  ASSERT_EQ(object.SetHashes(FileHashes{"mine", "", ""}), StatusCode::Success);
  ASSERT_EQ(FileObjectCache::LoadRow(object), StatusCode::Success);
  FileInfo info;
  object.Snapshot(info);
  EXPECT_EQ(info.hashes->md5, "mine");
  EXPECT_EQ(info.hashes->sha256, kAbcSha256);
}

TEST_F(FileRowsTest, TwoThreadsAskingOneObjectHashOnce) {
  const std::string big = files_.Put("big", std::string(4 << 20, 'b'));
  CachedFileObject object(big);
  std::vector<std::thread> threads;
  std::vector<std::string> digests(4);
  for (size_t i = 0; i < digests.size(); ++i) {
    threads.emplace_back([&, i] {
      FileInfo info;
      if (object.GetInfoWithHashes(FileHashOptions::Sha256, info) == StatusCode::Success &&
          info.hashes) {
        digests[i] = info.hashes->sha256;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(object.HashRuns(), 1u);
  for (const std::string& digest : digests) EXPECT_EQ(digest, digests[0]);
  EXPECT_EQ(digests[0].size(), 64u);
}

TEST_F(FileRowsTest, TheStalenessTestGoesThroughTheEventDescriptor) {
  SKIP_WITHOUT_SQLITE_TOOL();
  WaitUntilChangeSettled(file_);
  {
    CachedFileObject object(file_);
    FileInfo info;
    ASSERT_EQ(object.GetInfoWithHashes(FileHashOptions::Sha256, info), StatusCode::Success);
  }
  // The event's descriptor names another file version than the path does now.
  const std::string other = files_.Put("other", "other");
  const int fd = open(other.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  CachedFileObject object(file_);
  EXPECT_EQ(FileObjectCache::LoadRow(object), StatusCode::Success);
  EXPECT_EQ(FileObjectCache::LoadRow(object, fd), StatusCode::NotFound);
  close(fd);
}

}  // namespace
