#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "Buffer.h"
#include "HostPaths.h"
#include "ProcFile.h"
#include "support/TestFiles.h"

namespace {

using ProcFile::CgroupEntry;

Buffer Text(const std::string& text) {
  Buffer buffer;
  buffer.Assign(text.data(), text.size());
  buffer.Resize(text.size() + 1);
  return buffer;
}

TEST(ProcFileCgroups, Lines) {
  std::vector<CgroupEntry> entries;
  ASSERT_EQ(ProcFile::ParseCgroupLines(
                Text("0::/\n12:cpu,cpuacct:/user.slice\n1:name=systemd:/init.scope\n"
                     "nocolon\n3:pids:/a b\n"),
                entries),
            0);
  struct Expected {
    uint32_t id;
    const char* controllers;
    const char* path;
  } expected[] = {{0, "", "/"},
                  {12, "cpu,cpuacct", "/user.slice"},
                  {1, "name=systemd", "/init.scope"},
                  // A blank splits a path: its first word still parses, the second does not.
                  {3, "pids", "/a"}};
  ASSERT_EQ(entries.size(), std::size(expected));
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].hierarchyId, expected[i].id);
    EXPECT_EQ(entries[i].controllers, expected[i].controllers);
    EXPECT_EQ(entries[i].path, expected[i].path);
  }
}

TEST(ProcFileCgroups, BadNumberEndsTheParse) {
  std::vector<CgroupEntry> entries;
  EXPECT_EQ(ProcFile::ParseCgroupLines(Text("4:memory:/\n007:cpu:/\n5:pids:/\n"), entries),
            StatusCode::InvalidInput);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].hierarchyId, 4u);
  EXPECT_NE(ProcFile::ParseCgroupLines(Text("4294967296:cpu:/\n"), entries), 0);
  EXPECT_EQ(ProcFile::ParseCgroupLines(Buffer(), entries), StatusCode::ExternalFailure);
  EXPECT_EQ(entries.size(), 1u);
}

TEST(ProcFileCgroups, ReadOwnCgroups) {
  std::vector<CgroupEntry> entries;
  ASSERT_EQ(ProcFile::ReadCgroups("/proc/self/cgroup", entries), 0);
  EXPECT_FALSE(entries.empty());
  EXPECT_EQ(ProcFile::ReadCgroups(nullptr, entries), StatusCode::InvalidParameter);
  EXPECT_NE(ProcFile::ReadCgroups("/proc/self/no-such-file", entries), 0);
}

TEST(ProcFileCgroups, KubernetesPodId) {
  const char* kUuid = "5f0c4b2e-8a9d-4c3b-9e21-7d6a1f2b3c4d";
  const std::string kContainer = std::string("a1b2c3d4e5f60718") + "a1b2c3d4e5f60718" +
                                 "a1b2c3d4e5f60718" + "a1b2c3d4e5f60718";
  struct Case {
    const char* host;
    int32_t status;
  } cases[] = {
      {"pods/cgroupfs", 0},
      {"pods/systemd", 0},
      {"pods/pids-v1", 0},
      {"pods/direct", StatusCode::NotFound},
      {"pods/slice-direct", StatusCode::NotFound},
      {"pods/unified-first", StatusCode::NotFound},
      {"pods/no-pod", StatusCode::NotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    HostPaths::SetRoot(DataPath(c.host));
    std::string pod = "untouched", container = "untouched";
    EXPECT_EQ(ProcFile::GetKubernetesPodId(1, pod, container), c.status);
    if (c.status == 0) {
      EXPECT_EQ(pod, kUuid);
      EXPECT_EQ(container, kContainer);
    } else {
      EXPECT_EQ(pod, "untouched");
      EXPECT_EQ(container, "untouched");
    }
  }
  TempDir dir;
  HostPaths::SetRoot(dir.Path());
  dir.Write("proc/1/cgroup", "3:cpu:/\n");
  std::string pod, container;
  EXPECT_EQ(ProcFile::GetKubernetesPodId(1, pod, container), StatusCode::NotFound);
  EXPECT_NE(ProcFile::GetKubernetesPodId(2, pod, container), 0);
  HostPaths::SetRoot("");
  EXPECT_EQ(ProcFile::GetKubernetesPodId(getpid(), pod, container), StatusCode::NotFound);
}

}  // namespace
