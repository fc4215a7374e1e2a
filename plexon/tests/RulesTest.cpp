#include "PlexonTestQueue.h"

#include <unistd.h>

#include <climits>
#include <string>

namespace plexon_test {
namespace {

struct RuleSet {
  plexon_ruleset rs;
  RuleSet() { plexon_ruleset_init(&rs); }
  ~RuleSet() { plexon_ruleset_free(&rs); }
  plexon_rule *Add(uint32_t action, uint64_t tag = 0) {
    plexon_rule *r = plexon_ruleset_add_rule(&rs, action, tag);
    EXPECT_NE(r, nullptr);
    return r;
  }
};

int AddNum(plexon_rule *r, uint64_t code, uint32_t v) {
  return plexon_rule_add_field(r, code, &v);
}

int AddTag(plexon_rule *r, uint64_t code, uint64_t v) {
  return plexon_rule_add_field(r, code, &v);
}

TEST(RuleSetTest, AddRuleRefusesActionsOutsideTheKnownOnes) {
  struct Case {
    uint32_t action;
    uint64_t tag;
    bool ok;
    uint64_t kept_tag;
  } cases[] = {
      {PLEXON_RA_INVALID, 0, false, 0}, {4, 0, false, 0},     {UINT32_MAX, 0, false, 0},
      {PLEXON_RA_DROP, 5, true, 0},     {PLEXON_RA_PASS, 5, true, 0},
      {PLEXON_RA_POISON, 5, true, 5},
  };
  RuleSet set;
  uint32_t expected_number = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.action);
    errno = 0;
    plexon_rule *r = plexon_ruleset_add_rule(&set.rs, c.action, c.tag);
    if (!c.ok) {
      EXPECT_EQ(r, nullptr);
      EXPECT_EQ(errno, EINVAL);
      EXPECT_EQ(set.rs.n_rules, expected_number);
      continue;
    }
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->action, c.action);
    EXPECT_EQ(r->poison_tag, c.kept_tag);
    EXPECT_EQ(r->number, expected_number);
    EXPECT_EQ(r->n_fields, 0u);
    expected_number++;
  }
  EXPECT_EQ(set.rs.n_rules, 3u);
}

TEST(RuleSetTest, AddFieldRefusesUnknownCodesAndInvalidValues) {
  std::string long_pattern(PLEXON_RULE_PATTERN_MAX + 1, 'a');
  std::string longest_pattern(PLEXON_RULE_PATTERN_MAX, 'a');
  char empty_name[16] = {};
  char name[16] = "bash";
  uint32_t zero = 0, one = 1, two = 2;
  uint64_t tag0 = 0, tag7 = 7;
  struct Case {
    const char *what;
    uint64_t code;
    const void *value;
    bool ok;
  } cases[] = {
      {"code 0", 0, &one, false},
      {"two codes at once", PLEXON_RF_PID | PLEXON_RF_UID, &one, false},
      {"code past the last", PLEXON_RF_CONTAINER_IMAGE << 1, &one, false},
      {"pid 0", PLEXON_RF_PID, &zero, false},
      {"ppid 0", PLEXON_RF_PPID, &zero, false},
      {"uid 0", PLEXON_RF_UID, &zero, true},
      {"pid without a value", PLEXON_RF_PID, nullptr, false},
      {"scope 2", PLEXON_RF_EVENT_SCOPE, &two, false},
      {"scope 1", PLEXON_RF_EVENT_SCOPE, &one, true},
      {"poison tag 0", PLEXON_RF_POISON, &tag0, false},
      {"poison tag 7", PLEXON_RF_POISON, &tag7, true},
      {"empty comm", PLEXON_RF_COMM, empty_name, false},
      {"comm", PLEXON_RF_COMM, name, true},
      {"empty pattern", PLEXON_RF_EXE, "", false},
      {"pattern of 4096", PLEXON_RF_EXE, long_pattern.c_str(), false},
      {"pattern of 4095", PLEXON_RF_EXE, longest_pattern.c_str(), true},
      {"two stars", PLEXON_RF_FILEPATH, "/a*b*", false},
      {"one star", PLEXON_RF_FILEPATH, "/a*b", true},
      {"star alone", PLEXON_RF_POD_NAME, "*", true},
      {"exec change takes no value", PLEXON_RF_FILE_EXEC_CHANGE, nullptr, true},
  };
  RuleSet set;
  plexon_rule *r = set.Add(PLEXON_RA_DROP);
  uint64_t fields = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    int rc = plexon_rule_add_field(r, c.code, c.value);
    if (c.ok) {
      EXPECT_EQ(rc, 0);
      fields++;
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(r->n_fields, fields);
  }
}

TEST(RuleSetTest, PatternsMatchPrefixAndSuffixAroundOneStar) {
  struct Case {
    const char *pattern;
    const char *text;
    bool match;
  } cases[] = {
      {"/usr/*", "/usr/bin/a", true}, {"/usr/*", "/usr/", true},  {"/usr/*", "/usr", false},
      {"*sh", "bash", true},          {"*sh", "sh", true},        {"*sh", "shell", false},
      {"a*a", "a", false},            {"a*a", "aa", true},        {"a*a", "aba", true},
      {"abc", "abc", true},           {"abc", "abcd", false},     {"abc", "ab", false},
      {"*", "", true},                {"*", "anything", true},    {"ab*", "ab", true},
      {"x*yz", "xyz", true},          {"x*yz", "xz", false},      {"x*yz", "xyzz", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    RuleSet set;
    plexon_rule *r = set.Add(PLEXON_RA_DROP);
    ASSERT_EQ(plexon_rule_add_field(r, PLEXON_RF_EXE, c.pattern), 0);
    EXPECT_EQ(plexon_rule_pattern_match(&r->fields[0].u.pattern, c.text) != 0, c.match);
  }
}

// One event with a process (and optionally a file, a container and a pod) built by hand.
struct Fixture {
  plexon_process proc{};
  plexon_file file{};
  plexon_container container{};
  plexon_pod pod{};
  plexon_event ev{};
  char exe[32] = "/usr/bin/ssh";
  char path[32] = "/tmp/x";
  char cgroup[64] = "/system.slice/docker-abc.scope";
  char image[32] = "registry/app:1.2";
  char pod_name[32] = "web-1";

  Fixture() {
    proc.pid = 1234;
    proc.ppid = 1;
    proc.uid = 1000;
    proc.gid = 100;
    proc.sid = 77;
    proc.flags = PLEXON_PROCESS_PROC;
    proc.exe = exe;
    strcpy(proc.comm, "ssh");
    file.path = path;
    file.mode = 0755;
    container.image = image;
    pod.name = pod_name;
    ev.process = &proc;
  }
};

TEST(RuleSetTest, EachFieldMatchesOnlyWhatItNames) {
  uint32_t v1 = 1, v77 = 77, v1000 = 1000, v1234 = 1234;
  uint64_t tag = 9;
  char comm[16] = "ssh";
  struct Case {
    const char *what;
    uint64_t code;
    const void *value;
    void (*setup)(Fixture &);
    bool match;
  } cases[] = {
      {"pid", PLEXON_RF_PID, &v1234, nullptr, true},
      {"pid without a process", PLEXON_RF_PID, &v1234, [](Fixture &f) { f.ev.process = nullptr; },
       false},
      {"ppid", PLEXON_RF_PPID, &v1, nullptr, true},
      {"ppid without PROC", PLEXON_RF_PPID, &v1, [](Fixture &f) { f.proc.flags = 0; }, false},
      {"uid", PLEXON_RF_UID, &v1000, nullptr, true},
      {"uid without PROC", PLEXON_RF_UID, &v1000, [](Fixture &f) { f.proc.flags = 0; }, false},
      {"gid", PLEXON_RF_GID, &v1000, nullptr, false},
      {"sid", PLEXON_RF_SID, &v77, nullptr, true},
      {"comm", PLEXON_RF_COMM, comm, nullptr, true},
      {"comm differs", PLEXON_RF_COMM, comm, [](Fixture &f) { strcpy(f.proc.comm, "sshd"); },
       false},
      {"exe", PLEXON_RF_EXE, "/usr/bin/ssh*", nullptr, true},
      {"exe absent", PLEXON_RF_EXE, "*", [](Fixture &f) { f.proc.exe = nullptr; }, false},
      {"file path without a file", PLEXON_RF_FILEPATH, "/tmp/*", nullptr, false},
      {"file path", PLEXON_RF_FILEPATH, "/tmp/*", [](Fixture &f) { f.ev.file = &f.file; }, true},
      {"file without a path", PLEXON_RF_FILEPATH, "*",
       [](Fixture &f) {
         f.file.path = nullptr;
         f.ev.file = &f.file;
       },
       false},
      {"poison", PLEXON_RF_POISON, &tag, [](Fixture &f) { f.proc.poison_tag = 9; }, true},
      {"poison other tag", PLEXON_RF_POISON, &tag, [](Fixture &f) { f.proc.poison_tag = 8; },
       false},
      {"exec change on create", PLEXON_RF_FILE_EXEC_CHANGE, nullptr,
       [](Fixture &f) {
         f.file.op_mask = PLEXON_FILE_CREATE;
         f.ev.file = &f.file;
       },
       true},
      {"exec change on chmod", PLEXON_RF_FILE_EXEC_CHANGE, nullptr,
       [](Fixture &f) {
         f.file.op_mask = PLEXON_FILE_MODIFY;
         f.file.change_mask = PLEXON_FILE_CHANGE_PERMISSIONS;
         f.file.mode = 0100;
         f.ev.file = &f.file;
       },
       true},
      {"exec change on a content write", PLEXON_RF_FILE_EXEC_CHANGE, nullptr,
       [](Fixture &f) {
         f.file.op_mask = PLEXON_FILE_MODIFY;
         f.file.change_mask = PLEXON_FILE_CHANGE_CONTENT;
         f.ev.file = &f.file;
       },
       false},
      {"exec change without execute bits", PLEXON_RF_FILE_EXEC_CHANGE, nullptr,
       [](Fixture &f) {
         f.file.op_mask = PLEXON_FILE_CREATE;
         f.file.mode = 0644;
         f.ev.file = &f.file;
       },
       false},
      {"scope container", PLEXON_RF_EVENT_SCOPE, &v1,
       [](Fixture &f) { f.proc.cgroup = f.cgroup; }, true},
      {"scope on the host", PLEXON_RF_EVENT_SCOPE, &v1, nullptr, false},
      {"image without a container", PLEXON_RF_CONTAINER_IMAGE, "*", nullptr, false},
      {"image", PLEXON_RF_CONTAINER_IMAGE, "registry/*",
       [](Fixture &f) { f.proc.container = &f.container; }, true},
      {"pod name without a pod", PLEXON_RF_POD_NAME, "*",
       [](Fixture &f) { f.proc.container = &f.container; }, false},
      {"pod name", PLEXON_RF_POD_NAME, "web-*",
       [](Fixture &f) {
         f.container.pod = &f.pod;
         f.proc.container = &f.container;
       },
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    if (c.setup != nullptr)
      c.setup(f);
    RuleSet set;
    plexon_rule *r = set.Add(PLEXON_RA_PASS);
    ASSERT_EQ(plexon_rule_add_field(r, c.code, c.value), 0);
    plexon_rule *hit = plexon_ruleset_eval(&set.rs, &f.ev);
    EXPECT_EQ(hit != nullptr, c.match);
    EXPECT_EQ(set.rs.rules[0].evals, 1u);
    EXPECT_EQ(set.rs.rules[0].hits, c.match ? 1u : 0u);
    free(f.proc.container_id);
  }
}

TEST(RuleSetTest, EvaluationAppliesPoisonAndStopsAtTheFirstOtherMatch) {
  RuleSet set;
  plexon_rule *r = set.Add(PLEXON_RA_POISON, 7);
  ASSERT_EQ(plexon_rule_add_field(r, PLEXON_RF_EXE, "/usr/bin/ssh*"), 0);
  r = set.Add(PLEXON_RA_PASS);
  ASSERT_EQ(AddNum(r, PLEXON_RF_UID, 0), 0);
  r = set.Add(PLEXON_RA_DROP);
  ASSERT_EQ(AddTag(r, PLEXON_RF_POISON, 7), 0);
  set.Add(PLEXON_RA_PASS);  // no fields: matches everything

  Fixture ssh;
  plexon_rule *hit = plexon_ruleset_eval(&set.rs, &ssh.ev);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->number, 2u) << "the POISON rule must not end the evaluation";
  EXPECT_EQ(ssh.proc.poison_tag, 7u);

  Fixture other;
  other.proc.exe = nullptr;
  hit = plexon_ruleset_eval(&set.rs, &other.ev);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->number, 3u);
  EXPECT_EQ(other.proc.poison_tag, 0u);

  plexon_event no_process{};
  hit = plexon_ruleset_eval(&set.rs, &no_process);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->number, 3u);

  struct {
    uint64_t evals, hits;
  } want[] = {{3, 1}, {3, 0}, {3, 1}, {2, 2}};
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(set.rs.rules[i].evals, want[i].evals);
    EXPECT_EQ(set.rs.rules[i].hits, want[i].hits);
  }

  RuleSet empty;
  EXPECT_EQ(plexon_ruleset_eval(&empty.rs, &ssh.ev), nullptr);
}

class RuleQueueTest : public TestQueue {
 protected:
  void OpenWith(plexon_ruleset *rs) {
    plexon_queue_attr attr;
    plexon_queue_default_attr(&attr);
    attr.ruleset = rs;
    ASSERT_EQ(plexon_test_queue_open(&q_, &attr), 0) << strerror(errno);
    open_ = true;
    SetTime(base_);
  }

  static std::vector<uint32_t> Pids(const std::vector<Taken> &events) {
    std::vector<uint32_t> pids;
    for (const Taken &t : events)
      pids.push_back(t.pid);
    return pids;
  }
};

TEST_F(RuleQueueTest, DropOnPidRemovesEveryEventOfThatProcess) {
  RuleSet set;
  plexon_rule *r = set.Add(PLEXON_RA_DROP);
  ASSERT_EQ(AddNum(r, PLEXON_RF_PID, kPid), 0);
  OpenWith(&set.rs);
  EXPECT_EQ(set.rs.rules[0].evals, 0u) << "counters of non-POISON rules start at 0 after open";

  Inject(Fork(kPid, 1, base_ + 1 * kMs));
  Inject(Fork(kPid + 1, 1, base_ + 2 * kMs));
  Inject(Exec(kPid, base_ + 3 * kMs, "/bin/a", std::string("a\0", 2)));
  Inject(Exit(kPid, base_ + 4 * kMs, 0));
  std::vector<Taken> out = Drain(base_ + 5000 * kMs);
  EXPECT_EQ(Pids(out), std::vector<uint32_t>{kPid + 1});
  EXPECT_EQ(q_.length, 0u) << "dropped events are taken within the same call";
  EXPECT_EQ(set.rs.rules[0].evals, set.rs.rules[0].hits + 1);
  EXPECT_GE(set.rs.rules[0].hits, 1u);
}

TEST_F(RuleQueueTest, PoisonFollowsTheProcessAndItsChildren) {
  RuleSet set;
  plexon_rule *r = set.Add(PLEXON_RA_POISON, 7);
  ASSERT_EQ(plexon_rule_add_field(r, PLEXON_RF_EXE, "/usr/bin/ssh*"), 0);
  r = set.Add(PLEXON_RA_DROP);
  ASSERT_EQ(AddTag(r, PLEXON_RF_POISON, 7), 0);
  OpenWith(&set.rs);

  // The fork is handed out before the exec arrives, so it is not poisoned yet; the exec and the
  // child forked after it are.
  Inject(Fork(kPid, 1, base_ + 1 * kMs));
  EXPECT_EQ(Pids(Drain(base_ + 1500 * kMs)), std::vector<uint32_t>{kPid});
  Inject(Exec(kPid, base_ + 2000 * kMs, "/usr/bin/ssh", std::string("ssh\0", 4)));
  Inject(Fork(kPid + 1, kPid, base_ + 2001 * kMs));
  Inject(Fork(kPid + 2, 1, base_ + 2002 * kMs));
  EXPECT_EQ(Pids(Drain(base_ + 5000 * kMs)), std::vector<uint32_t>{kPid + 2});
  plexon_process *child = plexon_process_lookup(&q_, kPid + 1);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->poison_tag, 7u);
}

TEST_F(RuleQueueTest, OpenPoisonsRunningProcessesAndKeepsOnlyPoisonCounters) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  RuleSet set;
  plexon_rule *r = set.Add(PLEXON_RA_POISON, 9);
  ASSERT_EQ(plexon_rule_add_field(r, PLEXON_RF_EXE, self), 0);
  r = set.Add(PLEXON_RA_PASS);
  ASSERT_EQ(AddTag(r, PLEXON_RF_POISON, 9), 0);
  set.Add(PLEXON_RA_DROP);
  OpenWith(&set.rs);

  EXPECT_GE(set.rs.rules[0].evals, 1u);
  EXPECT_GE(set.rs.rules[0].hits, 1u);
  for (int i = 1; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(set.rs.rules[i].evals, 0u);
    EXPECT_EQ(set.rs.rules[i].hits, 0u);
  }
  plexon_process *me = plexon_process_lookup(&q_, static_cast<uint32_t>(getpid()));
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(me->poison_tag, 9u);

  // A child of a process poisoned at open is passed by the tag; anything else hits the DROP.
  Inject(Fork(kPid, static_cast<uint32_t>(getpid()), base_ + 1 * kMs));
  Inject(Fork(kPid + 1, 1, base_ + 2 * kMs));
  EXPECT_EQ(Pids(Drain(base_ + 5000 * kMs)), std::vector<uint32_t>{kPid});
}

}  // namespace
}  // namespace plexon_test
