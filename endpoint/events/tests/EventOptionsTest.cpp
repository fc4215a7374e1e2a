#include "EventOptions.h"

#include <gtest/gtest.h>

#include <thread>

#include "Trust.h"
#include "Value.h"

namespace {

bool AnySet(const EventOptions& o) {
  return o.SessionData.Get() || o.ExcludeLocalNetworkEvents.Get() ||
         o.DeduplicateNetworkEvents.Get() || o.DeduplicateBelowBytes.Get() != 0 ||
         o.AncestryInAllEvents.Get() || o.CaptureCommandLine.Get() || o.MaxHashSizeSet.Get() ||
         o.MaxHashSizeMb.Get() != 0 || o.HashMd5.Get() || o.HashSha1.Get() || o.HashSha256.Get();
}

// Before the first policy nothing is deduplicated, hashed or copied, whatever the section
// reader's defaults are.
TEST(EventOptionsTest, EverythingIsOffUntilConfiguredAndResetTurnsItOffAgain) {
  EventOptions options;
  EXPECT_FALSE(AnySet(options));
  options.DeduplicateNetworkEvents.Set(true);
  options.DeduplicateBelowBytes.Set(1048576);
  options.HashSha256.Set(true);
  EXPECT_TRUE(AnySet(options));
  options.Reset();
  EXPECT_FALSE(AnySet(options));
}

TEST(EventOptionsTest, TheConfigurationWritesWhileTheEnrichmentReads) {
  EventOptions options;
  std::thread writer([&] {
    for (uint64_t i = 1; i <= 10000; ++i) {
      options.DeduplicateBelowBytes.Set(i);
      options.SessionData.Set(i % 2 == 0);
    }
  });
  uint64_t last = 0;
  while (last < 10000) {
    const uint64_t seen = options.DeduplicateBelowBytes.Get();
    EXPECT_GE(seen, last) << "one option is never seen going back";
    last = seen;
    options.SessionData.Get();
  }
  writer.join();
}

TEST(TrustTest, NothingIsTrustedWithoutLists) {
  Value::Map document;
  Trust::Reset();
  EXPECT_FALSE(Trust::HasEntries());
  EXPECT_FALSE(Trust::IsTrusted(document));
}

}  // namespace
