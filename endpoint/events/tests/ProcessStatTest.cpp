#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "HostPaths.h"
#include "ProcFile.h"
#include "ProcessStat.h"
#include "support/ScratchDir.h"

namespace {

// The enrichment's reader must take and refuse what the general procfs reader does, with the
// same pgrp, tty and start time.
TEST(ProcessStat, AgreesWithTheProcfsReader) {
  const std::string tail = " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0";
  const struct {
    const char* name;
    std::string line;
    bool parses;
  } cases[] = {
      {"plain", "4242 (bash) S 1 4242 4242 34816 4242 4194560 100 0 0 0 5 3 0 0 20 0 1 0 "
                "98765 1000 10" + tail + "\n", true},
      {"comm with blanks and parentheses", "77 (my (odd) name) R 2 77 1 0 -1 0 0 0 0 0 1 2 0 0 "
                                           "20 0 1 0 555 4096 2" + tail, true},
      {"negative words skipped", "9 (x) S 1 9 9 1025 -1 0 0 0 0 0 7 8 -3 -4 -20 -5 3 0 "
                                 "123 0 0\n", true},
      {"tabs and carriage return", "9\t(x)\tS\t1\t9\t9\t0\t0\t0\t0\t0\t0\t0\t1\t2\t0\t0\t20\t0"
                                   "\t1\t0\t124\t0\t0\r\n", true},
      {"second line ignored", "9 (x) S 1 9 9 0 0 0 0 0 0 0 1 2 0 0 20 0 1 0 125 0 0\n"
                              "junk", true},
      {"rss missing", "9 (x) S 1 9 9 0 0 0 0 0 0 0 1 2 0 0 20 0 1 0 126 0", false},
      {"start time not a number", "9 (x) S 1 9 9 0 0 0 0 0 0 0 1 2 0 0 20 0 1 0 -7 0 0", false},
      {"negative pgrp", "9 (x) S 1 -9 9 0 0 0 0 0 0 0 1 2 0 0 20 0 1 0 127 0 0", false},
      {"no closing parenthesis", "9 (x S 1 9 9 0 0 0 0 0 0 0 1 2 0 0 20 0 1 0 128 0 0", false},
      {"pid not a number", "p9 (x) S 1 9 9 0 0 0 0 0 0 0 1 2 0 0 20 0 1 0 129 0 0", false},
      {"state only", "9 (x) S", false},
      {"empty", "", false},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.Put("stat", c.line);
    ProcFile::StatInfo reference;
    const bool referenceParses = ProcFile::ParseStat(path.c_str(), reference) == StatusCode::Success;
    ASSERT_EQ(referenceParses, c.parses) << c.name << ": the table is wrong";
    ProcessStat::Facts facts;
    const StatusCode status = ProcessStat::ParseLine(c.line, facts);
    EXPECT_EQ(status == StatusCode::Success, c.parses) << c.name;
    if (!c.parses) continue;
    EXPECT_EQ(facts.pgrp, reference.pgrp) << c.name;
    EXPECT_EQ(facts.ttyNr, reference.tty_nr) << c.name;
    EXPECT_EQ(facts.startTime, reference.starttime) << c.name;
  }
}

TEST(ProcessStat, ReadsTheFileOfThePidUnderTheHostRoot) {
  ScratchDir root;
  HostPaths::SetRoot(root.Path());
  std::filesystem::create_directories(root / "proc/31");
  std::filesystem::create_directories(root / "proc/32");
  root.Put("proc/31/stat", "31 (sh) S 1 30 30 34817 0 0 0 0 0 0 1 2 0 0 20 0 1 0 4711 0 0\n");
  root.Put("proc/32/stat", "");
  ProcessStat::Facts facts;
  EXPECT_EQ(ProcessStat::Read(31, facts), StatusCode::Success);
  EXPECT_EQ(facts.pgrp, 30u);
  EXPECT_EQ(facts.ttyNr, 34817u);
  EXPECT_EQ(facts.startTime, 4711u);
  ProcessStat::Facts untouched;
  untouched.pgrp = 5;
  EXPECT_EQ(ProcessStat::Read(32, untouched), StatusCode::InvalidFile) << "empty file";
  EXPECT_EQ(ProcessStat::Read(33, untouched), StatusCode::InvalidFile) << "no such pid";
  EXPECT_EQ(untouched.pgrp, 5u) << "a failed read leaves the facts alone";
  HostPaths::SetRoot("");
}

}  // namespace
