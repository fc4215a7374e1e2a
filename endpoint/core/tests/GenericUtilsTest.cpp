#include "GenericUtils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(GenericUtilsTest, FileAndParentNames) {
  struct Case {
    std::string path;
    std::string name;
    std::string parent;
  } cases[] = {
      {"/var/log/x.log", "x.log", "/var/log"},
      {"/var/log/", "", "/var/log/"},
      {"/", "", ""},
      {"/x", "x", ""},
      {"x", "x", ""},
      {"a/b", "b", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    fs::path name = "old", parent = "old";
    ASSERT_EQ(GenericUtils::GetFileName(c.path, name), 0);
    EXPECT_EQ(name.string(), c.name);
    ASSERT_EQ(GenericUtils::GetParentPath(c.path, parent), 0);
    EXPECT_EQ(parent.string(), c.parent);
  }
  fs::path out = "old";
  EXPECT_EQ(GenericUtils::GetFileName("", out), StatusCode::InvalidParameter);
  EXPECT_EQ(GenericUtils::GetParentPath("", out), StatusCode::InvalidParameter);
  EXPECT_EQ(out, "old");
}

TEST(GenericUtilsTest, JoiningAndSafeJoining) {
  struct Case {
    std::string first;
    std::string second;
    int32_t joinStatus;
    std::string joined;
    int32_t safeStatus;
  } cases[] = {
      {"/opt", "a/b", 0, "/opt/a/b", 0},
      {"/opt/", "a", 0, "/opt/a", 0},
      {"/opt", "/etc/passwd", 0, "/etc/passwd", StatusCode::InvalidParameter},
      {"/opt", "../etc/passwd", 0, "/opt/../etc/passwd", StatusCode::InvalidParameter},
      {"/opt", "a/../../b", 0, "/opt/a/../../b", StatusCode::InvalidParameter},
      {"/opt", "a/..b", 0, "/opt/a/..b", 0},
      {"/opt", "", StatusCode::InvalidParameter, "", StatusCode::InvalidParameter},
      {"", "a", StatusCode::InvalidParameter, "", StatusCode::InvalidParameter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " + " + c.second);
    fs::path joined = "untouched";
    EXPECT_EQ(GenericUtils::JoinPath(c.first, c.second, joined), c.joinStatus);
    EXPECT_EQ(joined.string(), c.joinStatus == 0 ? c.joined : "untouched");
    fs::path safe = "untouched";
    EXPECT_EQ(GenericUtils::SafeJoin(c.first, c.second, safe), c.safeStatus);
    EXPECT_EQ(safe.string(), c.safeStatus == 0 ? c.joined : "untouched");
  }
}

TEST(GenericUtilsTest, DirectoryTestAndExecutable) {
  char pattern[] = "/tmp/generic-utils-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  fs::create_directory_symlink(dir, dir / "link");
  std::FILE* file = std::fopen((dir / "file").c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  EXPECT_TRUE(GenericUtils::IsDirectory(dir));
  EXPECT_TRUE(GenericUtils::IsDirectory(dir / "link"));
  EXPECT_FALSE(GenericUtils::IsDirectory(dir / "file"));
  EXPECT_FALSE(GenericUtils::IsDirectory(dir / "missing"));
  EXPECT_FALSE(GenericUtils::IsDirectory(""));
  fs::remove_all(dir);

  fs::path exe;
  ASSERT_EQ(GenericUtils::GetExecutablePath(exe), 0);
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_EQ(exe.filename(), "endpoint_core_tests");
}

TEST(GenericUtilsTest, LowerCopyTouchesOnlyAsciiLetters) {
  std::string lowered = "old";
  ASSERT_EQ(GenericUtils::ToLowerCopy("\xc3\x84" "BC-Xyz 09", lowered), 0);
  EXPECT_EQ(lowered, "\xc3\x84" "bc-xyz 09");
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  ASSERT_EQ(GenericUtils::ToLowerCopy(all, lowered), 0);
  for (int c = 0; c < 256; ++c) {
    const int expected = c >= 'A' && c <= 'Z' ? c + 32 : c;
    EXPECT_EQ(static_cast<unsigned char>(lowered[c]), expected) << c;
  }
}

TEST(GenericUtilsTest, TemporaryNameIsFreshAndPrivate) {
  char pattern[] = "/tmp/tmpdir-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const char* saved = getenv("TMPDIR");
  const std::string previous = saved ? saved : "";
  setenv("TMPDIR", pattern, 1);
  fs::path first, second;
  ASSERT_EQ(GenericUtils::MakeTemporaryName(first, ""), 0);
  ASSERT_EQ(GenericUtils::MakeTemporaryName(second, "job"), 0);
  if (saved) {
    setenv("TMPDIR", previous.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  EXPECT_NE(first, second);
  for (const auto& name : {first, second}) {
    SCOPED_TRACE(name.string());
    EXPECT_FALSE(fs::exists(name));
    EXPECT_EQ(name.parent_path().parent_path(), fs::path(pattern));
    struct stat st {};
    ASSERT_EQ(stat(name.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
  }
  const std::string last = first.filename().string();
  EXPECT_EQ(last.size(), 8u);
  EXPECT_EQ(last.rfind("fn", 0), 0u);
  EXPECT_EQ(second.filename().string().rfind("job", 0), 0u);
  fs::remove_all(pattern);
}

}  // namespace
