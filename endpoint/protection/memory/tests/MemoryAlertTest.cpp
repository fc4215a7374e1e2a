#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Buffer.h"
#include "CompressLib.h"
#include "MemoryReader.h"
#include "Value.h"
#include "support/LogCapture.h"
#include "support/MemoryScanFixture.h"

namespace {

constexpr uint64_t kExcerptSize = 4194304;
constexpr uint64_t kChunkAddress = 0x7f0000100000;

std::shared_ptr<YaraMatch> MatchAt(const std::string& threat, uint64_t offset, int32_t length,
                                   const std::string& set = "memoryscan-production") {
  auto match = std::make_shared<YaraMatch>();
  match->ruleName = threat + "_rule";
  match->threatName = threat;
  match->ruleSetIdentifier = set;
  match->ruleId = "id-" + threat;
  auto piece = std::make_shared<YaraStringMatch>();
  piece->fixedOffset = offset;
  piece->matchLength = length;
  piece->matchData = "m";
  match->matches.push_back(piece);
  return match;
}

// A chunk whose bytes tell their own offset, so an excerpt shows where it came from.
std::shared_ptr<Buffer> CountingChunk(size_t size) {
  auto buffer = std::make_shared<Buffer>();
  buffer->Resize(size);
  for (size_t i = 0; i < size; ++i) buffer->GetData()[i] = static_cast<uint8_t>((i * 7) >> 3);
  return buffer;
}

MemoryRegionInfo AnonymousChunkInfo() {
  MemoryRegionInfo info;
  info.address = kChunkAddress;
  info.regionStart = kChunkAddress - 0x1000;
  info.regionSize = 64 * 1024 * 1024;
  info.regionKind = "ANON";
  info.mappingStart = kChunkAddress - 0x1000;
  info.mappingSize = 64 * 1024 * 1024;
  info.mappingFlags = "rd wr ex mr mw me ac";
  return info;
}

class MemoryAlertTest : public MemoryScanFixture {
 protected:
  static void CollectSamples(bool on) {
    MemoryProtectionSettings& settings = MemoryProtection::Settings();
    ScopedLock held(settings.lock);
    settings.configured = true;
    settings.collectSample = on;
  }

  // The alert a context with one match gives through the region and alert steps.
  std::shared_ptr<Value::Map> AlertFor(const std::string& threat, bool production,
                                       bool prevention = false) {
    MemoryScanContext context;
    context.prevention = prevention;
    auto match = MatchAt(threat, 10, 4,
                         production ? "memoryscan-production" : "memoryscan-diagnostic");
    (production ? context.productionMatches : context.diagnosticMatches).push_back(match);
    EXPECT_EQ(MemoryScan::AddRegionDetails(context, CountingChunk(4096), AnonymousChunkInfo(),
                                           production),
              StatusCode::Success);
    auto alert = std::make_shared<Value::Map>();
    EXPECT_EQ(MemoryScan::BuildAlert(context, alert.get(), production), StatusCode::Success);
    EXPECT_FALSE(production ? context.productionRegion : context.diagnosticRegion);
    return alert;
  }

  static bool HasExcerpt(const Value::Map& alert) {
    bool present = false;
    alert.GetAtPath("process.Ext.memory_region.bytes_compressed_present", present);
    Value::Map region;
    alert.GetAtPath("process.Ext.memory_region", region);
    EXPECT_EQ(region.Contains("bytes_compressed"), present);
    return present;
  }
};

TEST_F(MemoryAlertTest, TitlesTypesAndScores) {
  struct Case {
    bool production, prevention;
    const char* title;
    const char* type;
    uint64_t risk;
  };
  const Case cases[] = {
      {true, true, "Memory Threat Prevention Alert", "denied", 73},
      {true, false, "Memory Threat Detection Alert", "allowed", 99},
      {false, true, "Memory Threat Detection Alert", "allowed", 99},
  };
  for (const Case& c : cases) {
    MemoryScanContext context;
    context.prevention = c.prevention;
    Value::Map alert;
    ASSERT_EQ(MemoryScan::BuildAlert(context, &alert, c.production), StatusCode::Success);
    // Run twice: the lists take each text once.
    ASSERT_EQ(MemoryScan::BuildAlert(context, &alert, c.production), StatusCode::Success);
    std::string message, code;
    std::vector<std::string> types, categories;
    uint64_t risk = 0, severity = 0;
    alert.GetString("message", message);
    alert.GetAtPath("event.code", code);
    alert.GetAtPath("event.risk_score", risk);
    alert.GetAtPath("event.severity", severity);
    Value::Map event;
    alert.GetMap("event", event);
    event.GetStringVector("type", types);
    event.GetStringVector("category", categories);
    EXPECT_EQ(message, c.title);
    EXPECT_EQ(code, "memory_signature");
    EXPECT_EQ(types, (std::vector<std::string>{"start", c.type})) << c.title;
    EXPECT_EQ(categories, std::vector<std::string>{"process"});
    EXPECT_EQ(risk, c.risk);
    EXPECT_EQ(severity, c.risk);
    EXPECT_FALSE(alert.Contains("process")) << "no region, no memory section";
  }
  MemoryScanContext empty;
  EXPECT_EQ(MemoryScan::BuildAlert(empty, nullptr, true), StatusCode::InvalidParameter);
}

TEST_F(MemoryAlertTest, ExcerptWindowsAroundTheFirstMatch) {
  struct Case {
    const char* what;
    size_t chunk;
    uint64_t offset;
    int32_t length;
    uint64_t windowStart;
    uint64_t windowLength;
  };
  const size_t big = 32 * 1024 * 1024;
  const uint64_t middle = big / 2;
  const Case cases[] = {
      {"match at 0", big, 0, 16, 0, kExcerptSize},
      {"mid-chunk", big, middle, 100, middle - (kExcerptSize - 100) / 2, kExcerptSize},
      {"small chunk", 100000, 5000, 8, 0, 100000},
  };
  for (const Case& c : cases) {
    MemoryScanContext context;
    context.productionMatches.push_back(MatchAt("Threat.A", c.offset, c.length));
    const std::shared_ptr<Buffer> chunk = CountingChunk(c.chunk);
    ASSERT_EQ(MemoryScan::AddRegionDetails(context, chunk, AnonymousChunkInfo(), true),
              StatusCode::Success)
        << c.what;
    ASSERT_TRUE(context.productionRegion);
    EXPECT_FALSE(context.diagnosticRegion);
    const Value::Map& region = *context.productionRegion;
    uint64_t address = 0, offset = 0, base = 0;
    region.GetU64("bytes_address", address);
    region.GetU64("bytes_allocation_offset", offset);
    region.GetU64("allocation_base", base);
    EXPECT_EQ(address, kChunkAddress + c.windowStart) << c.what;
    EXPECT_EQ(offset, address - base) << c.what;
    EXPECT_FALSE(region.Contains("mapped_path"));
    std::string flags;
    region.GetString("region_protection", flags);
    EXPECT_EQ(flags, "rd wr ex mr mw me ac");
    Buffer compressed;
    ASSERT_EQ(region.GetBytes("bytes_compressed", compressed), StatusCode::Success) << c.what;
    Buffer window;
    ASSERT_EQ(CompressLib::DecompressBuffer(compressed, c.windowLength, window),
              StatusCode::Success)
        << c.what;
    ASSERT_EQ(window.GetSize(), c.windowLength) << c.what;
    EXPECT_EQ(0, memcmp(window.GetData(), chunk->GetData() + c.windowStart, c.windowLength))
        << c.what;
  }
}

TEST_F(MemoryAlertTest, RegionDetailsRefuseWhatCannotBeExcerpted) {
  LogCapture log;
  MemoryScanContext context;
  const MemoryRegionInfo info = AnonymousChunkInfo();
  EXPECT_EQ(MemoryScan::AddRegionDetails(context, nullptr, info, true),
            StatusCode::InvalidParameter);
  EXPECT_EQ(MemoryScan::AddRegionDetails(context, CountingChunk(64), info, true),
            StatusCode::InvalidState);
  auto bare = MatchAt("Threat.B", 0, 4);
  bare->matches.clear();
  context.productionMatches.push_back(bare);
  EXPECT_EQ(MemoryScan::AddRegionDetails(context, CountingChunk(64), info, true),
            StatusCode::InvalidState);
  context.productionMatches = {MatchAt("Threat.B", 60, 10)};
  EXPECT_NE(MemoryScan::AddRegionDetails(context, CountingChunk(64), info, true),
            StatusCode::Success);
  EXPECT_NE(MemoryScan::AddRegionDetails(context, std::make_shared<Buffer>(), info, true),
            StatusCode::Success);
  EXPECT_EQ(log.Count("Unable to compute offset. size: 64 matchLength: 10, matchOffset: 60"), 1u);
  EXPECT_FALSE(context.productionRegion);
}

TEST_F(MemoryAlertTest, FileMemoryNamesItsMapping) {
  MemoryScanContext context;
  context.diagnosticMatches.push_back(MatchAt("Threat.F", 0, 4, "memoryscan-diagnostic"));
  MemoryRegionInfo info = AnonymousChunkInfo();
  info.regionKind = "FILE";
  info.mappedPath = "/usr/lib/libmarked.so";
  ASSERT_EQ(MemoryScan::AddRegionDetails(context, CountingChunk(256), info, false),
            StatusCode::Success);
  ASSERT_TRUE(context.diagnosticRegion);
  std::string path, kind;
  context.diagnosticRegion->GetString("mapped_path", path);
  context.diagnosticRegion->GetString("allocation_type", kind);
  EXPECT_EQ(path, "/usr/lib/libmarked.so");
  EXPECT_EQ(kind, "FILE");
}

TEST_F(MemoryAlertTest, ExcerptsGoOutOncePerDayAndOnlyWithSamplesOn) {
  CollectSamples(true);
  const auto first = AlertFor("Threat.Day", true);
  EXPECT_TRUE(HasExcerpt(*first));
  std::string name;
  first->GetAtPath("process.Ext.memory_region.malware_signature.primary.signature.name", name);
  EXPECT_EQ(name, "Threat.Day");
  std::string message;
  first->GetString("message", message);
  EXPECT_EQ(message, "Memory Threat Detection Alert: Threat.Day");
  clockMs += 86400000 - 1;
  EXPECT_FALSE(HasExcerpt(*AlertFor("Threat.Day", true)));
  // Other names, and the other set, are remembered apart.
  EXPECT_TRUE(HasExcerpt(*AlertFor("Threat.Other", true)));
  EXPECT_TRUE(HasExcerpt(*AlertFor("Threat.Day", false)));
  clockMs += 2;
  EXPECT_TRUE(HasExcerpt(*AlertFor("Threat.Day", true)));

  // With samples off no memory leaves the host, from either set.
  CollectSamples(false);
  EXPECT_FALSE(HasExcerpt(*AlertFor("Threat.Off", true)));
  EXPECT_FALSE(HasExcerpt(*AlertFor("Threat.Off", false)));
}

TEST(MemorySampleCacheTest, CapacityAndHourlyPrune) {
  MemorySampleCache cache;
  cache.capacity = 3;
  uint64_t now = 1000;
  for (const char* names : {"a", "b", "c"}) EXPECT_TRUE(cache.Admit(names, true, now++));
  // Full and nothing expired: the entry that expires first goes.
  EXPECT_TRUE(cache.Admit("d", true, now));
  EXPECT_EQ(cache.entries.size(), 3u);
  EXPECT_EQ(cache.entries.count("a"), 0u);
  EXPECT_FALSE(cache.Admit("b", true, now));
  // An expired entry is pruned at the first lookup an hour after the last prune, even one
  // never asked for again.
  MemorySampleCache hourly;
  hourly.lifetimeMs = 10;
  now = 5000;
  EXPECT_TRUE(hourly.Admit("e", true, now));
  EXPECT_TRUE(hourly.Admit("e", true, now + 11));
  EXPECT_TRUE(hourly.Admit("old", true, now + 20));
  hourly.lastPrune = now;
  now += MemorySampleCache::kPrunePeriodMs;
  EXPECT_FALSE(hourly.Admit("x", false, now));
  EXPECT_EQ(hourly.entries.size(), 2u) << "not yet an hour";
  ++now;
  EXPECT_FALSE(hourly.Admit("x", false, now));
  EXPECT_TRUE(hourly.entries.empty());
  EXPECT_EQ(hourly.lastPrune, now);
}

}  // namespace
