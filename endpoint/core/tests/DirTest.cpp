#include "Dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/ScratchDir.h"

namespace {

std::vector<std::string> Sorted(std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  return list;
}

TEST(DirTest, ListKeepsWhatItIsAskedFor) {
  ScratchDir dir;
  const std::string file = dir.Put("file", "x");
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
  dir.Put("sub/below", "y");
  ASSERT_EQ(symlink(file.c_str(), (dir / "link").c_str()), 0);

  std::vector<std::string> list = {"kept"};
  ASSERT_EQ(Dir::List(dir.Path(), list, true), StatusCode::Success);
  EXPECT_EQ(list, (std::vector<std::string>{"kept", file}));

  list.clear();
  ASSERT_EQ(Dir::List(dir.Path(), list, false), StatusCode::Success);
  EXPECT_EQ(Sorted(list), Sorted({file, dir / "sub", dir / "link"}));

  list = {"kept"};
  EXPECT_EQ(Dir::List(dir / "missing", list, false), StatusCode::NotFound);
  EXPECT_EQ(list, (std::vector<std::string>{"kept"}));
}

TEST(DirTest, TotalSizeCountsTheRegularFilesOfOneLevel) {
  ScratchDir dir;
  const std::string ten = dir.Put("ten", std::string(10, 'a'));
  dir.Put("twenty", std::string(20, 'b'));
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
  dir.Put("sub/five", std::string(5, 'c'));
  ASSERT_EQ(symlink(ten.c_str(), (dir / "link").c_str()), 0);

  uint64_t total = 99;
  Dir::GetTotalSize(dir.Path(), total);
  EXPECT_EQ(total, 30u);

  total = 99;
  Dir::GetTotalSize(dir / "missing", total);
  EXPECT_EQ(total, 0u);

  total = 99;
  Dir::GetTotalSize(ten, total);
  EXPECT_EQ(total, 0u);
}

}  // namespace
