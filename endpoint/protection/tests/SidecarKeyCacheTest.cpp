#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Buffer.h"
#include "QuarantineMetadata.h"
#include "SidecarKeyCache.h"
#include "System.h"
#include "support/QuarantineHost.h"

namespace {

std::string SidecarKeyHex(const Buffer& key) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < key.GetSize(); ++i) {
    hex += digits[key.GetData()[i] >> 4];
    hex += digits[key.GetData()[i] & 15];
  }
  return hex;
}

std::string FreshSidecarKey() {
  Buffer key;
  EXPECT_EQ(QuarantineMetadata::SidecarKey(key), 0);
  return SidecarKeyHex(key);
}

// Puts the host-key input setting back whatever a case did to it.
struct KeptHostKeyInput {
  Buffer previous = System::GetHostKeyInput();
  ~KeptHostKeyInput() { System::SetHostKeyInput(previous); }
};

TEST(SidecarKeyCacheTest, DerivesAgainOnlyWhenAnInputChanges) {
  struct Case {
    const char* name;
    std::function<void(QuarantineHost& host)> change;
    bool keyChanges;
  };
  const Case cases[] = {
      {"nothing", nullptr, false},
      {"machine id replaced",
       [](QuarantineHost& host) { host.SetMachineId("0123456789abcdef0123456789abcdef"); }, true},
      {"machine id rewritten with the same text",
       [](QuarantineHost& host) { host.SetMachineId("5d41402abc4b2a76b9719d911017c592"); }, false},
      {"root mounted from an overlay",
       [](QuarantineHost& host) { host.SetMounts({{"/", "overlay"}}); }, true},
      {"a hardware id appears",
       [](QuarantineHost& host) {
         host.PutHostFile("/sys/class/dmi/id/product_uuid", "4c4c4544-0031-3510-8052-b4c04f4e4b32\n");
       },
       true},
      {"host-key input setting",
       [](QuarantineHost&) {
         Buffer input(std::string(64, 'k'));
         System::SetHostKeyInput(input);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeptHostKeyInput kept;
    QuarantineHost host;
    SidecarKeyCache cache;
    Buffer first;
    ASSERT_EQ(cache.Get(first), 0);
    EXPECT_EQ(SidecarKeyHex(first), FreshSidecarKey());
    Buffer again;
    ASSERT_EQ(cache.Get(again), 0);
    EXPECT_EQ(cache.Derivations(), 1u) << "an unchanged host is not read again";
    EXPECT_EQ(SidecarKeyHex(again), SidecarKeyHex(first));

    if (c.change) c.change(host);
    Buffer after;
    ASSERT_EQ(cache.Get(after), 0);
    EXPECT_EQ(cache.Derivations(), c.change ? 2u : 1u);
    EXPECT_EQ(SidecarKeyHex(after), FreshSidecarKey()) << "the key of the host as it is now";
    EXPECT_EQ(SidecarKeyHex(after) != SidecarKeyHex(first), c.keyChanges);
    EXPECT_TRUE(after.sensitive);
  }
}

TEST(SidecarKeyCacheTest, AnotherHostTreeGetsItsOwnKey) {
  QuarantineHost first;
  SidecarKeyCache cache;
  Buffer key;
  ASSERT_EQ(cache.Get(key), 0);
  const std::string firstKey = SidecarKeyHex(key);
  {
    QuarantineHost second;
    second.SetMachineId("ffffffffffffffffffffffffffffffff");
    ASSERT_EQ(cache.Get(key), 0);
    EXPECT_NE(SidecarKeyHex(key), firstKey);
    EXPECT_EQ(SidecarKeyHex(key), FreshSidecarKey());
  }
  ASSERT_EQ(cache.Get(key), 0);
  EXPECT_EQ(SidecarKeyHex(key), firstKey);
  EXPECT_EQ(cache.Derivations(), 3u);
}

TEST(SidecarKeyCacheTest, FailureKeepsNoKeyAndIsRetried) {
  QuarantineHost host;
  SidecarKeyCache cache;
  Buffer key;
  ASSERT_EQ(cache.Get(key), 0);
  const std::string before = SidecarKeyHex(key);
  // With no machine id and nothing else to go by, the host has no identity to derive from.
  ASSERT_EQ(unlink(HostPaths::Get("/etc/machine-id").c_str()), 0);
  Buffer failed;
  EXPECT_NE(cache.Get(failed), 0);
  EXPECT_EQ(failed.GetSize(), 0u);
  host.SetMachineId("5d41402abc4b2a76b9719d911017c592");
  ASSERT_EQ(cache.Get(key), 0);
  EXPECT_EQ(SidecarKeyHex(key), before);
}

}  // namespace
