#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Ast_Query.h"
#include "Environment.h"
#include "Event.h"
#include "EventSchema.h"
#include "Parser.h"
#include "RuleIndex.h"
#include "support/Schema.h"

namespace {

using namespace RulqLib;

using RulqTest::Schema;

// "path=value" of the key, or "" when the filter has none.
std::string KeyOf(const std::string& text) {
  std::shared_ptr<Ast::Query> query;
  EXPECT_EQ(Parser::ParseQuery(text.c_str(), query), StatusCode::Success) << text;
  EXPECT_EQ(query->Analyze(Schema()), StatusCode::Success) << text;
  IndexKey key;
  if (!FindIndexKey(static_cast<Ast::EventFilter&>(*query), key)) return "";
  std::string out;
  for (const std::string& name : key.path) out += (out.empty() ? "" : ".") + name;
  out += key.folded ? "~=" : "=";
  for (const std::string& value : key.texts) out += value + (&value == &key.texts.back() ? "" : "|");
  for (const uint64_t& number : key.numbers)
    out += std::to_string(number) + (&number == &key.numbers.back() ? "" : "|");
  for (const std::string& prefix : key.prefixes)
    out += prefix + "..." + (&prefix == &key.prefixes.back() ? "" : "|");
  for (const uint32_t& gram : key.grams)
    out += "<" + std::string(reinterpret_cast<const char*>(&gram), 4) + ">" +
           (&gram == &key.grams.back() ? "" : "|");
  for (const CidrNetwork& network : key.networks)
    out += std::to_string(network.address[0]) + "." + std::to_string(network.address[1]) + "." +
           std::to_string(network.address[2]) + "." + std::to_string(network.address[3]) + "&" +
           std::to_string(network.mask[3]) + (&network == &key.networks.back() ? "" : "|");
  return out;
}

TEST(RuleIndexKeys, OnlyTopLevelExactEqualities) {
  struct Case {
    const char* query;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"process where process.name == \"bash\"", "process.name=bash"},
      {"process where 7 == process.pid", "process.pid=7"},
      {"process where process.pid > 1 and (process.parent.pid == 3 and true)", "process.parent.pid=3"},
      {"process where process.interactive == true", "process.interactive=1"},
      {"any where process.pid == 4", "process.pid=4"},
      {"process where process.name == \"a\" or process.pid == 1", ""},
      {"process where not process.name == \"a\"", ""},
      {"process where process.name != \"a\"", ""},
      {"process where process.args == \"-c\"", "process.args=-c"},  // by its elements
      {"process where process.args[0] == \"-c\"", ""},       // an item, not a field
      {"process where process.pid == -1", ""},               // compared by value across signs
      {"process where process.pid == 1.0", ""},              // compared as doubles
      {"process where process.name == process.executable", ""},
      {"process where process.name in (\"b\", \"a\", \"b\")", "process.name=a|b"},
      {"process where process.name in~ (\"B\", \"Ä\")", "process.name~=b|ä"},
      {"process where process.pid in (3, 1)", "process.pid=1|3"},
      {"process where process.pid in (3, -1)", ""},
      {"process where process.name in (\"a\", process.executable)", ""},
      {"process where process.name in (\"a\", null)", ""},
      {"process where process.name like (\"cmd.exe\", \"sh\")", "process.name=cmd.exe|sh"},
      {"process where process.name like~ \"CMD.exe\"", "process.name~=cmd.exe"},
      {"process where process.name : \"sh\"", "process.name~=sh"},  // ":" ignores case
      // With a wildcard every pattern counts by what stands before its first wildcard.
      {"process where process.name like (\"sh\", \"b*\")", "process.name=b...|sh..."},
      {"process where process.executable like~ (\"/OPT/*\", \"/Opt/a?c\")",
       "process.executable~=/opt/...|/opt/a..."},
      {"process where process.name like (\"b*\", \"*sh\")", ""},
      // Patterns that start with a wildcard by four bytes of their longest plain part.
      {"process where process.name like (\"b*\", \"*bin/sh*x\")", "process.name=b...<n/sh>"},
      {"process where process.name like~ \"*\\\\CMD.exe\"", "process.name~=<.exe>"},
      {"process where process.command_line regex \"run[0-9]+token7\"", "process.command_line=<ken7>"},
      {"process where process.name regex~ (\"Bash.*\", \"x{2}SSHD\")", "process.name~=<sshd>|<bash>"},
      {"process where process.name regex \"run(ning)?\"", ""},
      {"process where process.name regex \"abcd?e\"", ""},
      {"process where process.name regex \"abcd|wxyz\"", ""},
      {"process where process.name regex \"~(abcd)\"", ""},
      {"process where process.name regex \"a[bcde]fgh+\"", ""},
      // IPv4 networks by their address under each mask.
      {"network where cidrmatch(destination.ip, \"10.1.2.3/24\", \"192.168.0.9\")",
       "destination.ip=10.1.2.0&0|192.168.0.9&255"},
      {"network where cidrmatch(destination.ip, \"10.0.0.0/8\", \"::1/128\")", ""},
      {"process where process.name like \"*\"", ""},
      {"process where process.args like \"-c*\"", "process.args=-c..."},
      {"process where process.args in~ (\"-C\", \"x\")", "process.args~=-c|x"},
      {"process where process.args : \"*TMP*\"", ""},
      {"process where process.args : \"*/TMP/*\"", "process.args~=<tmp/>"},
      {"process where process.parent.args == \"-l\"", "process.parent.args=-l"},
      {"process where process.args == process.name", ""},
      {"process where _arraysearch(process.args, $a, $a == \"-x\")", "process.args=-x"},
      {"process where _arraysearch(process.args, $a, $a == \"-x\" or $a == \"y\")", ""},
      // Calls by the literal they need: a prefix, or four bytes of it.
      {"process where startswith(process.name, \"ba\")", "process.name=ba..."},
      {"process where startswith~(process.executable, \"/USR/\")", "process.executable~=/usr/..."},
      {"process where startswith(process.name, \"\")", ""},
      {"process where endswith(process.executable, \"/bash\")", "process.executable=<bash>"},
      {"process where endswith~(process.name, \".EXE\")", "process.name~=<.exe>"},
      {"process where endswith(process.name, \"sh\")", ""},
      {"process where stringcontains~(process.command_line, \"CURL http\")",
       "process.command_line~=<curl>"},
      {"process where stringcontains(process.command_line, \"abc\")", ""},
      {"process where stringcontains(\"abcdef\", process.name)", ""},
      {"process where startswith(process.args, \"--pass\")", "process.args=--pass..."},
      {"process where stringcontains~(process.args, \"Token\")", "process.args~=<toke>"},
      {"process where startswith(process.name, \"b\") and process.pid == 5", "process.pid=5"},
      {"process where process.name like \"b*\" and process.pid == 5", "process.pid=5"},
      {"process where process.name like \"b*\" or process.pid == 5", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(KeyOf(c.query), c.key) << c.query;
}

std::shared_ptr<const EventRecord> RandomEvent(std::mt19937& random, int nameCount = 3) {
  std::shared_ptr<EventRecord> record;
  const char* names[] = {"bash", "sh", "sshd", "BASH", "Sshd-x", "b"};
  const int count = nameCount;
  switch (random() % 3) {
    case 0: {
      auto event = MakeProcessEvent(false);
      if (random() % 4 != 0) event->SetProcessName(names[random() % count]);
      if (random() % 4 != 0) event->SetPid(static_cast<int32_t>(random() % 4));
      if (random() % 2 != 0) event->SetParentPid(random() % 4);
      if (random() % 2 != 0) event->SetInteractive(random() % 2 == 0);
      EXPECT_EQ(event->BuildEventRecord(record, false), StatusCode::Success);
      break;
    }
    case 1: {
      auto event = MakeFileEvent(false);
      if (random() % 4 != 0) event->SetFilePath(FileSystemPath(random() % 2 ? "/a" : "/b"));
      if (random() % 2 != 0) event->SetProcessName(names[random() % count]);
      EXPECT_EQ(event->BuildEventRecord(record, false), StatusCode::Success);
      break;
    }
    default: {
      auto event = MakeNetworkEvent(false);
      if (random() % 4 != 0) event->SetDestinationPort(random() % 2 ? 22 : 80);
      const char* addresses[] = {"10.1.2.3", "10.1.3.9", "10.2.0.1", "192.168.1.7",
                                 "::ffff:10.1.2.3", "10.1.2", "010.1.2.3", "no address"};
      if (random() % 4 != 0) event->SetDestinationIpAddress(addresses[random() % 8]);
      if (random() % 2 != 0) event->SetPid(static_cast<int32_t>(random() % 4));
      EXPECT_EQ(event->BuildEventRecord(record, false), StatusCode::Success);
    }
  }
  return record;
}

std::string RandomRule(std::mt19937& random) {
  const char* kinds[] = {"process", "file", "network", "any"};
  const char* tests[] = {"process.name == \"bash\"", "process.name == \"sh\"", "process.pid == 1",
                         "process.pid == 2",         "process.parent.pid == 3", "process.interactive == true",
                         "process.pid > 1",          "process.name like \"s*\"", "process.pid != 2",
                         "process.name in (\"sh\", \"sshd\")", "process.name in~ (\"SH\", \"Bash\")",
                         "process.name like~ \"SSHD\"", "process.pid in (0, 2, 3)"};
  const char* fileTests[] = {"file.path == \"/a\"", "file.path != \"/b\""};
  const char* networkTests[] = {"destination.port == 22", "destination.port > 30"};
  const std::string kind = kinds[random() % 4];
  auto test = [&]() -> std::string {
    if (kind == "file" && random() % 2) return fileTests[random() % 2];
    if (kind == "network" && random() % 2) return networkTests[random() % 2];
    if (kind == "network" || kind == "any") return random() % 2 ? "process.pid == 1" : "process.pid > 0";
    if (kind == "file") return tests[random() % 4];  // the fields every kind has
    return tests[random() % 13];
  };
  std::string condition = test();
  for (uint32_t n = random() % 3; n > 0; --n)
    condition = "(" + condition + (random() % 3 ? " and " : " or ") + test() + ")";
  return kind + " where " + condition;
}

// Whether one path is the other or lies below it.
bool OnOnePath(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const size_t common = std::min(a.size(), b.size());
  return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(common), b.begin());
}

// The entries of a list on the probed paths, the lists above them cut down the same way.
DataElement Pruned(const DataElement& list, std::vector<std::string>& at, const ElementPaths& paths) {
  DataElementList kept;
  for (const DataElementEntry& entry : list.GetList()) {
    at.push_back(entry.name);
    bool whole = false;
    bool above = false;
    for (const std::vector<std::string>& path : paths) {
      if (!OnOnePath(at, path)) continue;
      (path.size() <= at.size() ? whole : above) = true;
    }
    if (whole || (above && entry.value.GetType() != DataElement::List))
      kept.Add(entry.name, DataElement(entry.value));
    else if (above)
      kept.Add(entry.name, Pruned(entry.value, at, paths));
    at.pop_back();
  }
  return DataElement::FromList(std::move(kept));
}

// A written record seen as a source that writes it only when asked: its probe is the record
// cut down to the paths the environment names.
class ProbedRecord : public RecordSource {
 public:
  ProbedRecord(const std::shared_ptr<const EventRecord>& event, size_t& written)
      : event_(event), written_(written) {}
  const EventRecord* Probe(const std::shared_ptr<const ElementPaths>& paths) override {
    if (!event_ || !paths) return nullptr;
    probe_ = EventRecord();
    probe_.time = event_->time;
    probe_.kindMask = event_->kindMask;
    probe_.pid = event_->pid;
    probe_.parentPid = event_->parentPid;
    probe_.lifecycle = event_->lifecycle;
    std::vector<std::string> at;
    probe_.root = Pruned(event_->root, at, *paths);
    return &probe_;
  }
  std::shared_ptr<const EventRecord> Full() override {
    ++written_;
    return event_;
  }

 private:
  const std::shared_ptr<const EventRecord>& event_;
  size_t& written_;
  EventRecord probe_;
};

// Three environments of the same rules: indexed, plain, and indexed reading each event from
// its probe first, which writes the whole record only for the rules that are to run.
struct Runs {
  Runs() : indexed(Schema(), true), plain(Schema(), false), probed(Schema(), true) {}
  StatusCode AddRule(const std::string& rule, const std::string& id) {
    for (Environment* environment : {&indexed, &plain, &probed}) {
      if (const StatusCode status = environment->AddRule(rule, id); status != StatusCode::Success)
        return status;
    }
    return StatusCode::Success;
  }
  Environment indexed;
  Environment plain;
  Environment probed;
  size_t ingested = 0;
  size_t written = 0;  // whole records the probed runs asked for
};

void ExpectSameMatches(const std::vector<QueryMatch>& a, const std::vector<QueryMatch>& b,
                       const char* which) {
  EXPECT_EQ(a.size(), b.size()) << which;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    EXPECT_EQ(a[i].ruleId, b[i].ruleId) << which;
    EXPECT_EQ(a[i].events.size(), b[i].events.size()) << which << " " << a[i].ruleId;
    for (size_t k = 0; k < std::min(a[i].events.size(), b[i].events.size()); ++k) {
      EXPECT_EQ(a[i].events[k].event, b[i].events[k].event) << which;
      EXPECT_EQ(a[i].events[k].termIndex, b[i].events[k].termIndex) << which;
    }
  }
}

// The records of the indexed runs, which must be those of the plain run: the same rules in the
// same order, each with the same events at the same terms.
std::vector<QueryMatch> IngestBoth(Runs& runs, const std::shared_ptr<const EventRecord>& event) {
  std::vector<QueryMatch> a;
  std::vector<QueryMatch> b;
  std::vector<QueryMatch> c;
  runs.indexed.IngestEvent(event, a);
  runs.plain.IngestEvent(event, b);
  ProbedRecord source(event, runs.written);
  runs.probed.IngestEvent(source, c);
  ++runs.ingested;
  ExpectSameMatches(a, b, "indexed");
  ExpectSameMatches(c, b, "probed");
  return a;
}

// Indexed and plain runs of random rule sets give the same records in the same order.
// Probes whose paths share their first levels, some of which the event lacks or holds as a
// value that is not a list, or that run deeper than the levels a walk keeps: each finds what a
// walk of its own path from the root finds.
TEST(RuleIndexRuns, ProbesSharingLevelsFindWhatTheirOwnWalkFinds) {
  const auto list = [](std::vector<std::pair<std::string, DataElement>> entries) {
    DataElementList out;
    for (auto& [name, value] : entries) out.Append(name, std::move(value));
    return DataElement::FromList(std::move(out));
  };
  const auto text = [](const char* value) { return DataElement::FromString(value); };
  DataElement deep = text("bottom");
  std::vector<std::string> deepPath;
  for (int level = 10; level > 0; --level) {
    std::vector<std::pair<std::string, DataElement>> entries;
    entries.emplace_back("l" + std::to_string(level), std::move(deep));
    deep = list(std::move(entries));
  }
  for (int level = 1; level <= 10; ++level) deepPath.push_back("l" + std::to_string(level));
  std::vector<std::pair<std::string, DataElement>> parent;
  parent.emplace_back("name", text("init"));
  std::vector<std::pair<std::string, DataElement>> process;
  process.emplace_back("name", text("bash"));
  process.emplace_back("parent", list(std::move(parent)));
  process.emplace_back("title", text("Shell"));
  std::vector<std::pair<std::string, DataElement>> root;
  root.emplace_back("deep", std::move(deep));
  root.emplace_back("file", text("not a list"));
  root.emplace_back("process", list(std::move(process)));
  EventRecord event;
  event.root = list(std::move(root));

  struct Probe {
    std::vector<std::string> path;
    const char* value;
    bool folded;
    bool found;
  };
  std::vector<std::string> bottom = {"deep"};
  bottom.insert(bottom.end(), deepPath.begin(), deepPath.end());
  std::vector<std::string> pastBottom = bottom;
  pastBottom.back() = "l11";
  const std::vector<Probe> probes = {
      {{"process", "name"}, "bash", false, true},
      {{"process", "parent", "name"}, "init", false, true},
      {{"process", "parent", "missing"}, "init", false, false},
      {{"process", "missing", "name"}, "init", false, false},
      {{"process", "title"}, "shell", true, true},
      {{"process", "title"}, "Shell", false, true},
      {{"file", "name"}, "not a list", false, false},
      {{"file"}, "not a list", false, true},
      {{"missing", "name"}, "bash", false, false},
      {bottom, "bottom", false, true},
      {pastBottom, "bottom", false, false},
      {{"deep", "l1", "l2", "l3", "l4", "l5", "l6", "l7", "l8", "l9", "name"}, "x", false, false},
  };
  RuleIndex index;
  std::vector<uint32_t> expected;
  for (uint32_t rule = 0; rule < probes.size(); ++rule) {
    IndexKey key;
    key.path = probes[rule].path;
    key.elementType = DataElement::String;
    key.texts = {probes[rule].value};
    key.folded = probes[rule].folded;
    index.Add(key, rule);
    if (probes[rule].found) expected.push_back(rule);
  }
  std::vector<uint32_t> found;
  index.Collect(event, found);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, expected);
}

TEST(RuleIndexRuns, AgreeWithThePlainRun) {
  std::mt19937 random(35);
  size_t total = 0;
  for (int round = 0; round < 20; ++round) {
    Runs runs;
    for (int i = 0; i < 40; ++i) {
      const std::string rule = RandomRule(random);
      const std::string id = std::to_string(i % 30);
      ASSERT_EQ(runs.AddRule(rule, id), StatusCode::Success) << rule;
    }
    for (int e = 0; e < 50; ++e) {
      SCOPED_TRACE("round " + std::to_string(round) + " event " + std::to_string(e));
      const auto event = RandomEvent(random);
      const std::vector<QueryMatch> matches = IngestBoth(runs, event);
      if (HasFailure()) return;
      total += matches.size();
      for (const QueryMatch& match : matches) {
        ASSERT_EQ(match.events.size(), 1u);
        EXPECT_EQ(match.events[0].event, event);
      }
    }
  }
  EXPECT_GT(total, 1000u);  // the sets match often enough to say something
}

// Conditions whose index keys are values, prefixes or none, for rules of one kind.
std::string RandomTest(std::mt19937& random, const std::string& kind) {
  const char* process[] = {"process.name == \"bash\"",  "process.name like \"s*\"",
                           "process.name like~ \"SS?d*\"", "process.name like (\"b*\", \"sh\")",
                           "process.name like~ (\"bA*\", \"*x\")", "process.name like \"sshd*\"",
                           "process.pid > 1",              "process.name in~ (\"SH\", \"b\")",
                           "process.pid in (0, 2)",        "process.name like~ \"Sshd-*\"",
                           "process.name regex \"bash\"",  "process.name regex~ \"SSHD.*\"",
                           "process.name regex \"b.*\"",   "process.name like~ \"*SHD-X\"",
                           "process.name like \"*bash*\""};
  const char* file[] = {"file.path == \"/a\"", "file.path like \"/*\"", "file.path like \"/b*\"",
                        "process.name like \"b*\""};
  const char* network[] = {"destination.port == 22", "destination.port > 30", "process.pid == 1",
                           "cidrmatch(destination.ip, \"10.0.0.0/8\")",
                           "cidrmatch(destination.ip, \"10.1.0.0/16\", \"192.168.1.7\")",
                           "cidrmatch(destination.ip, \"10.1.2.0/23\", \"::ffff:0:0/96\")"};
  if (kind == "file") return file[random() % 4];
  if (kind == "network") return network[random() % 6];
  if (kind == "any") return random() % 2 ? "process.pid == 1" : "process.pid > 0";
  return process[random() % 15];
}

std::string RandomFilterOrSequence(std::mt19937& random) {
  const char* kinds[] = {"process", "file", "network", "any"};
  auto term = [&](bool withBy) {
    const std::string kind = kinds[random() % 4];
    std::string condition = RandomTest(random, kind);
    if (random() % 3 == 0)
      condition = "(" + condition + (random() % 2 ? " and " : " or ") + RandomTest(random, kind) + ")";
    return std::string(withBy ? "[" : "") + kind + " where " + condition + (withBy ? "]" : "");
  };
  if (random() % 3 == 0) return term(false);
  std::string text = "sequence by process.pid";
  if (random() % 3 != 0) text += " with maxspan=" + std::to_string(1 + random() % 2) + "s";
  for (uint32_t n = 2 + random() % 2; n > 0; --n) text += " " + term(true);
  if (random() % 4 == 0) text += " until " + term(true);
  return text;
}

// Sequences and like patterns with wildcards over events whose times now and then go back:
// a sequence held out of an event must come out the same as if it had seen it.
TEST(RuleIndexRuns, SequencesAndPatternsAgreeWithThePlainRun) {
  std::mt19937 random(40);
  size_t total = 0, sequences = 0;
  for (int round = 0; round < 30; ++round) {
    Runs runs;
    for (int i = 0; i < 30; ++i) {
      const std::string rule = RandomFilterOrSequence(random);
      ASSERT_EQ(runs.AddRule(rule, std::to_string(i)), StatusCode::Success) << rule;
    }
    uint64_t time = 1'000'000'000;
    for (int e = 0; e < 120; ++e) {
      auto event = std::const_pointer_cast<EventRecord>(RandomEvent(random, 6));
      time += random() % 5'000'000;
      if (random() % 4 == 0) time -= random() % 15'000'000;
      event->time = time;
      SCOPED_TRACE("round " + std::to_string(round) + " event " + std::to_string(e));
      const std::vector<QueryMatch> matches = IngestBoth(runs, event);
      if (HasFailure()) return;
      total += matches.size();
      for (const QueryMatch& match : matches) sequences += match.events.size() > 1 ? 1 : 0;
    }
  }
  EXPECT_GT(total, 1000u);
  EXPECT_GT(sequences, 200u);  // enough sequences complete to say something
}


// Array and call conditions over process events with arguments and command lines: every rule
// of the table, alone and in conjunctions, gives the same records with the index as without.
TEST(RuleIndexRuns, ArrayAndCallRulesAgreeWithThePlainRun) {
  const std::vector<std::string> tests = {
      "process.args == \"-c\"",
      "process.args == \"-C\"",
      "process.args in (\"-l\", \"--login\")",
      "process.args in~ (\"-L\", \"/TMP/X\")",
      "process.args : \"-c\"",
      "process.args : \"*/tmp/*\"",
      "process.args like \"--pass*\"",
      "process.args like~ \"--PASS=*\"",
      "process.args regex \".*pass.[a-z]+\"",
      "startswith(process.args, \"--pa\")",
      "endswith~(process.args, \"/X\")",
      "stringcontains~(process.args, \"SECRET\")",
      "stringcontains(process.command_line, \"curl \")",
      "stringcontains~(process.command_line, \"CURL \")",
      "stringcontains(process.command_line, \"cur\")",
      "startswith(process.command_line, \"bash \")",
      "startswith~(process.command_line, \"BASH\")",
      "endswith(process.command_line, \"/tmp/x\")",
      "endswith~(process.command_line, \"/TMP/X\")",
      "endswith(process.command_line, \"x\")",
      "startswith~(process.name, \"Ba\")",
      "_arraysearch(process.args, $a, $a == \"-c\")",
      "process.pid == 2",
      "process.pid > 1",
  };
  const std::vector<std::vector<std::string>> argumentLists = {
      {},
      {"-c"},
      {"-C", "/tmp/x"},
      {"bash", "-l", "--pass=secret"},
      {"--login", "--PASS=Secret", "/TMP/X"},
      {"curl", "http://a/tmp/b"},
      {"-c", "-c"},
  };
  const std::vector<std::string> commandLines = {
      "", "bash -c true", "BASH -l", "curl http://x", "xCURL /TMP/X", "cur", "sh /tmp/x"};
  const char* names[] = {"bash", "BASH", "sh", "curl"};
  std::mt19937 random(73);
  std::vector<std::shared_ptr<const EventRecord>> events;
  for (int e = 0; e < 200; ++e) {
    auto event = MakeProcessEvent(false);
    if (random() % 6 != 0) event->SetArgs(argumentLists[random() % argumentLists.size()]);
    if (random() % 5 != 0) event->SetCommandLine(commandLines[random() % commandLines.size()]);
    if (random() % 4 != 0) event->SetProcessName(names[random() % 4]);
    event->SetPid(static_cast<int32_t>(random() % 4));
    std::shared_ptr<EventRecord> record;
    ASSERT_EQ(event->BuildEventRecord(record, false), StatusCode::Success);
    events.push_back(record);
  }
  Runs runs;
  std::vector<std::string> rules;
  for (const std::string& test : tests) rules.push_back("process where " + test);
  for (int i = 0; i < 60; ++i)
    rules.push_back("process where " + tests[random() % tests.size()] + " and " +
                    tests[random() % tests.size()]);
  for (size_t i = 0; i < rules.size(); ++i) {
    ASSERT_EQ(runs.AddRule(rules[i], std::to_string(i)), StatusCode::Success) << rules[i];
  }
  std::vector<size_t> matchesOfRule(rules.size(), 0);
  for (size_t e = 0; e < events.size(); ++e) {
    SCOPED_TRACE("event " + std::to_string(e));
    for (const QueryMatch& match : IngestBoth(runs, events[e]))
      ++matchesOfRule[std::stoul(match.ruleId)];
    if (HasFailure()) return;
  }
  // Every rule of the table alone matches some event, so none is agreed on only by matching nothing.
  for (size_t i = 0; i < tests.size(); ++i) EXPECT_GT(matchesOfRule[i], 0u) << rules[i];
}

// Rule sets every rule of which the index keys, over events many of which concern none: the
// probed run writes the whole record only for the events a rule runs on, and its records are
// those of the plain run, also for sequences held across events it never wrote.
TEST(RuleIndexRuns, ProbedRunsWriteOnlyTheRecordsRulesRunOn) {
  const std::vector<std::string> rules = {
      "process where process.name == \"bash\"",
      "process where process.name in~ (\"SSHD\", \"nc\")",
      "process where process.name : \"s*\"",
      "process where process.args in (\"-c\", \"--pass\")",
      "process where stringcontains~(process.command_line, \"CURL \")",
      "process where startswith(process.executable, \"/tmp/\") and process.pid > 1",
      "file where file.path == \"/a\"",
      "file where endswith(file.path, \"/b\")",
      "network where cidrmatch(destination.ip, \"10.1.0.0/16\")",
      "network where destination.port == 22",
      "sequence by process.pid with maxspan=5ms [process where process.name == \"sh\"] "
      "[network where destination.port == 80]",
      "sequence [process where process.name == \"bash\"] [file where file.path == \"/b\"]",
  };
  for (const uint32_t seed : {7u, 8u, 9u}) {
    std::mt19937 random(seed);
    Runs runs;
    for (size_t i = 0; i < rules.size(); ++i)
      ASSERT_EQ(runs.AddRule(rules[i], std::to_string(i)), StatusCode::Success) << rules[i];
    size_t matched = 0, sequences = 0;
    uint64_t time = 1'000'000'000;
    for (int e = 0; e < 400; ++e) {
      std::shared_ptr<EventRecord> event;
      if (random() % 4 == 0) {
        auto process = MakeProcessEvent(false);
        const char* names[] = {"bash", "sh", "curl", "python3"};
        process->SetProcessName(names[random() % 4]);
        process->SetPid(static_cast<int32_t>(random() % 4));
        if (random() % 2) process->SetArgs(TextList{"x", random() % 3 ? "-l" : "-c"});
        if (random() % 2) process->SetCommandLine(random() % 3 ? "ls" : "curl x");
        if (random() % 2) process->SetProcessPath(FileSystemPath(random() % 3 ? "/bin/ls" : "/tmp/x"));
        ASSERT_EQ(process->BuildEventRecord(event, false), StatusCode::Success);
      } else {
        event = std::const_pointer_cast<EventRecord>(RandomEvent(random, 6));
      }
      time += random() % 2'000'000;
      event->time = time;
      SCOPED_TRACE("seed " + std::to_string(seed) + " event " + std::to_string(e));
      for (const QueryMatch& match : IngestBoth(runs, event)) {
        ++matched;
        sequences += match.events.size() > 1 ? 1 : 0;
      }
      if (HasFailure()) return;
    }
    EXPECT_GT(matched, 20u) << seed;
    EXPECT_GT(sequences, 2u) << seed;
    EXPECT_LE(runs.written, runs.ingested);
    EXPECT_GT(runs.ingested - runs.written, 40u) << seed << ": events that concern no rule";
  }
}

}  // namespace
