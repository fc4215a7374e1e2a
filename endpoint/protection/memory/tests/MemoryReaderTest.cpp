#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "Buffer.h"
#include "HostPaths.h"
#include "MemoryReader.h"
#include "support/SignatureArtifacts.h"
#include "Value.h"
#include "support/LogCapture.h"
#include "support/MemoryChild.h"
#include "support/MemoryScanFixture.h"
#include "support/ScratchDir.h"

namespace {

const size_t kReaderPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));

struct ReadRegion {
  uint64_t start;
  uint64_t size;
  std::string kind;
};

std::vector<ReadRegion> RegionsOf(pid_t pid, bool sharedDirty) {
  MemoryReader reader(pid, sharedDirty);
  std::vector<ReadRegion> regions;
  uint64_t start = 0;
  uint64_t size = 0;
  while (reader.NextRegion(start, size) == StatusCode::Success) {
    regions.push_back({start, size, reader.CurrentKind()});
  }
  return regions;
}

const ReadRegion* RegionAt(const std::vector<ReadRegion>& regions, uint64_t address) {
  for (const ReadRegion& region : regions) {
    if (address >= region.start && address - region.start < region.size) return &region;
  }
  return nullptr;
}

uint64_t VdsoStart(pid_t pid) {
  std::vector<ProcFile::MemoryRegion> entries;
  ProcFile::ReadSmaps(pid, entries);
  for (const auto& entry : entries) {
    if (entry.path == "[vdso]") return entry.start;
  }
  return 0;
}

class MemoryReaderTest : public MemoryScanFixture {
 protected:
  ScratchDir dir;
  std::string FilePages(const std::string& name, size_t pages) {
    return dir.Put(name, std::string(pages * kReaderPage, 'f'));
  }
};

TEST_F(MemoryReaderTest, ChoosesExecutableDirtyRegionsOfAChild) {
  MemoryChildLayout layout;
  layout.rwxBytes = 2 * kReaderPage;
  layout.textFile = FilePages("lib.so", 3);
  layout.cleanTextFile = FilePages("clean.so", 1);
  layout.cleanExecAnon = true;
  MemoryChild child(layout);
  ASSERT_TRUE(child.Running());
  const MemoryChildAddresses& at = child.Addresses();

  for (bool sharedDirty : {false, true}) {
    const std::vector<ReadRegion> regions = RegionsOf(child.Pid(), sharedDirty);
    const ReadRegion* rwx = RegionAt(regions, at.rwx);
    ASSERT_NE(rwx, nullptr) << sharedDirty;
    EXPECT_EQ(rwx->start, at.rwx);
    EXPECT_EQ(rwx->size, 2 * kReaderPage);
    EXPECT_EQ(rwx->kind, "ANON");
    // The library's run starts at its first mapping and ends with the dirty text; the data
    // page after it is not read.
    const ReadRegion* text = RegionAt(regions, at.text + kReaderPage);
    ASSERT_NE(text, nullptr) << sharedDirty;
    EXPECT_EQ(text->start, at.text);
    EXPECT_EQ(text->size, 2 * kReaderPage);
    EXPECT_EQ(text->kind, "FILE");
    EXPECT_EQ(RegionAt(regions, at.text + 2 * kReaderPage), nullptr);
    EXPECT_EQ(RegionAt(regions, at.cleanText), nullptr) << sharedDirty;
    EXPECT_EQ(RegionAt(regions, at.cleanAnon) != nullptr, sharedDirty);
    const uint64_t vdso = VdsoStart(child.Pid());
    if (vdso != 0) {
      EXPECT_EQ(RegionAt(regions, vdso), nullptr) << sharedDirty;
    }
  }
}

TEST_F(MemoryReaderTest, GoneProcessesAndFinishedReadersGiveNoRegion) {
  MemoryChildLayout layout;
  layout.rwxBytes = kReaderPage;
  MemoryChild child(layout);
  ASSERT_TRUE(child.Running());
  uint64_t start = 0;
  uint64_t size = 0;
  MemoryReader finished(child.Pid(), false);
  finished.Finish();
  EXPECT_EQ(finished.NextRegion(start, size), StatusCode::Completed);
  const pid_t pid = child.Pid();
  child.Kill();
  MemoryReader gone(pid, false);
  EXPECT_EQ(gone.NextRegion(start, size), StatusCode::Completed);
  EXPECT_EQ(gone.NextRegion(start, size), StatusCode::Completed);
}

TEST_F(MemoryReaderTest, ReadsAreCheckedAndDescribeTheirMapping) {
  MemoryChildLayout layout;
  layout.rwxBytes = kReaderPage;
  layout.markerOffset = 10;
  MemoryChild child(layout);
  ASSERT_TRUE(child.Running());
  MemoryReader reader(child.Pid(), false);
  uint64_t start = 0;
  uint64_t size = 0;
  while (reader.NextRegion(start, size) == StatusCode::Success && start != child.Addresses().rwx) {
  }
  ASSERT_EQ(start, child.Addresses().rwx);
  MemoryRegionInfo info;
  Buffer small;
  small.Resize(8);
  EXPECT_EQ(reader.Read(nullptr, start, 8, info), StatusCode::InvalidParameter);
  EXPECT_EQ(reader.Read(&small, start, 16, info), StatusCode::BufferTooSmall);
  Buffer whole;
  whole.Resize(size);
  ASSERT_EQ(reader.Read(&whole, start, size, info), StatusCode::Success);
  const std::string marker = MemoryMarkerBytes();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(whole.GetData()) + 10, marker.size()), marker);
  EXPECT_EQ(info.address, start);
  EXPECT_EQ(info.regionStart, start);
  EXPECT_EQ(info.mappingStart, start);
  EXPECT_EQ(info.mappingSize, size);
  EXPECT_EQ(info.regionKind, "ANON");
  EXPECT_TRUE(info.mappedPath.empty());
  EXPECT_NE(info.mappingFlags.find("ex"), std::string::npos) << info.mappingFlags;
}

TEST(MemoryIteratorTest, ChunksOverlapAcrossLargeRegions) {
  struct Case {
    uint64_t regionSize;
    std::vector<std::pair<uint64_t, uint64_t>> chunks;  // offset, length
  };
  const uint64_t mib = 1024 * 1024;
  const uint64_t overlap = MemoryIterator::kOverlap;
  const Case cases[] = {
      {70 * mib, {{0, 32 * mib}, {32 * mib - overlap, 32 * mib},
                  {64 * mib - 2 * overlap, 6 * mib + 2 * overlap}}},
      {32 * mib, {{0, 32 * mib}}},
      {32 * mib + 1, {{0, 32 * mib}, {32 * mib - overlap, overlap + 1}}},
      {4096, {{0, 4096}}},
  };
  for (const Case& c : cases) {
    // A reader of a process that cannot exist: every read fails, the advance still happens.
    MemoryIterator iterator(std::make_unique<MemoryReader>(0x7ffffff0, false));
    iterator.address = 0x10000;
    iterator.remaining = c.regionSize;
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    while (iterator.remaining > 0) {
      const uint64_t offset = iterator.address - 0x10000;
      std::shared_ptr<Buffer> buffer;
      MemoryRegionInfo info;
      EXPECT_NE(iterator.NextBuffer(buffer, info), StatusCode::Success);
      ASSERT_TRUE(buffer);
      seen.emplace_back(offset, buffer->GetSize());
      ASSERT_LT(seen.size(), 10u);
    }
    EXPECT_EQ(seen, c.chunks) << c.regionSize;
  }
  // A chunk's buffer is reused only when nothing else holds it.
  MemoryIterator reusing(std::make_unique<MemoryReader>(0x7ffffff0, false));
  reusing.remaining = 3 * 4096;
  reusing.chunkSize = 4096;
  std::shared_ptr<Buffer> first;
  MemoryRegionInfo firstInfo;
  reusing.NextBuffer(first, firstInfo);
  const Buffer* firstAddress = first.get();
  reusing.Recycle(first);
  EXPECT_FALSE(first);
  std::shared_ptr<Buffer> second;
  reusing.NextBuffer(second, firstInfo);
  EXPECT_EQ(second.get(), firstAddress);
  const std::shared_ptr<Buffer> kept = second;
  reusing.Recycle(second);
  std::shared_ptr<Buffer> third;
  reusing.NextBuffer(third, firstInfo);
  EXPECT_NE(third.get(), kept.get());

  MemoryIterator none(nullptr);
  std::shared_ptr<Buffer> buffer;
  MemoryRegionInfo info;
  EXPECT_EQ(none.NextBuffer(buffer, info), StatusCode::InvalidState);
  MemoryIterator given(std::make_unique<MemoryReader>(1, false));
  buffer = std::make_shared<Buffer>();
  EXPECT_EQ(given.NextBuffer(buffer, info), StatusCode::InvalidParameter);
}

class MemoryScanProcessTest : public MemoryScanFixture {
 protected:
  void SetUp() override {
    MemoryScanFixture::SetUp();
    MemoryScan::State().hooks.pauseMs = 0;
    key = LoadForTest(
        {{"memoryscan-production", SignatureArtifactOf("1", {MemoryMarkerRule("production_marker")})},
         {"memoryscan-diagnostic", SignatureArtifactOf("2", {MemoryMarkerRule("diagnostic_marker")})}});
  }

  MemoryScanContext ContextFor(pid_t pid) {
    MemoryScanContext context;
    context.production = true;
    context.diagnostic = true;
    context.event = ProcessEventOf(pid, "exec");
    context.key = key;
    return context;
  }

  ScopedYaraInstance yara;
  YaraRuleSetKey key;
  ScratchDir dir;
};

TEST_F(MemoryScanProcessTest, FindsTheMarkerInAnonymousAndFileMemory) {
  struct Case {
    bool inFile;
    const char* kind;
  };
  for (const Case& c : {Case{false, "ANON"}, Case{true, "FILE"}}) {
    MemoryChildLayout layout;
    if (c.inFile) {
      layout.textFile = dir.Put("marked.so", std::string(3 * kReaderPage, 'g'));
    } else {
      layout.rwxBytes = 4 * kReaderPage;
      layout.markerOffset = kReaderPage + 7;
    }
    MemoryChild child(layout);
    ASSERT_TRUE(child.Running());
    MemoryScanContext context = ContextFor(child.Pid());
    MemoryScan::ScanProcess(context);
    ASSERT_EQ(context.productionMatches.size(), 1u) << c.kind;
    ASSERT_EQ(context.diagnosticMatches.size(), 1u) << c.kind;
    EXPECT_EQ(context.productionMatches[0]->ruleName, "production_marker");
    EXPECT_EQ(context.diagnosticMatches[0]->ruleName, "diagnostic_marker");
    ASSERT_TRUE(context.productionRegion) << c.kind;
    ASSERT_TRUE(context.diagnosticRegion) << c.kind;
    const Value::Map& region = *context.productionRegion;
    const uint64_t base = c.inFile ? child.Addresses().text : child.Addresses().rwx;
    std::string kind;
    uint64_t allocationBase = 0, address = 0, regionBase = 0, allocationOffset = 1;
    region.GetString("allocation_type", kind);
    region.GetU64("allocation_base", allocationBase);
    region.GetU64("bytes_address", address);
    region.GetU64("region_base", regionBase);
    region.GetU64("bytes_allocation_offset", allocationOffset);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(allocationBase, base);
    // The chunk is smaller than the excerpt: all of it, from its start.
    EXPECT_EQ(address, base);
    EXPECT_EQ(allocationOffset, 0u);
    EXPECT_EQ(regionBase, base);
    EXPECT_EQ(region.Contains("mapped_path"), c.inFile);
  }
}

TEST_F(MemoryScanProcessTest, SeventyMebibytesAreReadInThreeChunks) {
  const uint64_t mib = 1024 * 1024;
  MemoryChildLayout layout;
  layout.rwxBytes = 70 * mib;
  layout.markerOffset = 50 * mib;
  MemoryChild child(layout);
  ASSERT_TRUE(child.Running());
  MemoryScanContext context = ContextFor(child.Pid());
  context.diagnostic = false;
  std::vector<uint64_t> sizes;
  MemoryScan::State().hooks.afterChunk = [&] { sizes.push_back(context.bytesRead); };
  MemoryScan::ScanProcess(context);
  // Chunks of the child's other executable dirty regions may come before or after; the big
  // region gives exactly three.
  uint64_t previous = 0;
  std::vector<uint64_t> bigChunks;
  for (uint64_t total : sizes) {
    const uint64_t chunk = total - previous;
    previous = total;
    if (chunk >= 6 * mib) bigChunks.push_back(chunk);
  }
  EXPECT_EQ(bigChunks, (std::vector<uint64_t>{32 * mib, 32 * mib, 6 * mib + 2 * MemoryIterator::kOverlap}));
  ASSERT_EQ(context.productionMatches.size(), 1u);
}

TEST_F(MemoryScanProcessTest, ChildThatExitsOrUnmapsMidScanKeepsTheMatches) {
  const uint64_t mib = 1024 * 1024;
  for (bool exits : {true, false}) {
    LogCapture log;
    MemoryChildLayout layout;
    layout.rwxBytes = 40 * mib;
    layout.markerOffset = 1000;
    MemoryChild child(layout);
    ASSERT_TRUE(child.Running());
    MemoryScanContext context = ContextFor(child.Pid());
    const uint64_t start = child.Addresses().rwx;
    bool happened = false;
    size_t laterChunksInRegion = 0;
    MemoryScan::State().hooks.afterChunk = [&] {
      if (happened) {
        if (context.lastChunkAddress - start < layout.rwxBytes) ++laterChunksInRegion;
        return;
      }
      if (context.productionMatches.empty()) return;
      happened = true;
      if (exits) {
        child.Kill();
      } else {
        ASSERT_TRUE(child.Unmap());
      }
    };
    MemoryScan::ScanProcess(context);
    EXPECT_EQ(context.productionMatches.size(), 1u) << exits;
    EXPECT_TRUE(happened) << exits;
    EXPECT_EQ(laterChunksInRegion, 0u) << exits;
    EXPECT_EQ(log.Count("Unable to scan process memory: "), exits ? 1u : 0u) << exits;
  }
}

TEST_F(MemoryScanProcessTest, StopEndsTheScanWithinThePause) {
  const uint64_t mib = 1024 * 1024;
  MemoryChildLayout layout;
  layout.rwxBytes = 80 * mib;
  MemoryChild child(layout);
  ASSERT_TRUE(child.Running());
  MemoryScanState& state = MemoryScan::State();
  state.hooks.pauseMs = 60000;
  MemoryScanContext context = ContextFor(child.Pid());
  state.hooks.afterChunk = [&] {
    state.stop = true;
    state.stopEvent.SignalStop();
  };
  const auto began = std::chrono::steady_clock::now();
  MemoryScan::ScanProcess(context);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  EXPECT_EQ(context.chunksRead, 1u);
}

TEST_F(MemoryScanProcessTest, HostileOrUnreadableProcfsEndsTheScanQuietly) {
  // A procfs tree whose smaps lists regions but whose mem file cannot be opened, and one whose
  // smaps is garbage.
  const std::string pid = "4321";
  ASSERT_EQ(mkdir((dir / "proc").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "proc/" + pid).c_str(), 0755), 0);
  dir.Put("proc/" + pid + "/smaps",
          "7f0000000000-7f0000002000 rwxp 00000000 00:00 0\n"
          "Size:                  8 kB\nRss:                   8 kB\n"
          "Private_Dirty:         8 kB\nShared_Dirty:          0 kB\nVmFlags: rd wr ex\n");
  const std::string previous = HostPaths::GetRoot();
  struct Case {
    const char* smaps;
    const char* logged;
  };
  const Case cases[] = {
      {nullptr, "Unable to scan process memory: "},
      {"\xff\xfe not smaps at all\n-1-2 zz\nSize: many\n", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    if (c.smaps != nullptr) dir.Put("proc/" + pid + "/smaps", c.smaps);
    LogCapture log;
    HostPaths::SetRoot(dir.Path());
    MemoryScanContext context = ContextFor(4321);
    MemoryScan::ScanProcess(context);
    HostPaths::SetRoot(previous);
    EXPECT_EQ(context.chunksRead, 0u);
    EXPECT_TRUE(context.productionMatches.empty());
    if (c.logged != nullptr) {
      EXPECT_EQ(log.Count(c.logged), 1u);
    }
  }
}

TEST_F(MemoryScanProcessTest, UnregisteredRuleSetsReadEverythingAndFindNothing) {
  MemoryChildLayout layout;
  layout.rwxBytes = kReaderPage;
  MemoryChild child(layout);
  ASSERT_TRUE(child.Running());
  MemoryScanContext context = ContextFor(child.Pid());
  context.key = YaraRuleSetKey{"not-loaded", "0"};
  MemoryScan::ScanProcess(context);
  EXPECT_GE(context.chunksRead, 1u);
  EXPECT_TRUE(context.productionMatches.empty());
  EXPECT_TRUE(context.diagnosticMatches.empty());
}

}  // namespace
