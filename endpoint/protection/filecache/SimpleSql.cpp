#include "SimpleSql.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "CryptoLib.h"
#include "File.h"
#include "TraceStatus.h"

namespace {

thread_local bool tSqlNoRetryWait = false;

constexpr int kSqlMaxAttempts = 20;

StatusCode SqlStatusOfResult(int rc) {
  switch (rc) {
    case SQLITE_ERROR:
      return StatusCode::SQLiteDatabaseCallReturnedSQLITEERROR;
    case SQLITE_MISUSE:
      return StatusCode::SQLiteDatabaseCallReturnedSQLITEMISUSE;
    case SQLITE_NOTADB:
      return StatusCode::SQLiteDatabaseCallReturnedSQLITENOTADBCorruptedDatabase;
    default:
      return StatusCode::ExternalFailure;
  }
}

uint64_t SqlNowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

StatusCode SqlBindArgs(sqlite3_stmt* statement, std::initializer_list<SqlArg> args) {
  int index = 1;
  for (const SqlArg& arg : args) {
    int rc = SQLITE_OK;
    switch (arg.kind()) {
      case SqlArg::Null:
        rc = sqlite3_bind_null(statement, index);
        break;
      case SqlArg::Integer:
        rc = sqlite3_bind_int64(statement, index, arg.integer());
        break;
      case SqlArg::Text: {
        // A null pointer would bind NULL, not the empty text.
        const char* data = arg.text().data() != nullptr ? arg.text().data() : "";
        rc = sqlite3_bind_text(statement, index, data, static_cast<int>(arg.text().size()),
                               SQLITE_STATIC);
        break;
      }
    }
    if (rc != SQLITE_OK) NV_RETURN_TRACED(StatusCode::InvalidParameter);
    ++index;
  }
  return StatusCode::Success;
}

// A statement that was stepped keeps its read (or write) transaction open until it is reset or
// finalized, and with it every later write of the connection stays uncommitted: each use ends
// here, on every path out of the call.
class SqlOneOff {
 public:
  SqlOneOff() = default;
  ~SqlOneOff() { sqlite3_finalize(statement_); }
  SqlOneOff(const SqlOneOff&) = delete;
  SqlOneOff& operator=(const SqlOneOff&) = delete;
  sqlite3_stmt** Out() { return &statement_; }
  sqlite3_stmt* Get() const { return statement_; }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

class SqlCachedUse {
 public:
  SqlCachedUse() = default;
  ~SqlCachedUse() {
    if (statement_ == nullptr) return;
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  SqlCachedUse(const SqlCachedUse&) = delete;
  SqlCachedUse& operator=(const SqlCachedUse&) = delete;
  void Hold(sqlite3_stmt* statement) { statement_ = statement; }
  sqlite3_stmt* Get() const { return statement_; }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

}  // namespace

SqlNoRetryWait::SqlNoRetryWait() : previous_(tSqlNoRetryWait) { tSqlNoRetryWait = true; }
SqlNoRetryWait::~SqlNoRetryWait() { tSqlNoRetryWait = previous_; }
bool SqlNoRetryWait::Active() { return tSqlNoRetryWait; }

// The contention allowance of one call: attempts, the growing delay and the time spent.
struct SimpleSql::Budget {
  explicit Budget(uint32_t cap) : capMs(cap), startMs(SqlNowMs()) {}

  // After a contention result: sleeps and gives true when another attempt may follow.
  bool Wait(const char* what) {
    ++contended;
    if (SqlNoRetryWait::Active() || contended >= kSqlMaxAttempts) return false;
    const uint64_t elapsed = SqlNowMs() - startMs;
    if (elapsed >= capMs) return false;
    delayMs = NextBackoff(delayMs);
    NV_LOG(LogInfo, "%s database contention, trying again in %d milliseconds", what,
           static_cast<int>(delayMs));
    const uint64_t sleepMs = std::min<uint64_t>(delayMs, capMs - elapsed);
    std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    return true;
  }

  uint32_t capMs;
  uint64_t startMs;
  uint32_t delayMs = 10;
  int contended = 0;
};

SimpleSql::SimpleSql(SimpleSqlConfig config) : config_(std::move(config)) {}

SimpleSql::~SimpleSql() {
  Close();
  if (config_.openMode != SimpleSqlConfig::ReadOnly && !config_.keepFiles &&
      config_.kind != SimpleSqlConfig::Memory) {
    if (SimpleSql::DeleteFiles() != StatusCode::Success) {
      NV_LOG(LogError, "Failed to delete storage file %s", config_.path.c_str());
    }
  }
}

bool SimpleSql::IsOpen() {
  ScopedLock locked(lock_);
  return handle_ != nullptr;
}

bool SimpleSql::CheckStatus(sqlite3* connection) {
  if (connection == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    return false;
  }
  const int rc = sqlite3_errcode(connection);
  if (rc == SQLITE_OK) return true;
  NV_LOG(LogInfo, "sqlite3 call failed: rc = %d, msg=%s", rc, sqlite3_errmsg(connection));
  return false;
}

uint32_t SimpleSql::NextBackoff(uint32_t milliseconds) {
  uint32_t random = 0;
  if (CryptoLib::GetRandomBytes(&random, sizeof random) != StatusCode::Success) return milliseconds;
  const double factor = 1.0 + static_cast<double>(random % 400 + 100) / 1000.0;
  return static_cast<uint32_t>(static_cast<double>(milliseconds) * factor);
}

// The file exists, owner-only and not through a link, before SQLite first opens it.
StatusCode SimpleSql::CreateOwnerOnly() {
  const int fd =
      open(config_.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    close(fd);
    return StatusCode::Success;
  }
  if (errno == EEXIST) return StatusCode::Success;
  NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
}

StatusCode SimpleSql::Open() {
  ScopedLock locked(lock_);
  if (handle_ != nullptr) return StatusCode::Success;
  int flags = 0;
  if (config_.openMode == SimpleSqlConfig::ReadOnly) {
    flags = SQLITE_OPEN_READONLY;
  } else if (config_.openMode == SimpleSqlConfig::ReadWriteCreate) {
    flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  } else {
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  }
  const bool memory = config_.kind == SimpleSqlConfig::Memory;
  StatusCode status = StatusCode::Success;
  if (!memory) {
    flags |= SQLITE_OPEN_NOFOLLOW;
    if (config_.path.empty()) NV_RETURN_TRACED(StatusCode::InvalidInput);
    if (config_.openMode == SimpleSqlConfig::ReadWriteCreate) {
      status = CreateOwnerOnly();
      if (status != StatusCode::Success) return status;
    }
  }
  const int rc = sqlite3_open_v2(memory ? ":memory:" : config_.path.c_str(), &handle_, flags, nullptr);
  if (rc != SQLITE_OK || !CheckStatus(handle_)) {
    status = StatusCode::ExternalFailure;
  } else if (!memory && (status = PlatformFile::RestrictToOwner(config_.path)) != StatusCode::Success) {
  } else {
    const std::shared_ptr<PageCodec> codec =
        config_.codec != nullptr ? config_.codec : IdentityPageCodec::Instance();
    if (codec->Apply(handle_, config_.codecKey) != StatusCode::Success || !CheckStatus(handle_)) {
      status = StatusCode::ExternalFailure;
    } else {
      sqlite3_busy_timeout(handle_, 100);
      return StatusCode::Success;
    }
  }
  NV_TRACE_CLEANUP(status);
  sqlite3_close(handle_);
  handle_ = nullptr;
  return status;
}

void SimpleSql::FinalizeCached() {
  for (auto& entry : statements_) sqlite3_finalize(entry.second);
  statements_.clear();
}

StatusCode SimpleSql::Close() {
  ScopedLock locked(lock_);
  if (handle_ == nullptr) return StatusCode::Success;
  FinalizeCached();
  int rc = SQLITE_OK;
  for (int attempt = 0; attempt < 600; ++attempt) {
    rc = sqlite3_close(handle_);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (rc != SQLITE_BUSY) break;
  }
  handle_ = nullptr;
  if (rc != SQLITE_OK) {
    NV_LOG(LogInfo, "Failed to close SQLite Storage: %s", sqlite3_errstr(rc));
    NV_RETURN_TRACED(StatusCode::SQLiteDatabaseIsBusy);
  }
  return StatusCode::Success;
}

StatusCode SimpleSql::DeleteFiles() {
  if (config_.kind != SimpleSqlConfig::File) return StatusCode::Success;
  for (const char* suffix : {"-wal", "-shm", ""}) {
    const std::string name = config_.path + suffix;
    if (unlink(name.c_str()) != 0 && errno != ENOENT) {
      NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
    }
  }
  return StatusCode::Success;
}

StatusCode SimpleSql::PrepareCounted(sqlite3* connection, const char* statement, sqlite3_stmt** out,
                                     Budget& budget) {
  if (connection == nullptr || statement == nullptr || out == nullptr || *out != nullptr) {
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  }
  for (;;) {
    const int rc = sqlite3_prepare_v2(connection, statement, -1, out, nullptr);
    if (rc == SQLITE_OK) return StatusCode::Success;
    if (rc == SQLITE_BUSY) {
      if (budget.Wait("sqlite3_prepare_v2")) continue;
      NV_RETURN_TRACED(StatusCode::TransactionalRetryAttemptFailedForSQliteQuery);
    }
    NV_LOG(LogInfo, "sqlite3_prepare_v2 failed: rc=%d, msg=%s", rc, sqlite3_errstr(rc));
    NV_RETURN_TRACED(SqlStatusOfResult(rc));
  }
}

StatusCode SimpleSql::PrepareWithRetry(sqlite3* connection, const char* statement,
                                       sqlite3_stmt** out) {
  Budget budget(config_.retryBudgetMs);
  return PrepareCounted(connection, statement, out, budget);
}

StatusCode SimpleSql::StepCounted(sqlite3_stmt* statement, int expected, Budget& budget) {
  if (statement == nullptr) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  for (int attempt = 1;; ++attempt) {
    const int rc = sqlite3_step(statement);
    if (rc == expected) {
      if (attempt > 1) NV_LOG(LogInfo, "Step Successful on try %d", attempt);
      return StatusCode::Success;
    }
    // Only a lock held elsewhere passes; a read-only database stays read-only.
    if (rc == SQLITE_BUSY) {
      sqlite3_reset(statement);
      if (budget.Wait("sqlite3_step")) continue;
      NV_RETURN_TRACED(StatusCode::TransactionalRetryAttemptFailedForSQliteQuery);
    }
    if (rc == SQLITE_DONE && expected == SQLITE_ROW) return StatusCode::NotFound;
    NV_LOG(LogInfo, "sqlite3_step failed: rc=%d, msg=%s", rc, sqlite3_errstr(rc));
    NV_RETURN_TRACED(SqlStatusOfResult(rc));
  }
}

StatusCode SimpleSql::Step(sqlite3_stmt* statement, int expected) {
  Budget budget(config_.retryBudgetMs);
  return StepCounted(statement, expected, budget);
}

StatusCode SimpleSql::ExecWithBlobs(const char* statement, const std::vector<SqlBlob>& blobs) {
  ScopedLock locked(lock_);
  if (statement == nullptr) NV_RETURN_TRACED(StatusCode::InvalidInput);
  Budget budget(config_.retryBudgetMs);
  SqlOneOff use;
  StatusCode status = PrepareCounted(handle_, statement, use.Out(), budget);
  if (status != StatusCode::Success) return status;
  sqlite3_stmt* const prepared = use.Get();
  const int parameters = prepared != nullptr ? sqlite3_bind_parameter_count(prepared) : 0;
  for (const SqlBlob& blob : blobs) {
    if (blob.index < 1 || blob.index > parameters) {
      status = StatusCode::InvalidParameter;
      break;
    }
    const int rc = blob.data == nullptr
                       ? sqlite3_bind_null(prepared, blob.index)
                       : sqlite3_bind_blob(prepared, blob.index, blob.data, blob.length, SQLITE_STATIC);
    if (rc != SQLITE_OK) {
      status = StatusCode::InvalidParameter;
      break;
    }
  }
  if (status == StatusCode::Success) status = StepCounted(prepared, SQLITE_DONE, budget);
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  return status;
}

StatusCode SimpleSql::Exec(const char* statement) { return ExecWithBlobs(statement, {}); }

namespace {

char* SqlFormatText(const char* format, va_list arguments) {
  if (sqlite3_initialize() != SQLITE_OK) return nullptr;
  return sqlite3_vmprintf(format, arguments);
}

}  // namespace

StatusCode SimpleSql::ExecFormatV(const char* format, const std::vector<SqlBlob>& blobs,
                                  va_list arguments) {
  if (format == nullptr) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  char* text = SqlFormatText(format, arguments);
  if (text == nullptr) NV_RETURN_TRACED(StatusCode::ExternalFailure);
  const StatusCode status = ExecWithBlobs(text, blobs);
  sqlite3_free(text);
  return status;
}

StatusCode SimpleSql::ExecFormat(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const StatusCode status = ExecFormatV(format, {}, arguments);
  va_end(arguments);
  return status;
}

StatusCode SimpleSql::ExecFormatWithBlob(const char* format, const std::vector<SqlBlob>* blobs,
                                         ...) {
  if (blobs == nullptr) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  va_list arguments;
  va_start(arguments, blobs);
  const StatusCode status = ExecFormatV(format, *blobs, arguments);
  va_end(arguments);
  return status;
}

StatusCode SimpleSql::ReadRows(sqlite3_stmt* statement, const std::vector<int32_t>& types,
                               SqlRows& rows) {
  int rc = sqlite3_step(statement);
  if (sqlite3_column_count(statement) != static_cast<int>(types.size())) {
    NV_RETURN_TRACED(StatusCode::InvalidInput);
  }
  rows.clear();
  for (; rc == SQLITE_ROW; rc = sqlite3_step(statement)) {
    SqlRow row;
    row.reserve(types.size());
    for (int column = 0; column < static_cast<int>(types.size()); ++column) {
      switch (types[column]) {
        case SqlReal:
          row.push_back(std::make_shared<SqlResultReal>(sqlite3_column_double(statement, column)));
          break;
        case SqlInt:
          row.push_back(std::make_shared<SqlResultInt>(
              static_cast<int32_t>(static_cast<uint32_t>(sqlite3_column_int64(statement, column)))));
          break;
        case SqlText: {
          const int length = sqlite3_column_bytes(statement, column);
          const void* data = sqlite3_column_blob(statement, column);
          row.push_back(std::make_shared<SqlResultText>(
              data != nullptr ? std::string(static_cast<const char*>(data), length) : std::string()));
          break;
        }
        case SqlTime:
          row.push_back(std::make_shared<SqlResultTime>(
              static_cast<uint32_t>(sqlite3_column_int64(statement, column))));
          break;
        default:
          NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
      }
    }
    rows.push_back(std::move(row));
  }
  // A step that fails part-way is the query's failure; the rows read so far stay.
  if (rc != SQLITE_DONE) {
    NV_LOG(LogInfo, "sqlite3_step failed: rc=%d, msg=%s", rc, sqlite3_errstr(rc));
    NV_RETURN_TRACED(rc == SQLITE_BUSY
                         ? StatusCode(StatusCode::TransactionalRetryAttemptFailedForSQliteQuery)
                         : SqlStatusOfResult(rc));
  }
  return StatusCode::Success;
}

StatusCode SimpleSql::QueryRowsV(const std::vector<int32_t>& types, SqlRows& rows,
                                 const char* format, va_list arguments) {
  ScopedLock locked(lock_);
  if (format == nullptr) NV_RETURN_TRACED(StatusCode::InvalidInput);
  char* text = SqlFormatText(format, arguments);
  StatusCode status = StatusCode::Success;
  {
    SqlOneOff use;
    status = PrepareWithRetry(handle_, text, use.Out());
    if (status == StatusCode::Success) {
      status = use.Get() != nullptr ? ReadRows(use.Get(), types, rows)
                                    : StatusCode(StatusCode::InvalidParameter);
    }
  }
  sqlite3_free(text);
  return status;
}

StatusCode SimpleSql::QueryFormat(const std::vector<int32_t>& types, SqlRows& rows,
                                  const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const StatusCode status = QueryRowsV(types, rows, format, arguments);
  va_end(arguments);
  return status;
}

StatusCode SimpleSql::SumColumnBytes(const char* statement, uint64_t& total) {
  ScopedLock locked(lock_);
  if (statement == nullptr) NV_RETURN_TRACED(StatusCode::InvalidInput);
  Budget budget(config_.retryBudgetMs);
  SqlOneOff use;
  StatusCode status = PrepareCounted(handle_, statement, use.Out(), budget);
  if (status != StatusCode::Success) return status;
  sqlite3_stmt* const prepared = use.Get();
  status = StepCounted(prepared, SQLITE_ROW, budget);
  if (status == StatusCode::Success) {
    uint64_t sum = 0;
    do {
      sum += static_cast<uint64_t>(sqlite3_column_bytes(prepared, 0));
    } while (StepCounted(prepared, SQLITE_ROW, budget) == StatusCode::Success);
    total = sum;
  }
  return status;
}

StatusCode SimpleSql::Cached(const char* statement, std::initializer_list<SqlArg> args,
                             sqlite3_stmt** out) {
  if (statement == nullptr) NV_RETURN_TRACED(StatusCode::InvalidInput);
  sqlite3_stmt*& prepared = statements_[statement];
  if (prepared == nullptr) {
    const StatusCode status = PrepareWithRetry(handle_, statement, &prepared);
    if (status != StatusCode::Success || prepared == nullptr) {
      statements_.erase(statement);
      return status != StatusCode::Success ? status : StatusCode(StatusCode::InvalidParameter);
    }
  }
  *out = prepared;
  return SqlBindArgs(prepared, args);
}

StatusCode SimpleSql::ExecBound(const char* statement, std::initializer_list<SqlArg> args) {
  ScopedLock locked(lock_);
  sqlite3_stmt* prepared = nullptr;
  SqlCachedUse use;
  StatusCode status = Cached(statement, args, &prepared);
  use.Hold(prepared);
  if (status != StatusCode::Success) return status;
  Budget budget(config_.retryBudgetMs);
  return StepCounted(prepared, SQLITE_DONE, budget);
}

StatusCode SimpleSql::QueryBound(const std::vector<int32_t>& types, SqlRows& rows,
                                 const char* statement, std::initializer_list<SqlArg> args) {
  ScopedLock locked(lock_);
  sqlite3_stmt* prepared = nullptr;
  SqlCachedUse use;
  StatusCode status = Cached(statement, args, &prepared);
  use.Hold(prepared);
  if (status != StatusCode::Success) return status;
  return ReadRows(prepared, types, rows);
}
