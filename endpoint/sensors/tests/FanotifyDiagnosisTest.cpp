#include <gtest/gtest.h>

#include <string>

#include "FanotifyDiagnosis.h"
#include "support/LogCapture.h"

namespace {

const char* const kMounts =
    "22 1 0:21 / /run rw - tmpfs tmpfs rw\n"
    "25 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "31 25 0:40 / /data rw - xfs /dev/sdb rw\n";

TEST(FanotifyDiagnosis, TheStalledFileIsTracedToItsFileSystem) {
  struct Case {
    const char* name;
    std::string fdinfo;
    std::string mountinfo;
    StatusCode status;
    const char* type;
    const char* expectedLine;  // a line the diagnosis must log
  };
  const Case cases[] = {
      {"root mount", "pos:\t0\nflags:\t0100000\nmnt_id:\t25\nino:\t12\n", kMounts, StatusCode::Success,
       "ext4", "Current filesystem: ext4"},
      {"last line of the table", "pos:\t0\nflags:\t02\nmnt_id:\t31", kMounts, StatusCode::Success,
       "xfs", "Potential deadlock detected while reading /x/f on filesystem xfs"},
      // "25" is a prefix of no other id; "2" must not match "22" or "25".
      {"id not in the table", "pos:\t0\nflags:\t0\nmnt_id:\t2\n", kMounts, StatusCode::Success,
       "unknown", "Failed to find filesystem from fdinfo (mnt_id 2)"},
      {"no mnt_id line", "pos:\t0\nflags:\t0\nino:\t1\n", kMounts, StatusCode::Success, "unknown",
       "Failed to find filesystem from fdinfo (mnt_id )"},
      {"two lines only", "pos:\t0\nmnt_id:\t25\n", kMounts, StatusCode::InvalidFormat, "unknown",
       "Unable to parse fdinfo"},
      {"mnt_id without a value", "pos:\t0\nflags:\t0\nmnt_id:\n", kMounts,
       StatusCode::InvalidFormat, "unknown", "Unable to parse mnt_id"},
      {"empty mount table", "pos:\t0\nflags:\t0\nmnt_id:\t25\n", "", StatusCode::InvalidFormat,
       "unknown", "Unable to parse mountinfo"},
      {"blank mount line", "pos:\t0\nflags:\t0\nmnt_id:\t25\n", "22 1 0:21 / /run rw - tmpfs t rw\n \n",
       StatusCode::InvalidFormat, "unknown", "Unable to parse mountinfo line"},
      {"no separator field", "pos:\t0\nflags:\t0\nmnt_id:\t25\n", "25 1 8:1 / / rw ext4\n",
       StatusCode::Success, "unknown", "Failed to find filesystem from fdinfo (mnt_id 25)"},
  };
  for (const Case& c : cases) {
    LogCapture log({LogError, LogInfo});
    std::string type = "stale";
    EXPECT_EQ(FanotifyDiagnosis::FromText("/x/f", c.fdinfo, c.mountinfo, type), c.status) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(log.Count(c.expectedLine), 1u) << c.name;
    EXPECT_EQ(log.Count("Potential deadlock"), c.status == StatusCode::Success ? 1u : 0u) << c.name;
  }
}

TEST(FanotifyDiagnosis, ReadsTheDescriptorsOwnFdinfo) {
  struct Case {
    int fd;
    const char* path;
    StatusCode status;
    const char* expectedLine;
  };
  const Case cases[] = {
      {-1, "/x", StatusCode::InvalidParameter, "Invalid file descriptor"},
      {0, "", StatusCode::InvalidParameter, "Invalid path"},
      {1 << 20, "/x", StatusCode::IoError, "Failed to read: /proc/self/fdinfo/1048576"},
  };
  for (const Case& c : cases) {
    LogCapture log({LogError});
    EXPECT_EQ(FanotifyDiagnosis::Run(c.fd, c.path), c.status) << c.expectedLine;
    EXPECT_EQ(log.Count(c.expectedLine), 1u);
  }
  // A real descriptor: its mount is found in this process's table.
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  LogCapture log({LogError, LogInfo});
  EXPECT_EQ(FanotifyDiagnosis::Run(fileno(file), "/tmp/x"), StatusCode::Success);
  EXPECT_EQ(log.Count("Current filesystem: "), 1u);
  EXPECT_EQ(log.Count("Failed to find filesystem"), 0u);
  fclose(file);
}

}  // namespace
