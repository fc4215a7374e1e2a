#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CapabilityNames.h"

namespace {

using Names = std::vector<std::string>;

TEST(CapabilityNamesFromMaskTest, NamesOfTheSetBitsInAscendingOrder) {
  const struct {
    uint64_t mask;
    Names names;
  } cases[] = {
      {0, {}},
      {1, {"CAP_CHOWN"}},
      {(uint64_t{1} << 21) | 1, {"CAP_CHOWN", "CAP_SYS_ADMIN"}},
      {uint64_t{1} << 31, {"CAP_SETFCAP"}},
      {uint64_t{1} << 40, {"CAP_CHECKPOINT_RESTORE"}},
      {uint64_t{1} << 41, {"41"}},
      {uint64_t{1} << 63, {"63"}},
      {(uint64_t{1} << 63) | (uint64_t{1} << 39), {"CAP_BPF", "63"}},
  };
  for (const auto& c : cases) EXPECT_EQ(CapabilityNamesFromMask(c.mask), c.names) << c.mask;
}

TEST(CapabilityNamesFromMaskTest, AllBitsGiveEveryKernelNameThenTheNumbers) {
  const Names names = CapabilityNamesFromMask(~uint64_t{0});
  ASSERT_EQ(names.size(), 64u);
  const char* kernel[] = {
      "CAP_CHOWN", "CAP_DAC_OVERRIDE", "CAP_DAC_READ_SEARCH", "CAP_FOWNER", "CAP_FSETID",
      "CAP_KILL", "CAP_SETGID", "CAP_SETUID", "CAP_SETPCAP", "CAP_LINUX_IMMUTABLE",
      "CAP_NET_BIND_SERVICE", "CAP_NET_BROADCAST", "CAP_NET_ADMIN", "CAP_NET_RAW",
      "CAP_IPC_LOCK", "CAP_IPC_OWNER", "CAP_SYS_MODULE", "CAP_SYS_RAWIO", "CAP_SYS_CHROOT",
      "CAP_SYS_PTRACE", "CAP_SYS_PACCT", "CAP_SYS_ADMIN", "CAP_SYS_BOOT", "CAP_SYS_NICE",
      "CAP_SYS_RESOURCE", "CAP_SYS_TIME", "CAP_SYS_TTY_CONFIG", "CAP_MKNOD", "CAP_LEASE",
      "CAP_AUDIT_WRITE", "CAP_AUDIT_CONTROL", "CAP_SETFCAP", "CAP_MAC_OVERRIDE",
      "CAP_MAC_ADMIN", "CAP_SYSLOG", "CAP_WAKE_ALARM", "CAP_BLOCK_SUSPEND", "CAP_AUDIT_READ",
      "CAP_PERFMON", "CAP_BPF", "CAP_CHECKPOINT_RESTORE"};
  static_assert(sizeof(kernel) / sizeof(kernel[0]) == 41);
  for (size_t i = 0; i < 41; ++i) EXPECT_EQ(names[i], kernel[i]) << i;
  for (size_t i = 41; i < 64; ++i) EXPECT_EQ(names[i], std::to_string(i));
}

}  // namespace

namespace {

TEST(CapabilitySetTest, NamesAreThoseOfTheMask) {
  for (const uint64_t mask : {uint64_t{0}, uint64_t{1}, (uint64_t{1} << 21) | 1,
                              uint64_t{1} << 41, ~uint64_t{0}, uint64_t{0xf0f0f0f0f0f0f0f0}}) {
    const CapabilitySet set(mask);
    EXPECT_EQ(set.Mask(), mask);
    EXPECT_EQ(set.Names(), CapabilityNamesFromMask(mask)) << mask;
    EXPECT_EQ(set.Size(), CapabilityNamesFromMask(mask).size()) << mask;
    EXPECT_EQ(set.Empty(), mask == 0) << mask;
    EXPECT_EQ(CapabilitySet(set.Names()), set) << "names give the mask back: " << mask;
  }
}

TEST(CapabilitySetTest, FromNames) {
  const struct {
    Names names;
    uint64_t mask;
  } cases[] = {
      {{}, 0},
      {{"CAP_CHOWN"}, 1},
      {{"CAP_SYS_ADMIN", "CAP_CHOWN"}, (uint64_t{1} << 21) | 1},
      {{"CAP_KILL", "CAP_KILL"}, uint64_t{1} << 5},
      {{"63", "41"}, (uint64_t{1} << 63) | (uint64_t{1} << 41)},
      {{"cap_chown", "CAP_NOPE", "", "64", "CAP_BPF"}, uint64_t{1} << 39},
  };
  for (const auto& c : cases) {
    const CapabilitySet set(c.names);
    EXPECT_EQ(set.Mask(), c.mask) << testing::PrintToString(c.names);
  }
}

TEST(CapabilitySetTest, PrintsItsNames) {
  EXPECT_EQ(testing::PrintToString(CapabilitySet((uint64_t{1} << 39) | 1)), "[CAP_CHOWN, CAP_BPF]");
  EXPECT_EQ(testing::PrintToString(CapabilitySet()), "[]");
}

}  // namespace
