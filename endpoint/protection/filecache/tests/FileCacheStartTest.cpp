#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "FileCacheFixture.h"
#include "FileObjectCache.h"
#include "FileObjectInMemoryCache.h"
#include "SqliteTool.h"
#include "StartupTables.h"

namespace {

using FileCacheStartTest = FileCacheFixture;

TEST_F(FileCacheStartTest, AFreshFolderGetsAnOwnerOnlyDatabaseOfSchemaTen) {
  SKIP_WITHOUT_SQLITE_TOOL();
  ASSERT_EQ(FileCache::Start(), StatusCode::Success);
  struct stat st;
  ASSERT_EQ(stat(db_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(SqliteTool::Run(db_, "SELECT SCHEMA_VERSION FROM FILECACHESCHEMA;"), "10");
  EXPECT_EQ(SqliteTool::Run(db_, "PRAGMA journal_mode;"), "wal");
  EXPECT_EQ(SqliteTool::Run(db_, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;"),
            "FEATURES\nFILE\nFILECACHESCHEMA\nYARA");
  EXPECT_EQ(FileObjectInMemoryCache::Global().Capacity(), 5000u);
}

TEST_F(FileCacheStartTest, SchemaTenKeepsItsRowsAndTheirCount) {
  SKIP_WITHOUT_SQLITE_TOOL();
  ASSERT_EQ(FileCache::Start(), StatusCode::Success);
  ASSERT_EQ(Current()->TouchFileRow("/a", "ts", "ct"), StatusCode::Success);
  ASSERT_EQ(Current()->TouchFileRow("/b", "ts", "ct"), StatusCode::Success);
  ASSERT_EQ(FileCache::Stop(), StatusCode::Success);
  ASSERT_EQ(FileCache::Start(), StatusCode::Success);
  EXPECT_EQ(Current()->fileRowCount.load(), 2u);
  EXPECT_EQ(SqliteTool::Run(db_, "SELECT PATH FROM FILE ORDER BY PATH;"), "/a\n/b");
  EXPECT_EQ(SqliteTool::Run(db_, "SELECT COUNT(*) FROM FILECACHESCHEMA;"), "1");
}

// An older agent's FILE table has no change time: its rows stay, and none of them is taken for
// the current version of its file, whose next store replaces it.
TEST_F(FileCacheStartTest, RowsOfAnOlderAgentAreKeptButNeverTakenForAVersion) {
  SKIP_WITHOUT_SQLITE_TOOL();
  const std::string file = files_.Put("old", "abc");
  WaitUntilChangeSettled(file);
  FileInfo info;
  ASSERT_EQ(FileSystem::StatPath(file, info, true, -1), StatusCode::Success);
  std::string modified;
  ASSERT_EQ(FormatModifiedTs(info.modified, modified), StatusCode::Success);
  std::string older = "CREATE TABLE FILECACHESCHEMA (SCHEMA_VERSION INTEGER NOT NULL);"
                      "INSERT INTO FILECACHESCHEMA VALUES (10);";
  for (const char* statement : Database::SchemaStatements()) {
    std::string text = statement;
    const std::string added = ", CHANGED_TS VARCHAR(255)";
    const size_t at = text.find(added);
    if (at != std::string::npos) text.erase(at, added.size());
    if (text.find("FILECACHESCHEMA") == std::string::npos) older += text + ";";
  }
  older += "INSERT INTO FILE (PATH, MODIFIED_TS, MD5_HASH, PEVERINFO_JS, SIGNATURES_JS, "
           "PRODUCTION_KNOWN_BENIGN) VALUES ('" + file + "', '" + modified +
           "', 'forged', '{}', '{}', 1);";
  SqliteTool::Run(db_, older);
  ASSERT_EQ(SqliteTool::Run(db_, "SELECT COUNT(*) FROM pragma_table_info('FILE') WHERE name = "
                                 "'CHANGED_TS';"),
            "0");

  ASSERT_EQ(FileCache::Start(), StatusCode::Success);
  EXPECT_EQ(Current()->fileRowCount.load(), 1u);
  EXPECT_EQ(SqliteTool::Run(db_, "SELECT IFNULL(CHANGED_TS, 'none'), MD5_HASH FROM FILE;"),
            "none|forged");
  CachedFileObject object(file);
  EXPECT_EQ(FileObjectCache::LoadRow(object), StatusCode::NotFound);
  FileInfo hashed;
  ASSERT_EQ(object.GetInfoWithHashes(FileHashOptions::Md5, hashed), StatusCode::Success);
  EXPECT_EQ(hashed.hashes->md5, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(SqliteTool::Run(db_, "SELECT IFNULL(PRODUCTION_KNOWN_BENIGN, 'none'), MD5_HASH FROM FILE;"),
            "none|900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Current()->fileRowCount.load(), 1u);
}

TEST_F(FileCacheStartTest, AnOtherSchemaOrAnyBrokenFileIsRebuiltEmpty) {
  SKIP_WITHOUT_SQLITE_TOOL();
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"schema 9",
       [](const std::string& path) {
         SqliteTool::Run(path,
                         "CREATE TABLE FILECACHESCHEMA (SCHEMA_VERSION INTEGER NOT NULL);"
                         "INSERT INTO FILECACHESCHEMA VALUES (9);"
                         "CREATE TABLE FILE (PATH TEXT); INSERT INTO FILE VALUES ('/old');");
       }},
      {"foreign database",
       [](const std::string& path) {
         SqliteTool::Run(path, "CREATE TABLE OTHER (A); INSERT INTO OTHER VALUES (1);");
       }},
      {"garbage",
       [](const std::string& path) { std::ofstream(path) << std::string(10000, 'g'); }},
      {"truncated",
       [](const std::string& path) {
         SqliteTool::Run(path,
                         "PRAGMA page_size=1024; CREATE TABLE FILE (PATH TEXT);"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 2000)"
                         " INSERT INTO FILE SELECT printf('/file/%06d', i) FROM n;");
         struct stat st;
         stat(path.c_str(), &st);
         truncate(path.c_str(), st.st_size / 2);
       }},
      {"empty schema table",
       [](const std::string& path) {
         SqliteTool::Run(path, "CREATE TABLE FILECACHESCHEMA (SCHEMA_VERSION INTEGER NOT NULL);");
       }},
  };
  for (const Case& c : cases) {
    unlink(db_.c_str());
    c.make(db_);
    ASSERT_EQ(FileCache::Start(), StatusCode::Success) << c.name;
    EXPECT_EQ(Current()->fileRowCount.load(), 0u) << c.name;
    FileCache::Stop();
    EXPECT_EQ(SqliteTool::Run(db_, "SELECT SCHEMA_VERSION FROM FILECACHESCHEMA;"), "10") << c.name;
    EXPECT_EQ(SqliteTool::Run(db_, "SELECT COUNT(*) FROM FILE;"), "0") << c.name;
    EXPECT_EQ(SqliteTool::Run(db_, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'OTHER';"), "0")
        << c.name;
    EXPECT_EQ(SqliteTool::Run(db_, "PRAGMA integrity_check;"), "ok") << c.name;
  }
}

TEST_F(FileCacheStartTest, AFolderOthersCanEnterOrALinkedDatabaseIsRefused) {
  ASSERT_EQ(chmod(state_.Path().c_str(), 0755), 0);
  EXPECT_EQ(FileCache::Start(), StatusCode::InvalidState);
  EXPECT_NE(access(db_.c_str(), F_OK), 0);
  ASSERT_EQ(chmod(state_.Path().c_str(), 0700), 0);
  const std::string target = files_.Put("target", "precious");
  ASSERT_EQ(symlink(target.c_str(), db_.c_str()), 0);
  EXPECT_NE(FileCache::Start(), StatusCode::Success);
  EXPECT_EQ(ReadWhole(target), "precious");
}

TEST_F(FileCacheStartTest, WithoutDescriptorsAStartFailsAndALaterOneWorks) {
  // A first run with descriptors, so that the sanitizers' type checks need none later.
  ASSERT_EQ(FileCache::Start(), StatusCode::Success);
  ASSERT_EQ(FileCache::Stop(), StatusCode::Success);
  ASSERT_EQ(unlink(db_.c_str()), 0);
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  const StatusCode starved = FileCache::Start();
  for (int fd : held) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_NE(starved, StatusCode::Success);
  EXPECT_EQ(Current(), nullptr);
  ASSERT_EQ(FileCache::Start(), StatusCode::Success);
  EXPECT_NE(Current(), nullptr);
}

TEST_F(FileCacheStartTest, RowsAnswerInvalidStateBeforeAStartAndShuttingDownAfterAStop) {
  const std::string path = files_.Put("f", "content");
  CachedFileObject object(path);
  {
    WriteLocked locked(FileCache::State().lock);
    FileCache::State().current.reset();
    FileCache::State().stopping.store(false);
  }
  EXPECT_EQ(FileObjectCache::LoadRow(object), StatusCode::InvalidState);
  EXPECT_EQ(FileObjectCache::StoreRow(object), StatusCode::InvalidState);
  ASSERT_EQ(FileCache::Start(), StatusCode::Success);
  ASSERT_EQ(FileCache::Stop(), StatusCode::Success);
  EXPECT_EQ(FileObjectCache::LoadRow(object), StatusCode::ShuttingDown);
  EXPECT_EQ(FileObjectCache::StoreRow(object), StatusCode::ShuttingDown);
  // Digests are still given, from memory.
  FileInfo info;
  ASSERT_EQ(object.GetInfoWithHashes(FileHashOptions::Sha256, info), StatusCode::Success);
  ASSERT_TRUE(info.hashes.has_value());
  EXPECT_EQ(info.hashes->sha256.size(), 64u);
}

TEST_F(FileCacheStartTest, ConfigureResetsTheObjectCacheOnlyWithAConfiguration) {
  ASSERT_EQ(FileCache::Start(), StatusCode::Success);
  FileObjectInMemoryCache& cache = FileObjectInMemoryCache::Global();
  std::shared_ptr<FileObject> object;
  ASSERT_EQ(cache.Get(files_.Put("f", "x"), object), StatusCode::Success);
  EXPECT_EQ(FileCache::Configure(std::nullopt), StatusCode::Success);
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_EQ(FileCache::Configure(5000u), StatusCode::Success);
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_EQ(FileCache::Configure(20u), StatusCode::Success);
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_EQ(cache.Capacity(), 20u);
}

}  // namespace
