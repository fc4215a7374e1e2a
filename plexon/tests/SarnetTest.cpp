// The sarnet back end off the kernel: rules into kernel rule entries and path keys, the refusals,
// and the printed form of the records.
#include "be_sarnet.h"

#include "PlexonTestQueue.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

class SarnetRules : public ::testing::Test {
 protected:
  void SetUp() override { plexon_ruleset_init(&rs_); }
  void TearDown() override { plexon_ruleset_free(&rs_); }
  plexon_rule *Rule(uint32_t action = PLEXON_RA_DROP) {
    return plexon_ruleset_add_rule(&rs_, action, 0);
  }
  static std::string Path(const path_lpm_key &k, size_t n) { return std::string(k.path, n); }
  plexon_ruleset rs_{};
};

TEST_F(SarnetRules, NumbersAndNamesBecomeFieldsOfTheEntry) {
  uint32_t uid = 1000, pid = 42;
  uint64_t tag = 0xabcdef;
  char comm[16] = "bash";
  Rule();
  plexon_rule *r = Rule(PLEXON_RA_PASS);
  ASSERT_EQ(plexon_rule_add_field(r, PLEXON_RF_UID, &uid), 0);
  ASSERT_EQ(plexon_rule_add_field(r, PLEXON_RF_PID, &pid), 0);
  ASSERT_EQ(plexon_rule_add_field(r, PLEXON_RF_POISON, &tag), 0);
  ASSERT_EQ(plexon_rule_add_field(r, PLEXON_RF_COMM, comm), 0);
  sarnet_rule out;
  sarnet_rule_keys keys;
  ASSERT_EQ(sarnet_rule_from_plexon(r, &out, &keys), 0);
  EXPECT_EQ(out.number, 1u);
  EXPECT_EQ(out.action, static_cast<uint32_t>(PLEXON_RA_PASS));
  EXPECT_EQ(out.fields, static_cast<uint64_t>(PLEXON_RF_UID | PLEXON_RF_PID | PLEXON_RF_POISON |
                                              PLEXON_RF_COMM));
  EXPECT_EQ(out.uid, 1000u);
  EXPECT_EQ(out.pid, 42u);
  EXPECT_EQ(out.poison_tag, tag);
  EXPECT_STREQ(out.comm, "bash");
  EXPECT_EQ(keys.n, 0u);
}

TEST_F(SarnetRules, PatternsBecomePrefixAndSuffixKeys) {
  struct Case {
    const char *pattern;
    std::string prefix;  // with the terminator when the pattern has no star
    std::string suffix;
  } cases[] = {
      {"/usr/bin/true", std::string("/usr/bin/true\0", 14), ""},
      {"/usr/bin/*", "/usr/bin/", ""},
      {"*/true", "", std::string("/true\0", 6)},
      {"/opt/*.sh", "/opt/", std::string(".sh\0", 4)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pattern);
    plexon_ruleset_free(&rs_);
    Rule();
    Rule();
    plexon_rule *r = Rule();  // number 2
    ASSERT_EQ(plexon_rule_add_field(r, PLEXON_RF_EXE, c.pattern), 0);
    sarnet_rule out;
    sarnet_rule_keys keys;
    ASSERT_EQ(sarnet_rule_from_plexon(r, &out, &keys), 0);
    EXPECT_EQ(out.fields, static_cast<uint64_t>(PLEXON_RF_EXE));
    ASSERT_EQ(keys.n, c.suffix.empty() ? 1u : 2u);
    const sarnet_path_entry &pre = keys.entries[0];
    EXPECT_EQ(pre.key.meta, 2 * 16 + SARNET_META_EXE);
    EXPECT_EQ(pre.key.prefixlen, 16 + 8 * c.prefix.size());
    EXPECT_EQ(Path(pre.key, c.prefix.size()), c.prefix);
    EXPECT_EQ(pre.value, c.suffix.size());
    if (!c.suffix.empty()) {
      const sarnet_path_entry &post = keys.entries[1];
      EXPECT_EQ(post.key.meta, 2 * 16 + SARNET_META_EXE + SARNET_META_SUFFIX);
      EXPECT_EQ(post.key.prefixlen, 16 + 8 * c.suffix.size());
      EXPECT_EQ(Path(post.key, c.suffix.size()), c.suffix);
      EXPECT_EQ(post.value, 0u);
    }
  }
  plexon_rule *r = Rule();
  ASSERT_EQ(plexon_rule_add_field(r, PLEXON_RF_FILEPATH, "/etc/*"), 0);
  sarnet_rule out;
  sarnet_rule_keys keys;
  ASSERT_EQ(sarnet_rule_from_plexon(r, &out, &keys), 0);
  EXPECT_EQ(keys.entries[0].key.meta, r->number * 16 + SARNET_META_FILEPATH);
}

TEST_F(SarnetRules, PatternPartsOf250BytesAreTooBig) {
  struct Case {
    std::string pattern;
    bool ok;
  } cases[] = {
      {std::string(249, 'p') + "*", true},
      {std::string(250, 'p') + "*", false},
      {std::string(248, 'p'), true},  // 249 with the terminator
      {std::string(249, 'p'), false},
      {"*" + std::string(248, 's'), true},
      {"*" + std::string(249, 's'), false},
  };
  for (const Case &c : cases) {
    plexon_ruleset_free(&rs_);
    plexon_rule *r = Rule();
    ASSERT_EQ(plexon_rule_add_field(r, PLEXON_RF_EXE, c.pattern.c_str()), 0);
    sarnet_rule out;
    sarnet_rule_keys keys;
    errno = 0;
    EXPECT_EQ(sarnet_rule_from_plexon(r, &out, &keys) == 0, c.ok) << c.pattern.size();
    if (!c.ok) {
      EXPECT_EQ(errno, E2BIG);
    }
  }
}

TEST_F(SarnetRules, FieldsTheKernelCannotEvaluateAreRefused) {
  uint32_t scope = 1;
  struct Case {
    uint64_t code;
    const void *value;
    const char *message;
  } cases[] = {
      {PLEXON_RF_FILE_EXEC_CHANGE, nullptr, "file.exec_change is not supported in sarnet backend"},
      {PLEXON_RF_EVENT_SCOPE, &scope, "event.scope is not supported in sarnet backend"},
      {PLEXON_RF_POD_NAME, "web*", "pod.name is not supported in sarnet backend"},
      {PLEXON_RF_CONTAINER_IMAGE, "nginx*", "container.image is not supported in sarnet backend"},
  };
  plexon_set_verbosity(1);
  for (const Case &c : cases) {
    plexon_ruleset_free(&rs_);
    plexon_rule *r = Rule();
    ASSERT_EQ(plexon_rule_add_field(r, c.code, c.value), 0);
    sarnet_rule out;
    sarnet_rule_keys keys;
    testing::internal::CaptureStderr();
    EXPECT_EQ(sarnet_rule_from_plexon(r, &out, &keys), -1) << c.code;
    EXPECT_EQ(errno, EOPNOTSUPP) << c.code;
    EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos);
  }
  plexon_ruleset_free(&rs_);
  plexon_rule *r = Rule();
  plexon_rule_field bad{};
  bad.code = 1u << 20;
  r->fields = static_cast<plexon_rule_field *>(malloc(sizeof(bad)));
  r->fields[0] = bad;
  r->n_fields = 1;
  sarnet_rule out;
  sarnet_rule_keys keys;
  testing::internal::CaptureStderr();
  EXPECT_EQ(sarnet_rule_from_plexon(r, &out, &keys), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("bad field->code 1048576"),
            std::string::npos);
  plexon_set_verbosity(0);
}

TEST_F(SarnetRules, TheOpenRefusesBeforeLoadingAnything) {
  std::string big = std::string(250, 'x') + "*";
  struct Case {
    size_t pid_rules;
    uint64_t code;
    const char *value;
    int err;
  } cases[] = {
      {1025, 0, nullptr, EFBIG},
      {0, PLEXON_RF_EXE, big.c_str(), E2BIG},
      {3, PLEXON_RF_POD_NAME, "web*", EOPNOTSUPP},
  };
  for (const Case &c : cases) {
    plexon_ruleset_free(&rs_);
    for (size_t i = 0; i < c.pid_rules; i++) {
      uint32_t pid = 1;
      ASSERT_EQ(plexon_rule_add_field(Rule(), PLEXON_RF_PID, &pid), 0);
    }
    if (c.code != 0) {
      ASSERT_EQ(plexon_rule_add_field(Rule(), c.code, c.value), 0);
    }
    int fds = plexon_test::OpenFds();
    EXPECT_EQ(plexon_test::OpenError(PLEXON_QF_SARNET, &rs_), c.err);
    EXPECT_EQ(plexon_test::OpenFds(), fds);
  }
}

// Two values of one field would share the rule's single kernel slot for it.
TEST_F(SarnetRules, ARuleFileFieldUsedTwiceIsRefused) {
  struct Case {
    const char *text;
    int err;  // of the sarnet open
    const char *message;
  } cases[] = {
      {"drop on process.exe /usr/* process.exe *sh\n", EINVAL,
       "rule 0 uses process.exe more than once, which the sarnet backend cannot evaluate"},
      {"pass on process.uid 0\ndrop on process.uid 1000 process.uid 1001\n", EINVAL,
       "rule 1 uses process.uid more than once"},
      {"drop on file.path /tmp/* file.path /var/*\n", EINVAL, "rule 0 uses file.path more than once"},
  };
  plexon_set_verbosity(1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    plexon_ruleset_free(&rs_);
    FILE *stream = fmemopen(const_cast<char *>(c.text), strlen(c.text), "r");
    ASSERT_NE(stream, nullptr);
    char error[256] = "";
    const int parsed = plexon_ruleset_parse(&rs_, stream, error, sizeof error);
    fclose(stream);
    ASSERT_EQ(parsed, 0) << error;
    const int fds = plexon_test::OpenFds();
    testing::internal::CaptureStderr();
    EXPECT_EQ(plexon_test::OpenError(PLEXON_QF_SARNET, &rs_), c.err);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos);
    EXPECT_EQ(plexon_test::OpenFds(), fds);
  }
  plexon_set_verbosity(0);
}

std::vector<unsigned char> Record(uint16_t kind, const char *exe, const char *cwd) {
  sarnet_task_event te{};
  te.ev.kind = kind;
  te.ev.ts = 123456789;
  te.nt.pid = 4321;
  te.nt.uid = 1000;
  te.nt.gid = 100;
  te.nt.cap_eff = 0x1f;
  te.nt.cap_perm = 0x3f;
  memcpy(te.nt.comm, "true", 5);
  std::vector<unsigned char> rec(sizeof(te));
  uint32_t off = sizeof(te);
  if (exe != nullptr) {
    te.nt.vl_exe = {off, static_cast<uint32_t>(strlen(exe) + 1)};
    rec.insert(rec.end(), exe, exe + strlen(exe) + 1);
    off += te.nt.vl_exe.len;
  }
  if (cwd != nullptr) {
    te.nt.vl_cwd = {off, static_cast<uint32_t>(strlen(cwd) + 1)};
    rec.insert(rec.end(), cwd, cwd + strlen(cwd) + 1);
  }
  memcpy(rec.data(), &te, sizeof(te));
  return rec;
}

std::string Printed(const std::vector<unsigned char> &rec) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  sarnet_record_print(f, rec.data(), rec.size());
  fclose(f);
  std::string out(buf, len);
  free(buf);
  return out;
}

TEST(SarnetRecords, PrintedWithTheirKindAndTask) {
  auto exec = Record(SARNET_EXEC, "/usr/bin/true", "/root");
  EXPECT_EQ(Printed(exec), "sarnet event SARNET_EXEC len=" + std::to_string(exec.size()) +
                               " ts=123456789 pid=4321 exe=/usr/bin/true cap_eff=0x1f "
                               "cap_perm=0x3f uid=1000 gid=100 comm=true cwd=/root \n");
  auto fork = Record(SARNET_FORK, nullptr, nullptr);
  EXPECT_EQ(Printed(fork), "sarnet event SARNET_FORK len=160 ts=123456789 pid=4321 exe=(null) "
                           "cap_eff=0x1f cap_perm=0x3f uid=1000 gid=100 comm=true cwd=(null) \n");
  auto odd = Record(SARNET_MAX, nullptr, nullptr);
  EXPECT_EQ(Printed(odd), "sarnet event ? len=160 ts=123456789 ?\n");
  // A path whose length runs past the record is not read.
  auto cut = Record(SARNET_EXEC, "/bin/sh", nullptr);
  cut.resize(cut.size() - 3);
  EXPECT_NE(Printed(cut).find(" exe=(null) "), std::string::npos);
}

}  // namespace
