#include "LastId.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/ScratchDir.h"
#include "support/StoreFiles.h"

namespace {

TEST(LastIdTest, WrittenOwnerOnlyThroughARenameAndReadBack) {
  ScratchDir state;
  const std::string path = state / LastId::kFileName;
  // Another user's plant at the temporary name is not written through.
  const std::string victim = state.Put("victim", "untouched");
  ASSERT_EQ(symlink(victim.c_str(), (path + ".new").c_str()), 0);
  state.Put(LastId::kFileName, "{\"last-document-id\":\"old\"}", 0666);
  ASSERT_EQ(LastId::Write(state.Path(), IdOf(7)), StatusCode::Success);
  EXPECT_EQ(ReadWhole(path), "{\"last-document-id\":\"" + IdOf(7) + "\"}");
  EXPECT_EQ(ReadWhole(victim), "untouched");
  struct stat info;
  ASSERT_EQ(lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_NE(access((path + ".new").c_str(), F_OK), 0);
  std::string id;
  ASSERT_EQ(LastId::Read(state.Path(), id), StatusCode::Success);
  EXPECT_EQ(id, IdOf(7));

  state.Put(LastId::kFileName, std::string(LastId::kMaxFileSize + 1, ' '));
  EXPECT_EQ(LastId::Read(state.Path(), id), StatusCode::TooBig);
  EXPECT_NE(LastId::Write(state / "missing", IdOf(8)), StatusCode::Success);
}

TEST(LastIdTest, CheckRecordMarksTheFirstRecordAtOrAboveTheMark) {
  struct Case {
    const char* name;
    std::string recordId;
    uint32_t length;
    bool found;
  };
  const std::string shortId = IdOf(1).substr(0, 23) + std::string(1, '\0');
  const Case cases[] = {
      {"below", IdOf(4), 10, false},
      {"equal", IdOf(5), 10, true},
      {"above", IdOf(6), 10, true},
      {"23 characters", shortId, 10, true},
      {"empty record", IdOf(6), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LastId::Search search{IdOf(5)};
    int32_t stop = 0;
    EXPECT_EQ(LastId::CheckRecord(reinterpret_cast<const uint8_t*>("x"), c.length,
                                  reinterpret_cast<const uint8_t*>(c.recordId.data()), &stop,
                                  &search),
              StatusCode::Success);
    EXPECT_EQ(search.found, c.found);
    EXPECT_EQ(stop, c.found ? 1 : 0);
  }
  int32_t stop = 0;
  EXPECT_EQ(LastId::CheckRecord(nullptr, 3, nullptr, &stop, nullptr),
            StatusCode::UnexpectedFailure);
}

}  // namespace
