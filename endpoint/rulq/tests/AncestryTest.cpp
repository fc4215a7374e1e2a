#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "Ast_Query.h"
#include "Environment.h"
#include "Event.h"
#include "EventSchema.h"
#include "Parser.h"
#include "VM_Ancestry.h"
#include "support/Schema.h"

namespace {

using namespace RulqLib;

using RulqTest::Schema;

// Opcodes of process events, by what they mean for the process.
enum : uint32_t { kCreated = 1, kTerminated = 2, kRunning = 3, kExecuted = 5, kForked = 9 };

std::shared_ptr<const EventRecord> Proc(uint32_t opcode, const std::string& name, uint64_t pid,
                                        uint64_t parent = 0) {
  auto event = MakeProcessEvent(false);
  if (!name.empty()) event->SetProcessName(name);
  if (pid != 0) event->SetPid(pid);
  if (parent != 0) event->SetParentPid(parent);
  event->SetOpcode(opcode);
  std::shared_ptr<EventRecord> record;
  EXPECT_EQ(event->BuildEventRecord(record, false), StatusCode::Success);
  return record;
}

std::shared_ptr<const EventRecord> FileOf(uint64_t pid) {
  auto event = MakeFileEvent(false);
  event->SetFilePath(FileSystemPath("/f"));
  event->SetPid(pid);
  std::shared_ptr<EventRecord> record;
  EXPECT_EQ(event->BuildEventRecord(record, false), StatusCode::Success);
  return record;
}

struct Step {
  std::shared_ptr<const EventRecord> event;
  bool answers;
};

struct Script {
  const char* name;
  const char* rule;
  std::vector<Step> steps;
};

class AncestryScripts : public ::testing::TestWithParam<Script> {};

TEST_P(AncestryScripts, AnswerPerEvent) {
  const Script& script = GetParam();
  Environment environment(Schema());
  ASSERT_EQ(environment.AddRule(script.rule, "r"), StatusCode::Success) << script.rule;
  std::vector<QueryMatch> matches;
  for (size_t s = 0; s < script.steps.size(); ++s) {
    environment.IngestEvent(script.steps[s].event, matches);
    EXPECT_EQ(matches.size(), script.steps[s].answers ? 1u : 0u) << "step " << s;
  }
}

const Script kScripts[] = {
    {"EventOf", "any where event of [process where process.name == \"m\"]",
     {{Proc(kCreated, "m", 100, 1), true},  // the inner filter runs before the rule's own test
      {FileOf(100), true},
      {Proc(kCreated, "z", 100, 1), false},  // a new process under the same id
      {Proc(kExecuted, "m", 100), true},
      {Proc(kRunning, "z", 100), false},
      {Proc(kExecuted, "m", 100), true},
      {Proc(kTerminated, "", 100), true},  // the termination still sees it
      {FileOf(100), false}}},
    {"ChildOf", "any where child of [process where process.name == \"m\"]",
     {{Proc(kCreated, "m", 100, 1), false},
      {Proc(kCreated, "x", 101, 100), true},
      {Proc(kCreated, "x", 102, 101), false},
      {Proc(kForked, "x", 103, 100), false},  // counts as matched itself, not as an answer
      {Proc(kCreated, "x", 104, 103), true},
      {Proc(kExecuted, "y", 100), true},  // a new image of a matched process
      {Proc(kCreated, "x", 105, 100), false},
      {Proc(kRunning, "x", 101, 1), true},  // an already-running report changes nothing
      {Proc(kTerminated, "", 101), true},
      {FileOf(101), false}}},
    {"DescendantOf", "any where descendant of [process where process.name == \"m\"]",
     {{Proc(kCreated, "m", 100, 1), false},
      {Proc(kCreated, "x", 101, 100), true},
      {Proc(kCreated, "x", 102, 101), true},
      {Proc(kTerminated, "", 100), false},
      {FileOf(7), false},
      {Proc(kCreated, "x", 103, 101), true},  // a terminated ancestor is not forgotten
      {Proc(kRunning, "x", 104, 102), true},
      {Proc(kForked, "x", 105, 102), true},
      {Proc(kExecuted, "z", 100), true},  // an executed image counts as its own descendant
      {Proc(kCreated, "x", 101, 1), false},  // the id is reused
      {FileOf(101), false}}},
    {"a sequence term feeds its checker",
     "sequence by process.pid [process where descendant of [process where process.name == \"m\"]] "
     "[file where true]",
     {{Proc(kCreated, "m", 100, 1), false},
      {Proc(kCreated, "x", 101, 100), false},
      {FileOf(100), false},
      {FileOf(101), true}}},
};

INSTANTIATE_TEST_SUITE_P(Lifecycles, AncestryScripts, ::testing::ValuesIn(kScripts),
                         [](const ::testing::TestParamInfo<Script>& param) {
                           std::string name;
                           for (const char* c = param.param.name; *c != '\0'; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

// The checker itself: events without a process id change nothing and leave a pending removal
// waiting.
TEST(AncestryChecker, ProcessIdZeroIsIgnored) {
  std::shared_ptr<Ast::Query> query;
  ASSERT_EQ(Parser::ParseQuery("process where process.name == \"m\"", query), StatusCode::Success);
  ASSERT_EQ(query->Analyze(Schema()), StatusCode::Success);
  Mem::Tracker tracker;
  VM::CompiledFilter filter(&tracker);
  ASSERT_EQ(static_cast<Ast::EventFilter&>(*query).CompileInto(&tracker, filter),
            StatusCode::Success);
  const uint64_t compiled = tracker.bytes;
  VM::ChildOf checker(&tracker, std::move(filter));
  ASSERT_EQ(checker.Observe(*Proc(kCreated, "m", 100, 1)), StatusCode::Success);
  EXPECT_EQ(checker.matchedPids.count(100), 1u);
  EXPECT_GT(tracker.bytes, compiled) << "the sets are not charged";
  ASSERT_EQ(checker.Observe(*Proc(kTerminated, "", 100)), StatusCode::Success);
  EXPECT_EQ(checker.pendingRemoval, 100u);
  ASSERT_EQ(checker.Observe(*Proc(kCreated, "m", 0, 100)), StatusCode::Success);
  EXPECT_EQ(checker.pendingRemoval, 100u);
  EXPECT_EQ(checker.matchedPids.count(0), 0u);
  EXPECT_EQ(checker.matchedPids.count(100), 1u);
  ASSERT_EQ(checker.Observe(*FileOf(5)), StatusCode::Success);
  EXPECT_EQ(checker.pendingRemoval, 0u);
  EXPECT_EQ(checker.matchedPids.count(100), 0u);
}

TEST(AncestryChecker, EachConditionOwnsAChecker) {
  std::shared_ptr<Ast::Query> query;
  ASSERT_EQ(Parser::ParseQuery("process where child of [process where true] or "
                               "child of [process where true]",
                               query),
            StatusCode::Success);
  ASSERT_EQ(query->Analyze(Schema()), StatusCode::Success);
  Mem::Tracker tracker;
  std::shared_ptr<CompiledQuery> compiled;
  ASSERT_EQ(query->Compile(&tracker, compiled), StatusCode::Success);
  const auto& program = static_cast<VM::CompiledFilter&>(*compiled).program;
  ASSERT_EQ(program.ancestryCheckers.size(), 2u);
  EXPECT_NE(program.ancestryCheckers[0], program.ancestryCheckers[1]);
  const std::string listing = VM::Disassemble(program);
  EXPECT_NE(listing.find("AncestryCheck 0"), std::string::npos) << listing;
  EXPECT_NE(listing.find("AncestryCheck 1"), std::string::npos) << listing;
}

}  // namespace
