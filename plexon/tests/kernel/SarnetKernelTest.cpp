// The sarnet back end on the running kernel: the LSM object this kernel refuses, and the same
// evaluation behind BTF tracepoints with rules in its maps. Each test runs in a child with its
// own mount namespace, so its programs go when it ends; records go to standard output, which
// each drain sends to a memory file for the test to read.
#include "be_sarnet.h"

#include "sarnet_test.skel.h"

#include "PlexonTestQueue.h"
#include "kernel/PrivateNamespace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using plexon_test::OpenFds;

int OpenTestObject(plexon_queue *q) {
  size_t size = 0;
  const void *bytes = sarnet_test__elf_bytes(&size);
  return sarnet_queue_open_object(q, bytes, size, "sarnet_test");
}

// Runs PROGRAM in a child, as UID when it is not 0; returns the child's pid after it ended, with
// its exit status in *STATUS.
pid_t RunAs(const char *program, uid_t uid, int *status) {
  pid_t pid = fork();
  if (pid == 0) {
    if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
      _exit(126);
    execl(program, program, static_cast<char *>(nullptr));
    _exit(127);
  }
  waitpid(pid, status, 0);
  return pid;
}

class SarnetKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root";
    plexon_ruleset_init(&rs_);
    char *real = realpath("/bin/true", nullptr);
    true_path_ = real != nullptr ? real : "/bin/true";
    free(real);
  }
  void TearDown() override {
    if (open_)
      plexon_queue_close(&q_);
    plexon_ruleset_free(&rs_);
  }
  int Open(bool with_rules) {
    plexon_queue_attr attr;
    plexon_queue_default_attr(&attr);
    attr.flags = PLEXON_QF_SARNET;
    attr.ruleset = with_rules ? &rs_ : nullptr;
    int rc = queue_open_with(&q_, &attr, OpenTestObject);
    open_ = rc == 0;
    return rc;
  }
  // Every record drained so far, as the lines the back end printed.
  std::vector<std::string> Drain() {
    int fd = memfd_create("sarnet-out", MFD_CLOEXEC);
    EXPECT_NE(fd, -1);
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    for (int i = 0; i < 5; i++) {
      plexon_queue_populate(&q_);
      usleep(10000);
    }
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    char buf[65536];
    ssize_t n;
    for (off_t at = 0; (n = pread(fd, buf, sizeof(buf), at)) > 0; at += n)
      text.append(buf, static_cast<size_t>(n));
    close(fd);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
      lines.push_back(l);
    return lines;
  }
  static bool Has(const std::vector<std::string> &lines, const char *kind, pid_t pid,
                  const std::string &also = "") {
    std::string k = std::string("sarnet event ") + kind + " ";
    std::string p = " pid=" + std::to_string(pid) + " ";
    for (const std::string &l : lines)
      if (l.compare(0, k.size(), k) == 0 && l.find(p) != std::string::npos &&
          (also.empty() || l.find(also) != std::string::npos))
        return true;
    return false;
  }
  plexon_rule *AddRule(uint32_t action) { return plexon_ruleset_add_rule(&rs_, action, 0); }

  plexon_queue q_{};
  plexon_ruleset rs_{};
  bool open_ = false;
  std::string true_path_;
};

TEST_F(SarnetKernel, TheLsmObjectFailsAtLoadAndLeavesNothing) {
  plexon_test::InPrivateNamespace([&] {
    int fds = OpenFds();
    int err = plexon_test::OpenError(PLEXON_QF_SARNET);
    if (err == 0)
      GTEST_SKIP() << "this kernel loads LSM programs";
    EXPECT_EQ(err, EPERM);
    EXPECT_EQ(OpenFds(), fds);
  });
}

TEST_F(SarnetKernel, WithoutRulesEveryExecForkAndExitIsWritten) {
  plexon_test::InPrivateNamespace([&] {
    ASSERT_EQ(Open(false), 0) << strerror(errno);
    EXPECT_EQ(q_.stats.backend, static_cast<uint32_t>(PLEXON_QF_SARNET));
    int status = 0;
    pid_t child = RunAs("/bin/true", 0, &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto lines = Drain();
    EXPECT_TRUE(Has(lines, "SARNET_FORK", child));
    EXPECT_TRUE(Has(lines, "SARNET_EXEC", child, "exe=" + true_path_ + " "));
    EXPECT_TRUE(Has(lines, "SARNET_EXEC", child, "comm=true "));
    EXPECT_TRUE(Has(lines, "SARNET_EXIT", child));
  });
}

// Once open, the object is closed: of the maps only the ring and the rule counters stay open.
TEST_F(SarnetKernel, OnceOpenOnlyTheLinksAndTheMapsInUseStayOpen) {
  plexon_test::InPrivateNamespace([&] {
    const int fds = OpenFds();
    const auto anon = plexon_test::AnonFds();
    ASSERT_EQ(anon.count("bpf-map"), 0u);
    ASSERT_EQ(Open(false), 0) << strerror(errno);
    auto open = plexon_test::AnonFds();
    EXPECT_EQ(open["bpf-map"], 2);
    EXPECT_EQ(open["bpf-prog"], 0);
    plexon_queue_close(&q_);
    open_ = false;
    EXPECT_EQ(OpenFds(), fds);
    EXPECT_EQ(plexon_test::AnonFds(), anon);
  });
}

TEST_F(SarnetKernel, ADropRuleOnAUidSuppressesThatUsersRecordsNotTheExec) {
  plexon_test::InPrivateNamespace([&] {
    uint32_t nobody = 65534;
    ASSERT_EQ(plexon_rule_add_field(AddRule(PLEXON_RA_DROP), PLEXON_RF_UID, &nobody), 0);
    ASSERT_EQ(Open(true), 0) << strerror(errno);
    int status = 0;
    pid_t as_nobody = RunAs("/bin/true", nobody, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the exec itself must proceed";
    pid_t as_root = RunAs("/bin/true", 0, &status);
    auto lines = Drain();
    EXPECT_FALSE(Has(lines, "SARNET_EXEC", as_nobody));
    EXPECT_FALSE(Has(lines, "SARNET_EXIT", as_nobody));
    EXPECT_TRUE(Has(lines, "SARNET_EXEC", as_root));

    ASSERT_EQ(sarnet_queue_update_stats(&q_), 0);
    const plexon_rule &r = rs_.rules[0];
    EXPECT_GE(r.hits, 2u);  // the exec and the exit of the child run as nobody
    EXPECT_GT(r.evals, r.hits);
  });
}

TEST_F(SarnetKernel, ExePatternsMatchThroughThePathKeys) {
  plexon_test::InPrivateNamespace([&] {
    struct Case {
      std::string pattern;
      bool drops;
    } cases[] = {
        {true_path_, true},
        {true_path_.substr(0, true_path_.size() - 2) + "*", true},
        {"*" + true_path_.substr(true_path_.size() - 6), true},
        {"/usr/*/true", true_path_ == "/usr/bin/true"},
        {true_path_ + "x", false},
        {"/nowhere/*", false},
        {"*/false", false},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.pattern);
      plexon_ruleset_free(&rs_);
      ASSERT_EQ(plexon_rule_add_field(AddRule(PLEXON_RA_DROP), PLEXON_RF_EXE, c.pattern.c_str()), 0);
      ASSERT_EQ(Open(true), 0) << strerror(errno);
      int status = 0;
      pid_t child = RunAs("/bin/true", 0, &status);
      auto lines = Drain();
      EXPECT_EQ(Has(lines, "SARNET_EXEC", child), !c.drops);
      EXPECT_TRUE(Has(lines, "SARNET_FORK", child));  // forks know no executable: never dropped
      plexon_queue_close(&q_);
      open_ = false;
    }
  });
}

TEST_F(SarnetKernel, AThousandTwentyFourRulesLoadOneMoreDoesNot) {
  plexon_test::InPrivateNamespace([&] {
    for (uint32_t i = 0; i < 1024; i++) {
      uint32_t pid = 4000000 + i;
      ASSERT_EQ(plexon_rule_add_field(AddRule(PLEXON_RA_DROP), PLEXON_RF_PID, &pid), 0);
    }
    ASSERT_EQ(Open(true), 0) << strerror(errno);
    int status = 0;
    pid_t child = RunAs("/bin/true", 0, &status);
    EXPECT_TRUE(Has(Drain(), "SARNET_EXEC", child));
    ASSERT_EQ(sarnet_queue_update_stats(&q_), 0);
    EXPECT_GT(rs_.rules[1023].evals, 0u);
    EXPECT_EQ(rs_.rules[1023].hits, 0u);
    plexon_queue_close(&q_);
    open_ = false;

    uint32_t pid = 1;
    ASSERT_EQ(plexon_rule_add_field(AddRule(PLEXON_RA_DROP), PLEXON_RF_PID, &pid), 0);
    int fds = OpenFds();
    EXPECT_EQ(Open(true), -1);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(OpenFds(), fds);
  });
}

}  // namespace
