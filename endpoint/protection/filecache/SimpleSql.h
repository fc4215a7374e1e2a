#pragma once

#include <cstdarg>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Mutex.h"
#include "PageCodec.h"
#include "SqlResult.h"
#include "StatusCode.h"

struct sqlite3;
struct sqlite3_stmt;

// What a connection opens and how.
struct SimpleSqlConfig {
  enum Kind : int32_t { File = 1, Memory = 2 };
  enum Mode : int32_t { ReadOnly = 0, ReadWriteCreate = 1 };

  std::string path;
  int32_t kind = File;
  int32_t openMode = ReadWriteCreate;
  uint64_t capacity = 0;
  // Never logged.
  std::string codecKey;
  bool keepFiles = false;
  // All retry sleeps and busy waits of one call together stay below this.
  uint32_t retryBudgetMs = 2000;
  std::shared_ptr<PageCodec> codec;
};

// One byte range bound, without a copy, to the 1-based parameter index.
struct SqlBlob {
  int32_t index = 0;
  const void* data = nullptr;
  int32_t length = 0;
};

// One value bound to the next parameter of a prepared statement.
class SqlArg {
 public:
  enum Kind { Null, Integer, Text };
  SqlArg(std::nullptr_t) : kind_(Null) {}  // NOLINT(google-explicit-constructor)
  SqlArg(int64_t value) : kind_(Integer), integer_(value) {}  // NOLINT(google-explicit-constructor)
  SqlArg(int32_t value) : kind_(Integer), integer_(value) {}  // NOLINT(google-explicit-constructor)
  SqlArg(uint32_t value) : kind_(Integer), integer_(value) {}  // NOLINT(google-explicit-constructor)
  SqlArg(std::string_view text) : kind_(Text), text_(text) {}  // NOLINT(google-explicit-constructor)
  SqlArg(const std::string& text) : kind_(Text), text_(text) {}  // NOLINT(google-explicit-constructor)
  SqlArg(const char* text) : kind_(Text), text_(text) {}  // NOLINT(google-explicit-constructor)

  Kind kind() const { return kind_; }
  int64_t integer() const { return integer_; }
  std::string_view text() const { return text_; }

 private:
  Kind kind_;
  int64_t integer_ = 0;
  std::string_view text_;
};

// While it lives, the calling thread's statements give up at the first contention instead of
// sleeping and retrying: for callers that must answer at once.
class SqlNoRetryWait {
 public:
  SqlNoRetryWait();
  ~SqlNoRetryWait();
  SqlNoRetryWait(const SqlNoRetryWait&) = delete;
  SqlNoRetryWait& operator=(const SqlNoRetryWait&) = delete;
  static bool Active();

 private:
  bool previous_;
};

// One SQLite connection; every use of it is serialised by its recursive connection lock.
class SimpleSql {
 public:
  explicit SimpleSql(SimpleSqlConfig config);
  virtual ~SimpleSql();
  SimpleSql(const SimpleSql&) = delete;
  SimpleSql& operator=(const SimpleSql&) = delete;

  StatusCode Open();
  // Waits 100 ms after each close attempt, so that another process's hold can end.
  StatusCode Close();
  // Takes no lock: only while closed.
  virtual StatusCode DeleteFiles();

  StatusCode Exec(const char* statement);
  StatusCode ExecWithBlobs(const char* statement, const std::vector<SqlBlob>& blobs);
  StatusCode ExecFormat(const char* format, ...);
  // A pointer: the argument before the variable ones cannot be a reference.
  StatusCode ExecFormatWithBlob(const char* format, const std::vector<SqlBlob>* blobs, ...);
  StatusCode QueryFormat(const std::vector<int32_t>& types, SqlRows& rows, const char* format, ...);
  StatusCode QueryRowsV(const std::vector<int32_t>& types, SqlRows& rows, const char* format,
                        va_list arguments);
  StatusCode SumColumnBytes(const char* statement, uint64_t& total);

  // Statements of fixed text with their values bound, each prepared once per connection.
  StatusCode ExecBound(const char* statement, std::initializer_list<SqlArg> args);
  StatusCode QueryBound(const std::vector<int32_t>& types, SqlRows& rows, const char* statement,
                        std::initializer_list<SqlArg> args);

  static bool CheckStatus(sqlite3* connection);
  StatusCode PrepareWithRetry(sqlite3* connection, const char* statement, sqlite3_stmt** out);
  StatusCode Step(sqlite3_stmt* statement, int expected);
  static uint32_t NextBackoff(uint32_t milliseconds);

  Mutex& ConnectionLock() { return lock_; }
  bool IsOpen();
  const SimpleSqlConfig& Config() const { return config_; }
  // For the maintenance code that runs statements of its own; under the connection lock only.
  sqlite3* Handle() { return handle_; }

 protected:
  StatusCode ReadRows(sqlite3_stmt* statement, const std::vector<int32_t>& types, SqlRows& rows);

 private:
  struct Budget;
  StatusCode ExecFormatV(const char* format, const std::vector<SqlBlob>& blobs, va_list arguments);
  StatusCode PrepareCounted(sqlite3* connection, const char* statement, sqlite3_stmt** out,
                            Budget& budget);
  StatusCode StepCounted(sqlite3_stmt* statement, int expected, Budget& budget);
  StatusCode Cached(const char* statement, std::initializer_list<SqlArg> args, sqlite3_stmt** out);
  StatusCode CreateOwnerOnly();
  void FinalizeCached();

  const SimpleSqlConfig config_;
  Mutex lock_;
  sqlite3* handle_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
};
