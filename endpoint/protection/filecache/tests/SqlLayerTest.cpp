#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>

#include "support/LogCapture.h"
#include "support/ScratchDir.h"
#include "SimpleSql.h"
#include "SqlLeftOpen.h"
#include "SqliteTool.h"

namespace {

SimpleSqlConfig FileConfig(const std::string& path, uint32_t budgetMs = 2000) {
  SimpleSqlConfig config;
  config.path = path;
  config.keepFiles = true;
  config.retryBudgetMs = budgetMs;
  return config;
}

int64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

struct ConversionCase {
  const char* name;
  std::function<StatusCode(std::string&)> run;
  int32_t status;
  const char* text;
};

template <class Out>
std::function<StatusCode(std::string&)> Read(std::shared_ptr<SqlResult> value,
                                             StatusCode (SqlResult::*get)(Out&) const) {
  return [value, get](std::string& text) {
    Out out{};
    const StatusCode status = ((*value).*get)(out);
    if constexpr (std::is_same_v<Out, std::string>) {
      text = out;
    } else if constexpr (std::is_same_v<Out, timespec>) {
      text = std::to_string(out.tv_sec) + "." + std::to_string(out.tv_nsec);
    } else {
      text = std::to_string(out);
    }
    return status;
  };
}

TEST(SqlResultTest, EachKindConvertsAsItsColumnWasRead) {
  auto integer = [](int32_t v) { return std::make_shared<SqlResultInt>(v); };
  auto text = [](const char* v) { return std::make_shared<SqlResultText>(v); };
  auto real = [](double v) { return std::make_shared<SqlResultReal>(v); };
  auto time = [](uint32_t v) { return std::make_shared<SqlResultTime>(v); };
  const ConversionCase cases[] = {
      {"int -1 widened", Read<uint64_t>(integer(-1), &SqlResult::GetUInt64), 0, "18446744073709551615"},
      {"int -1 as uint32", Read<uint32_t>(integer(-1), &SqlResult::GetUInt32), 0, "4294967295"},
      {"int text", Read<std::string>(integer(-42), &SqlResult::ToString), 0, "-42"},
      {"text over uint32", Read<uint32_t>(text("4294967296"), &SqlResult::GetUInt32), -16, "0"},
      {"text uint32 max", Read<uint32_t>(text("4294967295"), &SqlResult::GetUInt32), 0, "4294967295"},
      {"empty text as uint32", Read<uint32_t>(text(""), &SqlResult::GetUInt32), -2, "0"},
      {"text uint64", Read<uint64_t>(text("4294967296"), &SqlResult::GetUInt64), 0, "4294967296"},
      {"text int32", Read<int32_t>(text("-7"), &SqlResult::GetInt32), 0, "-7"},
      {"text bool", Read<bool>(text("2"), &SqlResult::GetBool), 0, "1"},
      {"text no number as double", Read<double>(text("abc"), &SqlResult::GetDouble), 0, "0.000000"},
      {"time zero", Read<std::string>(time(0), &SqlResult::ToString), 0, "1970-01-01 00:00:00Z"},
      {"time as timespec", Read<timespec>(time(86400), &SqlResult::GetTime), 0, "86400.0"},
      {"time as int32", Read<int32_t>(time(5), &SqlResult::GetInt32), -37, "0"},
      {"time as uint64", Read<uint64_t>(time(5), &SqlResult::GetUInt64), -37, "0"},
      {"int as timespec", Read<timespec>(integer(5), &SqlResult::GetTime), -37, "0.0"},
      {"real truncated", Read<int32_t>(real(-1.9), &SqlResult::GetInt32), 0, "-1"},
      {"real nan is true", Read<bool>(real(std::nan("")), &SqlResult::GetBool), 0, "1"},
      {"real text", Read<std::string>(real(1.5), &SqlResult::ToString), 0, "1.500000"},
  };
  for (const ConversionCase& c : cases) {
    std::string out;
    EXPECT_EQ(c.run(out).value, c.status) << c.name;
    if (c.status == 0) {
      EXPECT_EQ(out, c.text) << c.name;
    }
  }
}

TEST(SqlResultTest, MovingATextLeavesItEmpty) {
  SqlResultText value(std::string("a\0b", 3));
  std::string out, again;
  ASSERT_EQ(value.MoveToString(out), StatusCode::Success);
  EXPECT_EQ(out, std::string("a\0b", 3));
  value.ToString(again);
  EXPECT_TRUE(again.empty());
}

TEST(SimpleSqlTest, BackoffGrowsByATenthToAHalf) {
  for (int i = 0; i < 50; ++i) {
    const uint32_t next = SimpleSql::NextBackoff(1000);
    EXPECT_GE(next, 1100u);
    EXPECT_LE(next, 1499u);
  }
}

class SimpleSqlFileTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
  std::string path_ = dir_ / "test.db";
};

TEST_F(SimpleSqlFileTest, CreatesTheFileOwnerOnlyAndRefusesALink) {
  {
    SimpleSql db(FileConfig(path_));
    ASSERT_EQ(db.Open(), StatusCode::Success);
    ASSERT_EQ(db.Exec("CREATE TABLE T (A)"), StatusCode::Success);
  }
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string target = dir_.Put("target", "keep");
  const std::string link = dir_ / "link.db";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  SimpleSql linked(FileConfig(link));
  EXPECT_NE(linked.Open(), StatusCode::Success);
  EXPECT_FALSE(linked.IsOpen());
  EXPECT_EQ(ReadWhole(target), "keep");
}

TEST_F(SimpleSqlFileTest, AWritableDatabaseNotKeptIsDeletedAndMemoryLeavesNoFile) {
  SimpleSqlConfig config = FileConfig(path_);
  config.keepFiles = false;
  {
    SimpleSql db(config);
    ASSERT_EQ(db.Open(), StatusCode::Success);
    ASSERT_EQ(db.Exec("CREATE TABLE T (A)"), StatusCode::Success);
    EXPECT_EQ(access(path_.c_str(), F_OK), 0);
  }
  EXPECT_NE(access(path_.c_str(), F_OK), 0);
  SimpleSqlConfig memory;
  memory.kind = SimpleSqlConfig::Memory;
  memory.path = path_;
  SimpleSql db(memory);
  ASSERT_EQ(db.Open(), StatusCode::Success);
  ASSERT_EQ(db.Exec("CREATE TABLE T (A)"), StatusCode::Success);
  EXPECT_NE(access(path_.c_str(), F_OK), 0);
}

TEST_F(SimpleSqlFileTest, BadOpenModeAndClosedCloseAnswerAtOnce) {
  SimpleSqlConfig config = FileConfig(path_);
  config.openMode = 7;
  SimpleSql bad(config);
  EXPECT_EQ(bad.Open(), StatusCode::InvalidParameter);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(bad.Close(), StatusCode::Success);
  EXPECT_LT(ElapsedMs(start), 50);
  SimpleSql db(FileConfig(path_));
  ASSERT_EQ(db.Open(), StatusCode::Success);
  const auto closing = std::chrono::steady_clock::now();
  EXPECT_EQ(db.Close(), StatusCode::Success);
  EXPECT_GE(ElapsedMs(closing), 100);
}

TEST_F(SimpleSqlFileTest, QueriesKeepRowsOnMismatchAndReportAFailingStep) {
  SimpleSql db(FileConfig(path_));
  ASSERT_EQ(db.Open(), StatusCode::Success);
  ASSERT_EQ(db.Exec("CREATE TABLE T (A INTEGER, B TEXT)"), StatusCode::Success);
  ASSERT_EQ(db.ExecFormat("INSERT INTO T VALUES (%d, %Q)", 1, "o'ne"), StatusCode::Success);

  SqlRows rows = {{std::make_shared<SqlResultInt>(99)}};
  EXPECT_EQ(db.QueryFormat({SqlInt}, rows, "SELECT A, B FROM T"), StatusCode::InvalidInput);
  ASSERT_EQ(rows.size(), 1u);
  int32_t kept = 0;
  rows[0][0]->GetInt32(kept);
  EXPECT_EQ(kept, 99);

  ASSERT_EQ(db.QueryFormat({SqlInt, SqlText}, rows, "SELECT A, B FROM T WHERE A = 5"),
            StatusCode::Success);
  EXPECT_TRUE(rows.empty());
  ASSERT_EQ(db.QueryFormat({SqlInt, SqlText}, rows, "SELECT A, B FROM T"), StatusCode::Success);
  ASSERT_EQ(rows.size(), 1u);
  std::string text;
  rows[0][1]->ToString(text);
  EXPECT_EQ(text, "o'ne");

  EXPECT_EQ(db.QueryFormat({3}, rows, "SELECT A FROM T"), StatusCode::UnexpectedFailure);

  // The second row overflows while it is stepped to.
  const StatusCode failed = db.QueryFormat(
      {SqlInt}, rows, "SELECT abs(x) FROM (SELECT 1 AS x UNION ALL SELECT -9223372036854775808)");
  EXPECT_EQ(failed, StatusCode::SQLiteDatabaseCallReturnedSQLITEERROR);
  EXPECT_EQ(rows.size(), 1u);
}

TEST_F(SimpleSqlFileTest, StepWithoutARowIsNotFoundWithoutAFailureLine) {
  SimpleSql db(FileConfig(path_));
  ASSERT_EQ(db.Open(), StatusCode::Success);
  ScopedLock locked(db.ConnectionLock());
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(db.PrepareWithRetry(db.Handle(), "SELECT 1 WHERE 0", &statement), StatusCode::Success);
  LogCapture log;
  EXPECT_EQ(db.Step(statement, SQLITE_ROW), StatusCode::NotFound);
  EXPECT_EQ(log.Count("failed"), 0u);
  sqlite3_finalize(statement);
  EXPECT_EQ(db.Exec(""), StatusCode::InvalidParameter);
  EXPECT_EQ(db.Exec("-- nothing"), StatusCode::InvalidParameter);
  EXPECT_EQ(db.Exec("NOT SQL"), StatusCode::SQLiteDatabaseCallReturnedSQLITEERROR);
}

TEST_F(SimpleSqlFileTest, BoundValuesAreDataNeverStatementText) {
  SimpleSql db(FileConfig(path_));
  ASSERT_EQ(db.Open(), StatusCode::Success);
  ASSERT_EQ(db.Exec("CREATE TABLE T (P TEXT, N INTEGER)"), StatusCode::Success);
  const std::string hostile = "/tmp/x'); DROP TABLE T; --\n%Q%s";
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(db.ExecBound("INSERT INTO T (P, N) VALUES (?, ?)", {hostile, int64_t{1} << 40}),
              StatusCode::Success);
  }
  SqlRows rows;
  ASSERT_EQ(db.QueryBound({SqlText, SqlText}, rows, "SELECT P, CAST(N AS TEXT) FROM T WHERE P = ?",
                          {hostile}),
            StatusCode::Success);
  ASSERT_EQ(rows.size(), 3u);
  std::string path, number;
  rows[2][0]->ToString(path);
  rows[2][1]->ToString(number);
  EXPECT_EQ(path, hostile);
  EXPECT_EQ(number, "1099511627776");
  EXPECT_EQ(db.ExecBound("INSERT INTO T (P) VALUES (?)", {"a", "b"}), StatusCode::InvalidParameter);
  // The statement stays usable after the refused binding.
  EXPECT_EQ(db.ExecBound("INSERT INTO T (P) VALUES (?)", {"a"}), StatusCode::Success);
}

TEST_F(SimpleSqlFileTest, BlobsAreBoundToTheirParameterIndex) {
  SimpleSql db(FileConfig(path_));
  ASSERT_EQ(db.Open(), StatusCode::Success);
  ASSERT_EQ(db.Exec("CREATE TABLE B (K TEXT, V BLOB, W BLOB)"), StatusCode::Success);
  const char bytes[] = {'a', '\0', 'b'};
  const std::vector<SqlBlob> blobs = {{2, nullptr, 0}, {1, bytes, 3}};
  ASSERT_EQ(db.ExecFormatWithBlob("INSERT INTO B VALUES (%Q, ?, ?)", &blobs, "k'"),
            StatusCode::Success);
  SqlRows rows;
  ASSERT_EQ(db.QueryFormat({SqlText, SqlText, SqlInt}, rows, "SELECT K, V, W IS NULL FROM B"),
            StatusCode::Success);
  ASSERT_EQ(rows.size(), 1u);
  std::string key, value;
  int32_t null = 0;
  rows[0][0]->ToString(key);
  rows[0][1]->ToString(value);
  rows[0][2]->GetInt32(null);
  EXPECT_EQ(key, "k'");
  EXPECT_EQ(value, std::string(bytes, 3));
  EXPECT_EQ(null, 1);
  const std::vector<SqlBlob> outside = {{3, bytes, 3}};
  EXPECT_EQ(db.ExecWithBlobs("INSERT INTO B VALUES ('x', ?, ?)", outside),
            StatusCode::InvalidParameter);
  EXPECT_EQ(db.ExecFormatWithBlob("INSERT INTO B VALUES ('x', 1, 2)", nullptr),
            StatusCode::InvalidParameter);
}

TEST_F(SimpleSqlFileTest, ANonDatabaseFileIsNotADatabase) {
  dir_.Put("test.db", std::string(8192, 'x'));
  SimpleSql db(FileConfig(path_));
  ASSERT_EQ(db.Open(), StatusCode::Success);
  EXPECT_EQ(db.Exec("CREATE TABLE T (A)"),
            StatusCode::SQLiteDatabaseCallReturnedSQLITENOTADBCorruptedDatabase);
}

TEST_F(SimpleSqlFileTest, AReadOnlyDatabaseFailsAtOnceWithoutRetries) {
  {
    SimpleSql db(FileConfig(path_));
    ASSERT_EQ(db.Open(), StatusCode::Success);
    ASSERT_EQ(db.Exec("CREATE TABLE T (A)"), StatusCode::Success);
  }
  SimpleSqlConfig config = FileConfig(path_);
  config.openMode = SimpleSqlConfig::ReadOnly;
  SimpleSql db(config);
  ASSERT_EQ(db.Open(), StatusCode::Success);
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(db.Exec("INSERT INTO T VALUES (1)"), StatusCode::ExternalFailure);
  EXPECT_LT(ElapsedMs(start), 100);
  EXPECT_EQ(log.Count("contention"), 0u);
}

TEST_F(SimpleSqlFileTest, ContentionRetriesWithinTheBudgetOrNotAtAllWhenAsked) {
  SKIP_WITHOUT_SQLITE_TOOL();
  SimpleSql db(FileConfig(path_, 400));
  ASSERT_EQ(db.Open(), StatusCode::Success);
  ASSERT_EQ(db.Exec("CREATE TABLE T (A)"), StatusCode::Success);
  SqliteTool holder(path_);
  ASSERT_TRUE(holder.SendAndWait("BEGIN EXCLUSIVE; INSERT INTO T VALUES (0);", "held"));

  LogCapture log;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(db.Exec("INSERT INTO T VALUES (1)"),
            StatusCode::TransactionalRetryAttemptFailedForSQliteQuery);
  const int64_t elapsed = ElapsedMs(start);
  EXPECT_GE(elapsed, 400);
  EXPECT_LT(elapsed, 900);
  EXPECT_GE(log.Count("database contention, trying again in"), 1u);

  log.Clear();
  SqlNoRetryWait noWait;
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(db.Exec("INSERT INTO T VALUES (2)"),
            StatusCode::TransactionalRetryAttemptFailedForSQliteQuery);
  EXPECT_LT(ElapsedMs(start), 350);
  EXPECT_EQ(log.Count("contention"), 0u);
}

TEST_F(SimpleSqlFileTest, NoCallLeavesAStatementSteppedOrATransactionOpen) {
  SimpleSql db(FileConfig(path_));
  ASSERT_EQ(db.Open(), StatusCode::Success);
  ASSERT_EQ(db.Exec("CREATE TABLE T (K TEXT UNIQUE, V BLOB)"), StatusCode::Success);
  SqlRows rows;
  ASSERT_EQ(db.QueryFormat({SqlText}, rows, "PRAGMA journal_mode=wal"), StatusCode::Success);
  const char bytes[] = {'x', 'y'};
  const std::vector<SqlBlob> blob = {{1, bytes, 2}};
  const std::vector<SqlBlob> outside = {{2, bytes, 2}};
  uint64_t total = 0;
  const struct {
    const char* name;
    std::function<StatusCode()> call;
    int32_t status;
  } cases[] = {
      {"bound write", [&] { return db.ExecBound("INSERT INTO T VALUES (?, ?)", {"a", "1"}); }, 0},
      {"bound write refused by the table",
       [&] { return db.ExecBound("INSERT INTO T VALUES (?, ?)", {"a", "2"}); }, -5},
      {"bound write with a value too many",
       [&] { return db.ExecBound("INSERT INTO T VALUES (?, ?)", {"b", "2", "3"}); }, -2},
      {"bound statement giving rows", [&] { return db.ExecBound("SELECT K FROM T", {}); }, -5},
      {"bound read of every row",
       [&] { return db.QueryBound({SqlText}, rows, "SELECT K FROM T", {}); }, 0},
      {"bound read of the wrong width",
       [&] { return db.QueryBound({SqlText, SqlText, SqlText}, rows, "SELECT K FROM T", {}); }, -3},
      {"bound read failing on its second row",
       [&] {
         return db.QueryBound({SqlInt}, rows,
                              "SELECT abs(x) FROM (SELECT 1 AS x UNION ALL SELECT "
                              "-9223372036854775808)",
                              {});
       },
       -188},
      {"bound read of an unknown column kind",
       [&] { return db.QueryBound({3}, rows, "SELECT K FROM T", {}); }, -37},
      {"formatted write", [&] { return db.ExecFormat("INSERT INTO T VALUES (%Q, 2)", "c"); }, 0},
      {"formatted write refused", [&] { return db.ExecFormat("INSERT INTO T VALUES (%Q, 2)", "c"); }, -5},
      {"blob write", [&] { return db.ExecFormatWithBlob("INSERT INTO T VALUES ('d', ?)", &blob); }, 0},
      {"blob write to a missing parameter",
       [&] { return db.ExecWithBlobs("INSERT INTO T VALUES ('e', ?)", outside); }, -2},
      {"formatted read failing part-way",
       [&] {
         return db.QueryFormat({SqlInt}, rows,
                               "SELECT abs(x) FROM (SELECT 1 AS x UNION ALL SELECT "
                               "-9223372036854775808)");
       },
       -188},
      {"byte sum", [&] { return db.SumColumnBytes("SELECT V FROM T", total); }, 0},
      {"byte sum without rows", [&] { return db.SumColumnBytes("SELECT V FROM T WHERE 0", total); }, -7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call().value, c.status) << c.name;
    EXPECT_EQ(SqlLeftOpen(db), "") << c.name;
  }
  if (SqliteTool::Available()) {
    EXPECT_EQ(SqliteTool::Run(path_, "SELECT group_concat(K) FROM T;"), "a,c,d");
  }
}

}  // namespace
