#include "plexon_impl.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The rules as one line of text: action[field=value ...] joined by ';'.
std::string Describe(const plexon_ruleset &rs) {
  std::string out;
  for (uint64_t i = 0; i < rs.n_rules; i++) {
    const plexon_rule &r = rs.rules[i];
    if (i > 0)
      out += ";";
    out += r.action == PLEXON_RA_DROP ? "drop" : r.action == PLEXON_RA_PASS ? "pass" : "poison";
    if (r.action == PLEXON_RA_POISON)
      out += std::to_string(r.poison_tag);
    out += "[";
    for (uint64_t f = 0; f < r.n_fields; f++) {
      const plexon_rule_field &fld = r.fields[f];
      if (f > 0)
        out += " ";
      const plexon_rule_pattern &p = fld.u.pattern;
      std::string pattern;
      if (fld.code & (PLEXON_RF_EXE | PLEXON_RF_FILEPATH | PLEXON_RF_POD_NAME |
                      PLEXON_RF_CONTAINER_IMAGE)) {
        pattern = p.prefix;
        if (p.prefix_len != pattern.size() + 1)
          pattern += std::string("*") + p.suffix;
      }
      switch (fld.code) {
        case PLEXON_RF_PID: out += "pid=" + std::to_string(fld.u.num); break;
        case PLEXON_RF_PPID: out += "ppid=" + std::to_string(fld.u.num); break;
        case PLEXON_RF_UID: out += "uid=" + std::to_string(fld.u.num); break;
        case PLEXON_RF_GID: out += "gid=" + std::to_string(fld.u.num); break;
        case PLEXON_RF_SID: out += "sid=" + std::to_string(fld.u.num); break;
        case PLEXON_RF_EVENT_SCOPE: out += "scope=" + std::to_string(fld.u.num); break;
        case PLEXON_RF_POISON: out += "poison=" + std::to_string(fld.u.tag); break;
        case PLEXON_RF_FILE_EXEC_CHANGE: out += "exec_change"; break;
        case PLEXON_RF_EXE: out += "exe=" + pattern; break;
        case PLEXON_RF_FILEPATH: out += "path=" + pattern; break;
        case PLEXON_RF_POD_NAME: out += "pod=" + pattern; break;
        case PLEXON_RF_CONTAINER_IMAGE: out += "image=" + pattern; break;
        default: out += "?"; break;
      }
    }
    out += "]";
  }
  return out;
}

struct Result {
  int rc;
  std::string error;
  std::string rules;
};

Result Parse(const std::string &text, size_t errsize = 1024) {
  FILE *f = tmpfile();
  EXPECT_NE(f, nullptr);
  EXPECT_EQ(fwrite(text.data(), 1, text.size(), f), text.size());
  rewind(f);
  plexon_ruleset rs;
  std::string err(errsize, '\x7f');
  Result r;
  r.rc = plexon_ruleset_parse(&rs, f, errsize > 0 ? &err[0] : nullptr, errsize);
  fclose(f);
  r.rules = Describe(rs);
  if (r.rc != 0) {
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(rs.n_rules, 0u) << "a failed parse leaves no rules behind";
    EXPECT_EQ(rs.rules, nullptr);
    r.error = err.substr(0, err.find('\0'));
  }
  plexon_ruleset_free(&rs);
  return r;
}

TEST(RuleFileTest, ValidFilesBecomeRules) {
  struct Case {
    const char *what;
    std::string text;
    std::string rules;
  } cases[] = {
      {"empty file", "", ""},
      {"blank and comment lines", "\n# comment\n  \t\npass on any # trailing\n\n", "pass[]"},
      {"numbers and a pattern", "drop on process.uid 0 process.exe /usr/bin/*\n",
       "drop[uid=0 exe=/usr/bin/*]"},
      {"last rule without a final newline", "poison 7 on process.exe /bin/bash",
       "poison7[exe=/bin/bash]"},
      {"last rule ended by a comment", "pass on any #", "pass[]"},
      {"rules in order", "pass on process.pid 1\ndrop on any\n", "pass[pid=1];drop[]"},
      {"every field",
       "drop on process.pid 1 process.ppid 2 process.uid 3 process.gid 4 process.sid 5 "
       "process.exe a file.path b* file.exec_change event.scope container pod.name *c "
       "container.image d poison 9\n",
       "drop[pid=1 ppid=2 uid=3 gid=4 sid=5 exe=a path=b* exec_change scope=1 pod=*c image=d "
       "poison=9]"},
      {"largest numbers", "poison 18446744073709551615 on process.uid 4294967295\n",
       "poison18446744073709551615[uid=4294967295]"},
      {"quoted blanks and hash", "drop on file.path \"/tmp/a b#c\"\n", "drop[path=/tmp/a b#c]"},
      {"quotes inside a word", "drop on file.path /tmp/\"a b\"/c\n", "drop[path=/tmp/a b/c]"},
      {"escaped blank", "drop on file.path /tmp/a\\ b\\\"\n", "drop[path=/tmp/a b\"]"},
      {"escaped newline joins a word", "drop on process.pid 1 process.\\\nuid 2\n",
       "drop[pid=1 uid=2]"},
      {"quoted keyword is a word", "drop on process.exe \"pass\"\n", "drop[exe=pass]"},
      {"tabs between words", "pass\ton\tprocess.sid\t7\n", "pass[sid=7]"},
      {"longest word", "drop on file.path " + std::string(4094, 'w') + "\n",
       "drop[path=" + std::string(4094, 'w') + "]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Result r = Parse(c.text);
    ASSERT_EQ(r.rc, 0) << r.error;
    EXPECT_EQ(r.rules, c.rules);
  }
}

TEST(RuleFileTest, TheFirstErrorIsReportedWithItsPosition) {
  struct Case {
    std::string text;
    const char *error;
  } cases[] = {
      {"pass on any process.pid 1\n",
       "syntax error, unexpected PROCESS_PID, expecting '\\n' at line 1 column 24"},
      {"pass on\n", "syntax error, unexpected '\\n' at line 1 column 8"},
      {"pass on", "syntax error, unexpected '\\n' at line 1 column 8"},
      {"drop process.pid 1\n", "syntax error, unexpected PROCESS_PID, expecting ON at line 1 column 17"},
      {"drop on process.pid\n", "syntax error, unexpected '\\n', expecting STRING at line 1 column 20"},
      {"\"pass\" on any\n", "syntax error, unexpected STRING at line 1 column 7"},
      {"on any\n", "syntax error, unexpected ON at line 1 column 3"},
      {"pass on any\ndrop on\nprocess.pid 1\n", "syntax error, unexpected '\\n' at line 2 column 8"},
      {"drop on process.pid 4294967296\n",
       "bad number: 4294967296: too large at line 1 column 31"},
      {"drop on process.pid -1\n", "bad number: -1: too small at line 1 column 23"},
      {"drop on process.pid 12x\n", "bad number: 12x: invalid at line 1 column 24"},
      {"drop on process.pid 1 process.\\\nuid x\n", "bad number: x: invalid at line 2 column 6"},
      {"poison x on any\n", "bad number: x at line 1 column 9"},
      {"poison 18446744073709551616 on any\n",
       "bad number: 18446744073709551616 at line 1 column 28"},
      {"poison -1 on any\n", "bad number: -1 at line 1 column 10"},
      {"pass on any\npass on event.scope host\n",
       "bad event scope: host at line 2 column 25"},
      {"drop on process.pid 0\n", "can't add match field at line 1 column 22"},
      {"drop on process.exe *a*\n", "can't add match field at line 1 column 24"},
      {"drop on file.path \"\"\n", "can't add match field at line 1 column 21"},
      {"drop on file.path \"abc\ndrop on any\n",
       "unterminated quotes in column 19 at line 1 column 23"},
      {"drop on file.path ab\"c", "unterminated quotes in column 21 at line 1 column 23"},
      {"drop on file.path abc\\", "unterminated escape in column 22 at line 1 column 23"},
      {std::string("drop on file.path a\0b\n", 22),
       "unallowed character NUL in column 20 at line 1 column 20"},
      {"drop on file.path " + std::string(4095, 'w') + "\n",
       "too long line at line 1 column 4114"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    Result r = Parse(c.text);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.error, std::string("plexon_parse: ") + c.error);
  }
}

TEST(RuleFileTest, ErrorTextIsTruncatedToTheCallersBuffer) {
  Result r = Parse("drop on\n", 10);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.error, "plexon_pa");
  EXPECT_EQ(Parse("drop on\n", 0).rc, -1);  // no buffer to copy into
}

TEST(RuleFileTest, ReadErrorsAndMissingArgumentsFail) {
  FILE *dir = fopen("/", "r");  // opens, but every read fails
  ASSERT_NE(dir, nullptr);
  plexon_ruleset rs;
  char err[256] = "";
  EXPECT_EQ(plexon_ruleset_parse(&rs, dir, err, sizeof(err)), -1);
  fclose(dir);
  EXPECT_STREQ(err, "plexon_parse: input error reading config at line 1 column 1");
  EXPECT_EQ(rs.n_rules, 0u);

  errno = 0;
  EXPECT_EQ(plexon_ruleset_parse(&rs, nullptr, err, sizeof(err)), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
