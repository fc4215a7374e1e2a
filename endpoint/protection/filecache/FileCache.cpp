#include "FileCache.h"

#include <sys/stat.h>
#include <unistd.h>

#include "Cron.h"
#include "FileObjectInMemoryCache.h"
#include "FileRowWrites.h"
#include "Hash.h"
#include "InstallPaths.h"
#include "TraceStatus.h"
#include "YaraLib.h"

namespace FileCache {

namespace {

constexpr uint64_t kFileCacheCapacity = 104857600;
constexpr uint32_t kFlushPeriodSeconds = 300;

void FlushJob(void*) { Flush(); }

// cache.db is kept in clear: its folder must let no one else in.
StatusCode CheckStateFolder(const std::string& folder) {
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0) NV_RETURN_SYSTEM(StatusCode::InvalidState, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    NV_LOG(LogError, "The state folder %s is not a folder of this user closed to others",
           folder.c_str());
    NV_RETURN_TRACED(StatusCode::InvalidState);
  }
  return StatusCode::Success;
}

StatusCode Recreate(Database& db) {
  db.Close();
  StatusCode status = db.DeleteFiles();
  if (status == StatusCode::Success) status = db.Open();
  return status;
}

// Steps 5 to 14 of a start, on a database of its own; the caller publishes it.
StatusCode OpenChecked(Database& db) {
  StatusCode status = db.Open();
  if (status != StatusCode::Success) return status;
  if (db.CheckIntegrity() != StatusCode::Success) {
    NV_LOG(LogInfo, "The file cache failed its integrity check and is rebuilt");
    db.Close();
    db.DeleteFiles();
    if ((status = db.Open()) != StatusCode::Success) return status;
  }
  const char* const schemaTable =
      "CREATE TABLE IF NOT EXISTS FILECACHESCHEMA (SCHEMA_VERSION INTEGER NOT NULL)";
  bool current = false;
  status = db.Exec(schemaTable);
  if (status == StatusCode::Success) {
    SqlRows rows;
    uint64_t version = 0;
    current = db.QueryFormat({SqlInt}, rows, "SELECT SCHEMA_VERSION FROM FILECACHESCHEMA LIMIT 1") ==
                  StatusCode::Success &&
              rows.size() == 1 && rows[0].size() == 1 &&
              rows[0][0]->GetUInt64(version) == StatusCode::Success &&
              version == static_cast<uint64_t>(Database::kSchemaVersion);
  } else if (status != StatusCode::SQLiteDatabaseCallReturnedSQLITENOTADBCorruptedDatabase) {
    return status;
  }
  if (!current && (status = Recreate(db)) != StatusCode::Success) return status;
  for (const char* statement : Database::SchemaStatements()) {
    if ((status = db.Exec(statement)) != StatusCode::Success) return status;
  }
  if ((status = db.Exec(schemaTable)) != StatusCode::Success) return status;
  if ((status = db.AddChangedColumn()) != StatusCode::Success) return status;
  if (!current) {
    status = db.ExecFormat("INSERT INTO FILECACHESCHEMA(SCHEMA_VERSION) VALUES (%ld)",
                           static_cast<long>(Database::kSchemaVersion));
    if (status != StatusCode::Success) return status;
  }
  if ((status = db.SetJournalMode(SQLiteStorage::JournalWal)) != StatusCode::Success) return status;
  if ((status = db.SetSynchronous(0)) != StatusCode::Success) return status;
  ScopedLock connection(db.ConnectionLock());
  SqlRows rows;
  uint64_t count = 0;
  if (db.QueryFormat({SqlInt}, rows, "SELECT COUNT(*) FROM FILE") != StatusCode::Success ||
      rows.size() != 1) {
    NV_LOG(LogDebug, "Reading cache rows count failed, assuming 0");
  } else if (rows[0][0]->GetUInt64(count) == StatusCode::Success) {
    db.fileRowCount = count;
  }
  return StatusCode::Success;
}

}  // namespace

Settings& GetSettings() {
  static Settings* settings = [] {
    auto* made = new Settings();
    made->keyInput = DefaultKeyInput();
    return made;
  }();
  return *settings;
}

std::string DefaultKeyInput() { return "norvane-endpoint file cache page key"; }

Shared& State() {
  static Shared* shared = new Shared();
  return *shared;
}

const char* Name() { return "fileCache"; }

std::string DatabasePath() {
  const Settings& settings = GetSettings();
  std::string folder =
      settings.stateDirectory.empty() ? InstallLib::GetStateDirectory() : settings.stateDirectory;
  if (folder.empty()) return {};
  if (folder.back() != '/') folder.push_back('/');
  return folder + "cache.db";
}

std::vector<std::string> DatabaseFiles() {
  const std::string path = DatabasePath();
  if (path.empty()) return {};
  return {path, path + "-wal", path + "-shm", path + "-journal"};
}

StatusCode Start() {
  const Settings& settings = GetSettings();
  DigestSet key;
  StatusCode status = Hash::ComputeDigests(settings.keyInput.data(), settings.keyInput.size(), key,
                                           false, false, true);
  if (status != StatusCode::Success) return status;
  SimpleSqlConfig config;
  config.path = DatabasePath();
  config.kind = SimpleSqlConfig::File;
  config.openMode = SimpleSqlConfig::ReadWriteCreate;
  config.capacity = kFileCacheCapacity;
  config.keepFiles = true;
  config.codecKey = key.sha256;
  config.retryBudgetMs = settings.retryBudgetMs;
  {
    Shared& shared = State();
    WriteLocked locked(shared.lock);
    if (config.path.empty() || config.codecKey.empty()) NV_RETURN_TRACED(StatusCode::InvalidInput);
    const std::string folder = config.path.substr(0, config.path.rfind('/') + 1);
    if ((status = CheckStateFolder(folder)) != StatusCode::Success) return status;
    auto db = std::make_shared<Database>(config);
    if ((status = OpenChecked(*db)) != StatusCode::Success) NV_RETURN_TRACED(status);
    shared.current = std::move(db);
    shared.stopping.store(false);
  }
  FileObjectInMemoryCache::Global().Reset(FileObjectInMemoryCache::kDefaultCapacity);
  YaraLib::ResultLookupHook.store(&Database::SelectYaraResult);
  YaraLib::ResultStoreHook.store(&YaraStoreHook);
  if (Cron* cron = Cron::Get()) cron->AddJob(&FlushJob, nullptr, kFlushPeriodSeconds);
  return StatusCode::Success;
}

StatusCode Stop() {
  // What the permission path left for after its answers still belongs in this database.
  RunPendingRowWrites();
  Shared& shared = State();
  std::shared_ptr<Database> released;
  {
    WriteLocked locked(shared.lock);
    shared.stopping.exchange(true);
    if (Cron* cron = Cron::Get()) cron->RemoveJob(&FlushJob);
    if (shared.current != nullptr) shared.current->Close();
    released = std::move(shared.current);
    shared.current.reset();
  }
  return StatusCode::Success;
}

StatusCode Configure(std::optional<uint32_t> maxFileObjects) {
  NV_LOG(LogInfo, "Configuring File Cache");
  if (!maxFileObjects) {
    NV_LOG(LogDebug, "File Cache configuration is invalid");
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return StatusCode::Success;
  }
  FileObjectInMemoryCache::Global().Reset(*maxFileObjects);
  return StatusCode::Success;
}

void Flush() {
  Shared& shared = State();
  ReadLocked locked(shared.lock);
  if (shared.current != nullptr) {
    const StatusCode status = shared.current->Checkpoint();
    if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  }
}

StatusCode UpdateFileRow(RowWrite kind, const std::string& path, const std::string& modifiedTs,
                         const std::string& changedTs,
                         std::function<StatusCode(Database&)> update) {
  if (DeferFileRowWrites::Active()) {
    DeferRowWrite(PendingRowWrite{kind, path, modifiedTs, changedTs, std::move(update)});
    return StatusCode::Success;
  }
  RunPendingRowWrites();
  return WriteFileRowNow(path, modifiedTs, changedTs, update);
}

StatusCode WriteFileRowNow(const std::string& path, const std::string& modifiedTs,
                           const std::string& changedTs,
                           const std::function<StatusCode(Database&)>& update) {
  Shared& shared = State();
  WriteLocked locked(shared.lock);
  if (shared.stopping.load()) NV_RETURN_TRACED(StatusCode::ShuttingDown);
  if (shared.current == nullptr) NV_RETURN_TRACED(StatusCode::InvalidState);
  if (path.empty()) NV_RETURN_TRACED(StatusCode::InvalidFile);
  Database& db = *shared.current;
  ScopedLock connection(db.ConnectionLock());
  if (db.fileRowCount.load() >= db.fileRowLimit) NV_RETURN_TRACED(StatusCode::TooBig);
  const StatusCode status = db.TouchFileRow(path, modifiedTs, changedTs);
  if (status != StatusCode::Success) return status;
  return update(db);
}

}  // namespace FileCache
