#include <sys/fanotify.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FanotifyRecords.h"

namespace {

std::string Record(int32_t pid, int32_t fd, uint64_t mask, uint8_t version = FANOTIFY_METADATA_VERSION) {
  fanotify_event_metadata meta{};
  meta.event_len = sizeof meta;
  meta.vers = version;
  meta.metadata_len = sizeof meta;
  meta.mask = mask;
  meta.fd = fd;
  meta.pid = pid;
  return std::string(reinterpret_cast<const char*>(&meta), sizeof meta);
}

TEST(FanotifyRecords, AReadIsWalkedOnlyWhenEveryRecordIsWhole) {
  struct Case {
    const char* name;
    std::string data;
    int32_t status;
    std::vector<int32_t> fds;  // handed on, in order
  };
  const std::string two = Record(10, 5, FAN_OPEN_PERM) + Record(11, 6, FAN_CLOSE_WRITE);
  const std::vector<Case> cases = {
      {"two records", two, 0, {5, 6}},
      {"overflow notice skipped", Record(0, FAN_NOFD, FAN_Q_OVERFLOW) + Record(12, 7, FAN_OPEN_PERM), 0, {7}},
      {"short read", two.substr(0, 30), StatusCode::InvalidFormat, {}},
      {"not a multiple of the record", two + "x", StatusCode::InvalidFormat, {}},
      {"empty read", "", StatusCode::InvalidFormat, {}},
      {"other version stops the walk", Record(10, 5, FAN_OPEN_PERM) + Record(11, 6, FAN_OPEN_PERM, 2),
       StatusCode::InvalidFormat, {5}},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> fds;
    const StatusCode status = WalkFanotifyRecords(
        c.data.data(), static_cast<ssize_t>(c.data.size()), [&](const FanotifyRecord& record) {
          fds.push_back(record.fd);
        });
    EXPECT_EQ(static_cast<int32_t>(status), c.status) << c.name;
    EXPECT_EQ(fds, c.fds) << c.name;
  }
}

TEST(FanotifyRecords, RecordsCarryPidAndMask) {
  const std::string data = Record(42, 9, FAN_OPEN_EXEC_PERM);
  FanotifyRecord seen{};
  ASSERT_EQ(WalkFanotifyRecords(data.data(), static_cast<ssize_t>(data.size()),
                                [&](const FanotifyRecord& record) { seen = record; }),
            0);
  EXPECT_EQ(seen.pid, 42);
  EXPECT_EQ(seen.fd, 9);
  EXPECT_EQ(seen.mask, static_cast<uint64_t>(FAN_OPEN_EXEC_PERM));
}

}  // namespace
