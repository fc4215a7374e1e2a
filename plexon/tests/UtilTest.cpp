#include "plexon_impl.h"

#include <bpf/libbpf.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <csignal>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/plexon_util_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    if (system(cmd.c_str()) != 0)
      ADD_FAILURE() << "cleanup of " << path_;
  }
  std::string File(const std::string &name, const std::string &content) const {
    std::string p = path_ + "/" + name;
    FILE *f = fopen(p.c_str(), "w");
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    return p;
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

TEST(StrtonumTest, BoundsAndErrors) {
  struct Case {
    const char *text;
    long long min, max, value;
    const char *err;
    int errnum;
  } cases[] = {
      {"42", 0, 100, 42, nullptr, 0},
      {"12x", 0, 100, 0, "invalid", EINVAL},
      {"", 0, 100, 0, "invalid", EINVAL},
      {"-5", 0, 100, 0, "too small", ERANGE},
      {"101", 0, 100, 0, "too large", ERANGE},
      {"99999999999999999999", 0, LLONG_MAX, 0, "too large", ERANGE},
      {"-99999999999999999999", LLONG_MIN, 0, 0, "too small", ERANGE},
      {"5", 10, 1, 0, "invalid", EINVAL},
      {"4294967295", 1, 4294967295ll, 4294967295ll, nullptr, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    const char *err = "unset";
    errno = 1234;
    long long v = strtonum(c.text, c.min, c.max, &err);
    EXPECT_EQ(v, c.value);
    if (c.err == nullptr) {
      EXPECT_EQ(err, nullptr);
      EXPECT_EQ(errno, 1234) << "restored on success";
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_STREQ(err, c.err);
      EXPECT_EQ(errno, c.errnum);
    }
  }
}

TEST(ParseU64Test, RejectsTrailingTextAndOverflow) {
  uint64_t v = 7;
  EXPECT_EQ(parse_u64(&v, "ffffffffffffffff", 16), 0);
  EXPECT_EQ(v, UINT64_MAX);
  EXPECT_EQ(parse_u64(&v, "10000000000000000", 16), -1);
  EXPECT_EQ(parse_u64(&v, "12 ", 10), -1);
  EXPECT_EQ(parse_u64(&v, "", 10), -1);
  EXPECT_EQ(parse_u64(&v, "-1", 10), -1);
  EXPECT_EQ(v, UINT64_MAX) << "failures store nothing";
}

TEST(BoundedCopyTest, StrlcpyAndStrlcatTruncateAndReportTheFullLength) {
  char buf[8];
  EXPECT_EQ(plexon_strlcpy(buf, "abcdefghij", sizeof(buf)), 10u);
  EXPECT_STREQ(buf, "abcdefg");
  EXPECT_EQ(plexon_strlcpy(buf, "ab", sizeof(buf)), 2u);
  EXPECT_EQ(plexon_strlcat(buf, "cdefgh", sizeof(buf)), 8u);
  EXPECT_STREQ(buf, "abcdefg");
  EXPECT_EQ(plexon_strlcat(buf, "xy", sizeof(buf)), 9u);
  EXPECT_STREQ(buf, "abcdefg");
  EXPECT_EQ(plexon_strlcpy(buf, "zz", 0), 2u);
  EXPECT_STREQ(buf, "abcdefg") << "size 0 writes nothing";
}

TEST(ReallocarrayTest, OverflowFailsWithEnomem) {
  errno = 0;
  EXPECT_EQ(plexon_reallocarray(nullptr, SIZE_MAX / 2, 4), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  void *p = plexon_reallocarray(nullptr, 4, 4);
  EXPECT_NE(p, nullptr);
  free(p);
}

TEST(ReadlinkAtTest, SmallBuffersAndTruncation) {
  TempDir d;
  std::string link = d.path() + "/l";
  ASSERT_EQ(symlink("abcd", link.c_str()), 0);
  char buf[16];
  errno = 0;
  EXPECT_EQ(readlink_at(AT_FDCWD, link.c_str(), buf, 1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(readlink_at(AT_FDCWD, link.c_str(), buf, sizeof(buf)), 4);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(readlink_at(AT_FDCWD, link.c_str(), buf, 4), 4) << "filled: the size signals it";
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(readlink_at(AT_FDCWD, (d.path() + "/none").c_str(), buf, sizeof(buf)), -1);
}

TEST(LoadFileTest, WholeFilesAndBoundedReads) {
  TempDir d;
  std::string big(10000, 'q');
  big[9999] = 'z';
  std::string path = d.File("big", big);
  size_t size = 0;
  char *buf = load_file_path_nostat(path.c_str(), &size);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(size, 10000u);
  EXPECT_EQ(buf[9999], 'z');
  EXPECT_EQ(buf[10000], '\0');
  free(buf);

  int fd = open(path.c_str(), O_RDONLY);
  buf = load_fd_bounded(fd, 4096, &size);
  close(fd);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(size, 4096u);
  free(buf);

  EXPECT_EQ(load_file_path_nostat(d.File("empty", "").c_str(), &size), nullptr);
  EXPECT_EQ(load_file_path_nostat((d.path() + "/missing").c_str(), &size), nullptr);
}

TEST(ReadFileAtTest, LastByteReadBecomesTheTerminator) {
  TempDir d;
  d.File("comm", "bash\n");
  d.File("empty", "");
  int dir = open(d.path().c_str(), O_RDONLY | O_DIRECTORY);
  char buf[16];
  EXPECT_EQ(read_file_at(dir, "comm", buf, sizeof(buf)), 4);
  EXPECT_STREQ(buf, "bash");
  EXPECT_EQ(read_file_at(dir, "comm", buf, 3), 2);
  EXPECT_STREQ(buf, "ba");
  EXPECT_EQ(read_file_at(dir, "empty", buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(read_file_at(dir, "missing", buf, sizeof(buf)), -1);
  close(dir);
}

TEST(WriteAllTest, WritesEverythingAndFailsOnAClosedPipe) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_EQ(write_all(p[1], "hello", 5), 0);
  EXPECT_EQ(write_all(p[1], "", 0), 0);
  char buf[8] = {};
  EXPECT_EQ(read_retry(p[0], buf, sizeof(buf)), 5);
  EXPECT_STREQ(buf, "hello");
  close(p[0]);
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(write_all(p[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(p[1]);
}

TEST(FindPrefixedLineTest, FindsFromTheStartAndRestoresThePosition) {
  TempDir d;
  std::string path = d.File("f", "alpha=1\nbeta=2\nbeta=3\n");
  FILE *f = fopen(path.c_str(), "r");
  char line[32];
  ASSERT_NE(fgets(line, sizeof(line), f), nullptr);
  long pos = ftell(f);
  char *found = find_prefixed_line(f, "beta=");
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found, "beta=2");
  free(found);
  EXPECT_EQ(ftell(f), pos);
  found = find_prefixed_line(f, "alpha");
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found, "alpha=1");
  free(found);
  EXPECT_EQ(find_prefixed_line(f, "gamma"), nullptr);
  fclose(f);
  found = find_prefixed_line_in_file(path.c_str(), "beta");
  ASSERT_NE(found, nullptr);
  free(found);
}

TEST(SmallHelpersTest, DigitsBasenamesAndClocks) {
  EXPECT_EQ(all_digits("0123"), 1);
  EXPECT_EQ(all_digits(""), 1);
  EXPECT_EQ(all_digits("12a"), 0);
  EXPECT_STREQ(path_basename("/usr/bin/bash"), "bash");
  EXPECT_EQ(path_basename("bash"), nullptr);
  EXPECT_EQ(path_basename("/usr/bin/"), nullptr);
  EXPECT_GT(clock_offset(CLOCK_REALTIME, CLOCK_BOOTTIME), 0);
  EXPECT_EQ(clock_offset(CLOCK_BOOTTIME, CLOCK_REALTIME), 0) << "not positive gives 0";
}

TEST(HexDumpTest, SixteenBytesALineWithPrintableText) {
  char *out = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&out, &len);
  const unsigned char bytes[] = "ABCDEFGHIJKLMNOP\x01\xff";
  hex_dump(bytes, 18, f);
  fclose(f);
  std::string s(out, len);
  free(out);
  EXPECT_EQ(s,
            "0000: 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP\n"
            "0016: 01 ff " + std::string(14 * 3, ' ') + " ..\n");
}

TEST(WarnTest, LevelsFilterAndErrnoIsKept) {
  plexon_set_verbosity(1);
  testing::internal::CaptureStderr();
  errno = ENOENT;
  plexon_warn(2, 0, "fn", 7, "debug %d", 1);
  plexon_warn(1, 1, "fn", 8, "warn %s", "x");
  int after = errno;
  std::string err = testing::internal::GetCapturedStderr();
  plexon_set_verbosity(0);
  EXPECT_EQ(after, ENOENT);
  EXPECT_EQ(err.find("debug"), std::string::npos);
  EXPECT_NE(err.find(": fn:8: warn x: No such file or directory\n"), std::string::npos) << err;

  testing::internal::CaptureStderr();
  plexon_warn(1, 0, "fn", 9, "silent");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(WarnTest, LibbpfMessagesFollowTheVerbosity) {
  plexon_libbpf_print_install();
  const char garbage[] = "not an ELF object";
  for (int level : {0, 1}) {
    SCOPED_TRACE(level);
    plexon_set_verbosity(level);
    testing::internal::CaptureStderr();
    bpf_object *obj = bpf_object__open_mem(garbage, sizeof(garbage), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(libbpf_get_error(obj) != 0 || obj == nullptr, true);
    if (level == 0) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(std::string(program_invocation_short_name) + ": libbpf: "),
                std::string::npos)
          << err;
    }
  }
  plexon_set_verbosity(0);
  libbpf_set_print(nullptr);
}

TEST(CloseFromTest, ClosesAllButTheKeptDescriptor) {
  int a = open("/dev/null", O_RDONLY);
  int b = open("/dev/null", O_RDONLY);
  int c = open("/dev/null", O_RDONLY);
  ASSERT_LT(a, b);
  ASSERT_LT(b, c);
  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    close_from(b, c);
    bool ok = fcntl(a, F_GETFD) != -1 && fcntl(b, F_GETFD) == -1 && fcntl(c, F_GETFD) != -1;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(a);
  close(b);
  close(c);
}

TEST(Ipv6Test, ProbeMatchesASocketCall) {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  EXPECT_EQ(ipv6_available(), fd != -1 ? 1 : 0);
  if (fd != -1)
    close(fd);
}

}  // namespace
