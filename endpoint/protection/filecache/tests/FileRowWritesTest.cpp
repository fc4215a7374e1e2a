#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "AbcDigests.h"
#include "FileCacheFixture.h"
#include "FileObjectCache.h"
#include "FileRowWrites.h"

namespace {

class FileRowWritesTest : public FileCacheFixture {
 protected:
  void SetUp() override {
    FileCacheFixture::SetUp();
    ASSERT_EQ(FileCache::Start(), StatusCode::Success);
  }

  // "MODIFIED_TS|MD5_HASH" of each row of path, straight from the connection.
  std::vector<std::string> Rows(const std::string& path) {
    SqlRows rows;
    EXPECT_EQ(
        Current()->QueryBound({SqlText, SqlText}, rows,
                              "SELECT MODIFIED_TS, MD5_HASH FROM FILE WHERE PATH = ?", {path}),
        StatusCode::Success);
    std::vector<std::string> out;
    for (const SqlRow& row : rows) {
      std::string modified, md5;
      EXPECT_EQ(row[0]->ToString(modified), StatusCode::Success);
      EXPECT_EQ(row[1]->ToString(md5), StatusCode::Success);
      out.push_back(modified + "|" + md5);
    }
    return out;
  }

  static StatusCode WriteMd5(const std::string& path, const std::string& modified,
                             const std::string& changed, const std::string& md5,
                             FileCache::RowWrite kind = FileCache::RowWrite::Digests) {
    return FileCache::UpdateFileRow(kind, path, modified, changed, [path, md5](Database& db) {
      return db.ExecBound("UPDATE FILE SET MD5_HASH = ? WHERE PATH = ?", {md5, path});
    });
  }
};

TEST_F(FileRowWritesTest, ADeferredStoreWaitsForItsRunAndOutlivesItsFileObject) {
  const std::string file = files_.Put("abc", "abc");
  WaitUntilChangeSettled(file);
  {
    FileCache::DeferFileRowWrites defer;
    CachedFileObject object(file);
    FileInfo info;
    ASSERT_EQ(object.GetInfoWithHashes(FileHashOptions::Md5, info), StatusCode::Success);
    EXPECT_EQ(object.HashRuns(), 1u);
  }
  EXPECT_EQ(FileCache::PendingRowWriteCount(), 1u);
  EXPECT_TRUE(Rows(file).empty());
  FileCache::RunPendingRowWrites();
  EXPECT_EQ(FileCache::PendingRowWriteCount(), 0u);
  const std::vector<std::string> rows = Rows(file);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].find(std::string("|") + kAbcMd5), std::string::npos) << rows[0];
  EXPECT_EQ(Current()->fileRowCount.load(), 1u);
}

// A read runs the waiting writes when they could change its answer, and only then.
TEST_F(FileRowWritesTest, AReadRunsTheWaitingWritesThatCouldChangeItsAnswer) {
  using FileCache::RowWrite;
  struct Case {
    const char* name;
    RowWrite waiting;
    const char* waitingPath;
    const char* waitingChanged;
    RowWrite reading;
    const char* readChanged;
    bool runs;
  };
  const Case cases[] = {
      {"a digest load after a store", RowWrite::Digests, "/a", "c1", RowWrite::Digests, "c1", true},
      {"a verdict read of the stored version", RowWrite::Digests, "/a", "c1", RowWrite::Verdict,
       "c1", false},
      {"a verdict read of another version", RowWrite::Digests, "/a", "c1", RowWrite::Verdict, "c2",
       true},
      {"a verdict read after a store without change time", RowWrite::Digests, "/a", "",
       RowWrite::Verdict, "c1", true},
      {"a verdict read after a verdict", RowWrite::Verdict, "/a", "c1", RowWrite::Verdict, "c1",
       true},
      {"a digest load after a verdict", RowWrite::Verdict, "/a", "c1", RowWrite::Digests, "c1",
       true},
      {"a read of another path", RowWrite::Verdict, "/b", "c1", RowWrite::Verdict, "c1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      FileCache::DeferFileRowWrites defer;
      ASSERT_EQ(WriteMd5(c.waitingPath, "m1", c.waitingChanged, "x", c.waiting),
                StatusCode::Success);
    }
    FileCache::SettlePendingRowWrites("/a", c.reading, "m1", c.readChanged);
    EXPECT_EQ(FileCache::PendingRowWriteCount(), c.runs ? 0u : 1u);
    EXPECT_EQ(Rows(c.waitingPath).size(), c.runs ? 1u : 0u);
    FileCache::RunPendingRowWrites();
    ASSERT_EQ(Current()->Exec("DELETE FROM FILE"), StatusCode::Success);
  }
}

// Writes land in the order they were made, whichever thread makes them.
TEST_F(FileRowWritesTest, AWriteMadeAtOnceComesAfterTheWaitingOnes) {
  {
    FileCache::DeferFileRowWrites defer;
    ASSERT_EQ(WriteMd5("/u", "m1", "c1", "first"), StatusCode::Success);
    ASSERT_EQ(WriteMd5("/u", "m2", "c1", "second"), StatusCode::Success);
  }
  std::thread([] { ASSERT_EQ(WriteMd5("/u", "m2", "c1", "third"), StatusCode::Success); }).join();
  EXPECT_EQ(FileCache::PendingRowWriteCount(), 0u);
  EXPECT_EQ(Rows("/u"), std::vector<std::string>{"m2|third"});
  // The replaced version's row is no new row.
  EXPECT_EQ(Current()->fileRowCount.load(), 1u);
}

TEST_F(FileRowWritesTest, AStopMakesTheWaitingWritesBeforeItCloses) {
  {
    FileCache::DeferFileRowWrites defer;
    ASSERT_EQ(WriteMd5("/s", "m1", "c1", "kept"), StatusCode::Success);
  }
  ASSERT_EQ(FileCache::Stop(), StatusCode::Success);
  EXPECT_EQ(FileCache::PendingRowWriteCount(), 0u);
  ASSERT_EQ(FileCache::Start(), StatusCode::Success);
  EXPECT_EQ(Rows("/s"), std::vector<std::string>{"m1|kept"});
}

}  // namespace
