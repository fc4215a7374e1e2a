// Writes through the connection layer against SQLite's own calls on the same file, and the
// FILE row store and load of the file cache.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <string>

#include "FileCache.h"
#include "FileObjectCache.h"
#include "SQLiteStorage.h"

namespace {

constexpr int kBenchKeys = 50000;

const std::string& BenchFolder() {
  static const std::string folder = [] {
    char name[] = "/tmp/nv-filecache-bench-XXXXXX";
    return std::string(mkdtemp(name));
  }();
  return folder;
}

std::string BenchDatabase() { return BenchFolder() + "/bench.db"; }

// The project's settings: a write-ahead log and no syncing.
void PrepareBenchFile() {
  static bool done = false;
  if (done) return;
  done = true;
  SimpleSqlConfig config;
  config.path = BenchDatabase();
  config.keepFiles = true;
  SQLiteStorage db(config);
  db.Open();
  db.SetJournalMode(SQLiteStorage::JournalWal);
  db.Exec("CREATE TABLE IF NOT EXISTS T (K TEXT PRIMARY KEY, V TEXT)");
}

std::string BenchKey(int64_t i) { return "/usr/lib/some/path/file-" + std::to_string(i % kBenchKeys); }

void BM_InsertOrReplaceThroughLayer(benchmark::State& state) {
  PrepareBenchFile();
  SimpleSqlConfig config;
  config.path = BenchDatabase();
  config.keepFiles = true;
  SQLiteStorage db(config);
  db.Open();
  db.SetSynchronous(0);
  const std::string value(64, 'v');
  int64_t i = 0;
  for (auto _ : state) {
    const std::string key = BenchKey(i++);
    if (db.ExecBound("INSERT OR REPLACE INTO T (K, V) VALUES (?, ?)", {key, value}) !=
        StatusCode::Success) {
      state.SkipWithError("insert failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertOrReplaceThroughLayer);

void BM_InsertOrReplaceBareLoop(benchmark::State& state) {
  PrepareBenchFile();
  sqlite3* db = nullptr;
  sqlite3_open_v2(BenchDatabase().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_exec(db, "PRAGMA synchronous=0", nullptr, nullptr, nullptr);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO T (K, V) VALUES (?, ?)", -1, &statement, nullptr);
  const std::string value(64, 'v');
  int64_t i = 0;
  for (auto _ : state) {
    const std::string key = BenchKey(i++);
    sqlite3_bind_text(statement, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_text(statement, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    if (sqlite3_step(statement) != SQLITE_DONE) {
      state.SkipWithError("step failed");
      break;
    }
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertOrReplaceBareLoop);

// cache.db of a started file cache and one file whose digests are known.
class FileRowBench {
 public:
  FileRowBench() {
    FileCache::GetSettings().stateDirectory = BenchFolder() + "/state";
    mkdir(FileCache::GetSettings().stateDirectory.c_str(), 0700);
    path_ = BenchFolder() + "/hashed";
    std::ofstream(path_) << std::string(4096, 'x');
    // A row is current only when made after the second of the file's last change.
    struct stat st;
    stat(path_.c_str(), &st);
    while (time(nullptr) <= st.st_ctime) usleep(20000);
    started_ = FileCache::Start() == StatusCode::Success;
  }
  ~FileRowBench() { FileCache::Stop(); }
  bool Started() const { return started_; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  bool started_ = false;
};

void BM_StoreRow(benchmark::State& state) {
  FileRowBench files;
  CachedFileObject object(files.Path());
  object.SetHashes(FileHashes{std::string(32, 'a'), std::string(40, 'b'), std::string(64, 'c')});
  for (auto _ : state) {
    if (!files.Started() || FileObjectCache::StoreRow(object) != StatusCode::Success) {
      state.SkipWithError("store failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreRow);

void BM_LoadRow(benchmark::State& state) {
  FileRowBench files;
  {
    CachedFileObject object(files.Path());
    object.SetHashes(FileHashes{std::string(32, 'a'), std::string(40, 'b'), std::string(64, 'c')});
    FileObjectCache::StoreRow(object);
  }
  for (auto _ : state) {
    CachedFileObject object(files.Path());
    if (!files.Started() || FileObjectCache::LoadRow(object) != StatusCode::Success) {
      state.SkipWithError("load failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoadRow);

}  // namespace
