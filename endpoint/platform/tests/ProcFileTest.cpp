#include "ProcFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "HostPaths.h"
#include "support/TestFiles.h"

namespace {

TEST(ProcFileStat, CommandNameRunsToTheLastParenthesis) {
  ProcFile::StatInfo info;
  ASSERT_EQ(ProcFile::ParseStat(DataPath("proc/stat-comm-parens").c_str(), info), 0);
  EXPECT_EQ(info.pid, 12u);
  EXPECT_EQ(info.comm, "a) (b");
  EXPECT_EQ(info.state, 'S');
  EXPECT_EQ(info.ppid, 1u);
  EXPECT_EQ(info.pgrp, 12u);
  EXPECT_EQ(info.session, 12u);
  EXPECT_EQ(info.tty_nr, 0u);
  EXPECT_EQ(info.utime, 35u);
  EXPECT_EQ(info.stime, 12u);
  EXPECT_EQ(info.num_threads, 3u);
  EXPECT_EQ(info.starttime, 4711u);
  EXPECT_EQ(info.vsize, 12345678u);
  EXPECT_EQ(info.rss, 2048u);
}

// Niced and real-time processes write negative priority, nice and child times.
TEST(ProcFileStat, NegativeSkippedFieldsDoNotFailTheParse) {
  struct Case {
    const char* file;
    uint64_t pid;
    const char* comm;
    uint64_t threads;
    uint64_t starttime;
  } cases[] = {
      {"proc/stat-niced", 2001, "nice", 4, 105891},
      {"proc/stat-realtime", 431, "irq/9-acpi", 1, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ProcFile::StatInfo info;
    ASSERT_EQ(ProcFile::ParseStat(DataPath(c.file).c_str(), info), 0);
    EXPECT_EQ(info.pid, c.pid);
    EXPECT_EQ(info.comm, c.comm);
    EXPECT_EQ(info.num_threads, c.threads);
    EXPECT_EQ(info.starttime, c.starttime);
  }
}

TEST(ProcFileStat, Failures) {
  TempDir dir;
  struct Case {
    const char* content;
    int32_t status;
  } cases[] = {
      {"", StatusCode::InvalidFile},
      {"12 (cat) ", StatusCode::InvalidInput},
      {"12 cat) S 1", StatusCode::InvalidFile},
      {"12 )cat( S 1", StatusCode::InvalidFile},
      {"x (cat) S 1", StatusCode::InvalidInput},
      {"12 (cat) S 1 2 3 4 5 6 7 8 9 10 -11 12", StatusCode::InvalidInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    std::string path = dir.Write("stat", c.content);
    ProcFile::StatInfo info;
    EXPECT_EQ(ProcFile::ParseStat(path.c_str(), info), c.status);
  }
  ProcFile::StatInfo info;
  EXPECT_EQ(ProcFile::ParseStat(nullptr, info), StatusCode::InvalidParameter);
  EXPECT_EQ(ProcFile::ParseStat((dir.Path() + "/missing").c_str(), info), StatusCode::InvalidFile);
}

TEST(ProcFileStat, TruncatedLineKeepsPidAndComm) {
  TempDir dir;
  ProcFile::StatInfo info;
  EXPECT_EQ(ProcFile::ParseStat(dir.Write("stat", "77 (short)\n").c_str(), info),
            StatusCode::InvalidInput);
  EXPECT_EQ(info.pid, 77u);
  EXPECT_EQ(info.comm, "short");
}

TEST(ProcFileStat, OwnProcess) {
  ProcFile::StatInfo info;
  ASSERT_EQ(ProcFile::ParseStat("/proc/self/stat", info), 0);
  EXPECT_EQ(info.pid, static_cast<uint64_t>(getpid()));
  EXPECT_EQ(info.ppid, static_cast<uint64_t>(getppid()));
  EXPECT_GE(info.num_threads, 1u);
}

TEST(ProcFileStatus, ReadsTheNineKeys) {
  ProcFile::StatusInfo info;
  ASSERT_EQ(ProcFile::ParseStatus(DataPath("proc/status-full").c_str(), info), 0);
  EXPECT_EQ(info.state, 'S');
  EXPECT_EQ(info.tgid, 812u);
  EXPECT_EQ(info.pid, 812u);
  EXPECT_EQ(info.ppid, 1u);
  EXPECT_EQ(info.realUid, 0u);
  EXPECT_EQ(info.effectiveUid, 1000u);
  EXPECT_EQ(info.realGid, 4u);
  EXPECT_EQ(info.effectiveGid, 1001u);
  EXPECT_EQ(info.groups, (std::vector<uint32_t>{4, 24, 27}));
  EXPECT_EQ(info.permittedCapabilities, 0x1ffffffffffu);
  EXPECT_EQ(info.effectiveCapabilities, 0x1ffu);
}

TEST(ProcFileStatus, FileEndingEarlyKeepsUntouchedFields) {
  TempDir dir;
  std::string path = dir.Write("status",
                               "Name:\tx\nState:\tR (running)\nTgid:\t5\nPid:\t6\nPPid:\t7\n"
                               "Uid:\t10\t11\t12\t13\n");
  ProcFile::StatusInfo info;
  info.realGid = 99;
  info.effectiveCapabilities = 0x55;
  ASSERT_EQ(ProcFile::ParseStatus(path.c_str(), info), 0);
  EXPECT_EQ(info.state, 'R');
  EXPECT_EQ(info.tgid, 5u);
  EXPECT_EQ(info.pid, 6u);
  EXPECT_EQ(info.ppid, 7u);
  EXPECT_EQ(info.realUid, 10u);
  EXPECT_EQ(info.effectiveUid, 11u);
  EXPECT_EQ(info.realGid, 99u);
  EXPECT_EQ(info.effectiveCapabilities, 0x55u);
}

TEST(ProcFileStatus, EmptyGroupsCountAsFoundAndStopTheRead) {
  TempDir dir;
  // Nine keys are met before the broken line, so it is never read.
  std::string path = dir.Write("status",
                               "State:\tS\nTgid:\t1\nPid:\t1\nPPid:\t0\nUid:\t0\t0\nGid:\t0\t0\n"
                               "Groups:\t \nCapPrm:\t0\nCapEff:\t0\nTgid:\tbroken\n");
  ProcFile::StatusInfo info;
  ASSERT_EQ(ProcFile::ParseStatus(path.c_str(), info), 0);
  EXPECT_TRUE(info.groups.empty());
}

// Keys beyond the first page of the file: many supplementary groups make a long line.
TEST(ProcFileStatus, KeysPastALongGroupsLine) {
  TempDir dir;
  std::string groups = "Groups:";
  for (uint32_t group = 1000; group < 2500; ++group) groups += " " + std::to_string(group);
  std::string path = dir.Write("status", "State:\tS\nTgid:\t3\nPid:\t3\nPPid:\t2\n" + groups +
                                             "\nUid:\t5\t6\nGid:\t7\t8\nCapPrm:\tff\nCapEff:\t0f\n");
  ASSERT_GT(groups.size(), 4096u);
  ProcFile::StatusInfo info;
  ASSERT_EQ(ProcFile::ParseStatus(path.c_str(), info), 0);
  EXPECT_EQ(info.groups.size(), 1500u);
  EXPECT_EQ(info.groups.back(), 2499u);
  EXPECT_EQ(info.effectiveUid, 6u);
  EXPECT_EQ(info.effectiveGid, 8u);
  EXPECT_EQ(info.permittedCapabilities, 0xffu);
  EXPECT_EQ(info.effectiveCapabilities, 0xfu);
}

TEST(ProcFileStatus, Failures) {
  TempDir dir;
  const char* bad[] = {"Tgid:\tx\n", "Uid:\t1\n", "CapEff:\tzz\n", "State:\n", "PPid:\t-1\n"};
  for (const char* content : bad) {
    SCOPED_TRACE(content);
    ProcFile::StatusInfo info;
    EXPECT_EQ(ProcFile::ParseStatus(dir.Write("status", content).c_str(), info),
              StatusCode::InvalidInput);
  }
  ProcFile::StatusInfo info;
  EXPECT_EQ(ProcFile::ParseStatus(nullptr, info), StatusCode::InvalidParameter);
  EXPECT_EQ(ProcFile::ParseStatus((dir.Path() + "/none").c_str(), info), StatusCode::InvalidFile);
}

TEST(ProcFileStatm, PagesBecomeBytes) {
  TempDir dir;
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  ProcFile::StatmInfo info;
  ASSERT_EQ(ProcFile::ParseStatm(dir.Write("statm", "10 5 3 1 0 2 0\n").c_str(), info), 0);
  EXPECT_EQ(info.size, 10 * page);
  EXPECT_EQ(info.resident, 5 * page);
  EXPECT_EQ(info.shared, 3 * page);
  EXPECT_EQ(info.text, 1 * page);
  EXPECT_EQ(info.lib, 0u);
  EXPECT_EQ(info.data, 2 * page);
  EXPECT_EQ(info.dt, 0u);

  ProcFile::StatmInfo partial;
  EXPECT_EQ(ProcFile::ParseStatm(dir.Write("statm", "10 5 3\n").c_str(), partial),
            StatusCode::InvalidInput);
  EXPECT_EQ(partial.size, 0u);
  EXPECT_EQ(ProcFile::ParseStatm(dir.Write("statm", "").c_str(), partial), StatusCode::InvalidFile);
  EXPECT_EQ(ProcFile::ParseStatm(nullptr, partial), StatusCode::InvalidParameter);
}

TEST(ProcFileSmaps, RegionsCarryTheirOwnCounters) {
  std::vector<ProcFile::MemoryRegion> regions;
  ASSERT_EQ(ProcFile::ReadSmaps(getpid(), regions), 0);
  ASSERT_FALSE(regions.empty());

  regions.clear();
  TempDir dir;
  HostPaths::SetRoot(dir.Path());
  std::ifstream fixture(DataPath("proc/smaps-two-regions"));
  std::stringstream copy;
  copy << fixture.rdbuf();
  dir.Write("proc/42/smaps", copy.str());
  EXPECT_EQ(ProcFile::ReadSmaps(42, regions), 0);
  HostPaths::SetRoot("");
  ASSERT_EQ(regions.size(), 3u);

  EXPECT_EQ(regions[0].start, 0x556fdcb3f000u);
  EXPECT_EQ(regions[0].size, 0x2000u);
  EXPECT_EQ(regions[0].permissions, ProcFile::RegionReadable);
  EXPECT_EQ(regions[0].inode, 247498u);
  EXPECT_EQ(regions[0].path, "/usr/bin/my tool");
  EXPECT_EQ(regions[0].rss, 8192u);
  EXPECT_EQ(regions[0].privateDirty, 4096u);
  EXPECT_EQ(regions[0].sharedDirty, 0u);
  EXPECT_EQ(regions[0].vmFlags, "rd mr mw me");

  EXPECT_EQ(regions[1].permissions, ProcFile::RegionReadable | ProcFile::RegionWritable);
  EXPECT_EQ(regions[1].path, "[stack]");
  EXPECT_EQ(regions[1].rss, 16384u);
  EXPECT_EQ(regions[1].sharedDirty, 12288u);
  EXPECT_EQ(regions[1].inode, 0u);

  EXPECT_EQ(regions[2].permissions, ProcFile::RegionReadable | ProcFile::RegionExecutable |
                                        ProcFile::RegionShared);
  EXPECT_EQ(regions[2].path, "");
  EXPECT_EQ(regions[2].rss, 8192u);
}

TEST(ProcFileSmaps, MapsLines) {
  struct Case {
    const char* text;
    int32_t status;
    size_t regions;
  } cases[] = {
      {"1000-3000 r-xp 00000000 08:01 1234    /usr/lib/x.so (deleted)\n", 0, 1},
      {"1000-1000 r-xp 00000000 08:01 1234 /empty\n", 0, 0},
      {"1000-2000 r-xp 0 08:01 1 /a\n2000-3000 r-x 0 08:01 1 /b\n", StatusCode::UnexpectedFailure,
       1},
      {"1000-2000 r-xp 0 08:01 1 /a\n2000-3000 r-xp 0 08:01 1 /b\n\n3000-4000 r-xp 0 08:01 1 /c\n",
       StatusCode::InvalidInput, 1},
      {"1000-2000 r-xp 0\n", StatusCode::InvalidInput, 0},
      {"1000-2000 r-xp 0 08:01 x /a\n", StatusCode::InvalidInput, 0},
      {"1000-2000 r-xp 0 08:01 1 /a\nRss: many kB\n", StatusCode::InvalidInput, 0},
      {"1000-2000 r-xp 0 08:01 1 /a\nVmFlags:   \n", StatusCode::InvalidInput, 0},
      {"zz-2000 r-xp 0 08:01 1 /a\n", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::istringstream stream(c.text);
    std::vector<ProcFile::MemoryRegion> regions;
    EXPECT_EQ(ProcFile::ParseSmaps(stream, regions), c.status);
    EXPECT_EQ(regions.size(), c.regions);
  }

  std::istringstream stream("1000-3000 r-xp 00000000 08:01 1234    /usr/lib/x.so (deleted)\n");
  std::vector<ProcFile::MemoryRegion> regions;
  ASSERT_EQ(ProcFile::ParseSmaps(stream, regions), 0);
  EXPECT_EQ(regions[0].start, 0x1000u);
  EXPECT_EQ(regions[0].size, 8192u);
  EXPECT_EQ(regions[0].permissions, 5u);
  EXPECT_EQ(regions[0].inode, 1234u);
  EXPECT_EQ(regions[0].path, "/usr/lib/x.so (deleted)");

  std::vector<ProcFile::MemoryRegion> none;
  EXPECT_EQ(ProcFile::ReadSmaps(0, none), StatusCode::InvalidParameter);
}

TEST(ProcFileEnviron, WantedEntries) {
  using Names = std::vector<std::string>;
  const std::string value1023(1023, 'v');
  const std::string value1024(1024, 'v');
  struct Case {
    std::string block;
    Names wanted;
    Names expected;
  } cases[] = {
      {std::string("A=1\0B=2\0A=3\0C\0", 14), {"A", "C"}, {"A=1", "A=3"}},
      {"L=" + value1023 + std::string(1, '\0') + "M=" + value1024, {"L", "M"}, {"L=" + value1023}},
      {std::string("E=\0F=last", 9), {"E", "F"}, {"E=", "F=last"}},
      {std::string("\0\0a=1\0", 6), {"a"}, {"a=1"}},
      {std::string("path=1\0PATH=2\0", 14), {"PATH"}, {"PATH=2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block.substr(0, 20));
    Names entries{"stale"};
    EXPECT_EQ(ProcFile::ParseEnviron(c.block.data(), c.block.size(), c.wanted, entries), 0);
    EXPECT_EQ(entries, c.expected);
  }
  Names entries{"kept"};
  EXPECT_EQ(ProcFile::ParseEnviron("A=1", 3, {}, entries), 0);
  EXPECT_EQ(entries, Names{"kept"});
}

TEST(ProcFileEnviron, OwnProcess) {
  std::vector<std::string> entries;
  ASSERT_EQ(ProcFile::ReadEnviron(static_cast<uint32_t>(getpid()), {"PATH"}, entries), 0);
  ASSERT_NE(getenv("PATH"), nullptr);
  EXPECT_NE(std::find(entries.begin(), entries.end(), std::string("PATH=") + getenv("PATH")),
            entries.end());

  TempDir dir;
  HostPaths::SetRoot(dir.Path());
  dir.Write("proc/9/environ", std::string("A=1\0B=2\0", 8));
  EXPECT_EQ(ProcFile::ReadEnviron(9, {"B"}, entries), 0);
  EXPECT_EQ(entries, std::vector<std::string>{"B=2"});
  EXPECT_NE(ProcFile::ReadEnviron(10, {"B"}, entries), 0);
  HostPaths::SetRoot("");
}

TEST(ProcFileBootTime, FromFixtureAndHost) {
  TempDir dir;
  HostPaths::SetRoot(dir.Path());
  struct Case {
    const char* content;
    int32_t status;
    uint64_t bootTime;
  } cases[] = {
      {"cpu  1 2 3\nbtime 1700000000\nprocesses 5\n", 0, 1700000000ull * 1000000000ull},
      {"btime 18446744074\n", 0, UINT64_MAX},
      {"intr 1\nbtime x\n", StatusCode::InvalidInput, 7},
      {"cpu 1\nbtimes 5\n", StatusCode::InvalidInput, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    dir.Write("proc/stat", c.content);
    uint64_t bootTime = 7;
    EXPECT_EQ(ProcFile::GetBootTime(bootTime), c.status);
    EXPECT_EQ(bootTime, c.bootTime);
  }
  HostPaths::SetRoot("");
  uint64_t bootTime = 0;
  ASSERT_EQ(ProcFile::GetBootTime(bootTime), 0);
  EXPECT_GT(bootTime, 1500000000ull * 1000000000ull);
  EXPECT_LT(bootTime, static_cast<uint64_t>(time(nullptr)) * 1000000000ull);
}

}  // namespace
