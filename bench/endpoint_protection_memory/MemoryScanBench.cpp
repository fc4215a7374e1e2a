#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <yara.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../../endpoint/protection/memory/tests/support/MemoryChild.h"
#include "Buffer.h"
#include "MemoryReader.h"
#include "MemoryScan.h"
#include "Value.h"
#include "YaraLib.h"

namespace {

constexpr size_t kBenchRegion = 256u << 20;

// Twenty memory rules of the usual kinds, plus the marker.
std::string MemoryBenchArtifact() {
  Value::Map document;
  document.SetString("version", "1");
  std::vector<std::string> rules = {MemoryMarkerRule("bench_marker")};
  for (size_t i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 4) {
      case 0: rules.push_back("rule t" + n + " { strings: $a = \"marker-" + n + "\" condition: $a }"); break;
      case 1:
        rules.push_back("rule h" + n + " { strings: $a = { 4E 56 [2-6] " + std::to_string(10 + i) +
                        " 5A } condition: $a }");
        break;
      case 2: rules.push_back("rule r" + n + " { strings: $a = /id" + n + "=[0-9]{4,8};/ condition: $a }"); break;
      default: rules.push_back("rule c" + n + " { strings: $a = \"EvIl" + n + "\" nocase condition: $a }");
    }
  }
  for (const std::string& text : rules) {
    Value::Map rule;
    rule.SetStringVector("scan_context", {"memory"});
    rule.SetStringVector("arch_context", {"x86"});
    rule.SetString("yara_rule_data", text);
    document.AppendMap("yara_rules", rule);
  }
  return document.ToJson();
}

const YaraRuleSetKey& MemoryBenchKey() {
  static const YaraRuleSetKey key = [] {
    YaraLib::Create();
    YaraLib::Initialize();
    YaraRuleSetKey made;
    std::string message;
    const std::string json = MemoryBenchArtifact();
    if (YaraLib::LoadRules({{json, "memoryscan-production"}}, "memory", made, message) != 0) abort();
    return made;
  }();
  return key;
}

MemoryChild& BenchChild() {
  static MemoryChild* child = [] {
    MemoryChildLayout layout;
    layout.rwxBytes = kBenchRegion;
    layout.markerOffset = kBenchRegion - 4096;
    layout.rwxRandom = true;
    return new MemoryChild(layout);
  }();
  return *child;
}

// The child's region as one buffer, read once.
std::string RegionBytes(MemoryChild& child, benchmark::State& state) {
  std::string bytes(kBenchRegion, '\0');
  const int fd = open(("/proc/" + std::to_string(child.Pid()) + "/mem").c_str(), O_RDONLY);
  if (fd < 0 || pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(child.Addresses().rwx)) !=
                    static_cast<ssize_t>(bytes.size())) {
    state.SkipWithError("read failed");
  }
  if (fd >= 0) close(fd);
  return bytes;
}

void BM_ScanChildProcess(benchmark::State& state) {
  const YaraRuleSetKey& key = MemoryBenchKey();
  MemoryChild& child = BenchChild();
  MemoryScan::State().hooks.pauseMs = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    MemoryScanContext context;
    context.production = true;
    context.key = key;
    auto event = std::make_shared<ProcessEvent>(true);
    event->SetPid(child.Pid());
    context.event = event;
    MemoryScan::ScanProcess(context);
    if (context.productionMatches.empty()) state.SkipWithError("marker not found");
    bytes += context.bytesRead;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The same bytes, read once, scanned by libyara alone.
void BM_BareScanMemOfTheRegion(benchmark::State& state) {
  const YaraRuleSetKey& key = MemoryBenchKey();
  MemoryChild& child = BenchChild();
  const std::shared_ptr<const YaraRuleSet> set = YaraLib::Get()->Find(key.identifier);
  const std::string bytes = RegionBytes(child, state);
  for (auto _ : state) {
    int matched = 0;
    auto count = [](YR_SCAN_CONTEXT*, int message, void*, void* data) {
      if (message == CALLBACK_MSG_RULE_MATCHING) ++*static_cast<int*>(data);
      return CALLBACK_CONTINUE;
    };
    if (yr_rules_scan_mem(set->rules, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                          SCAN_FLAGS_FAST_MODE, count, &matched, 600) != ERROR_SUCCESS ||
        matched == 0) {
      state.SkipWithError("scan failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBenchRegion));
}

// The wrapper over the same bytes in the scanner's 32 MiB chunks: what the reader adds is the
// difference to the whole-process scan.
void BM_YaraLibScanOfTheRegionInChunks(benchmark::State& state) {
  const YaraRuleSetKey& key = MemoryBenchKey();
  MemoryChild& child = BenchChild();
  const std::string bytes = RegionBytes(child, state);
  const size_t chunk = MemoryIterator::kChunkSize;
  for (auto _ : state) {
    for (size_t at = 0; at < bytes.size(); at += chunk) {
      YaraMatches matches;
      if (YaraLib::Scan(bytes.data() + at, std::min(chunk, bytes.size() - at), "", key, 0, true,
                        false, matches) != 0) {
        state.SkipWithError("scan failed");
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBenchRegion));
}

void BM_ProcMemRead(benchmark::State& state) {
  MemoryChild& child = BenchChild();
  const uint64_t chunk = static_cast<uint64_t>(state.range(0));
  std::vector<char> buffer(chunk);
  const int fd = open(("/proc/" + std::to_string(child.Pid()) + "/mem").c_str(), O_RDONLY);
  for (auto _ : state) {
    for (uint64_t at = 0; at < kBenchRegion; at += chunk) {
      if (pread(fd, buffer.data(), chunk, static_cast<off_t>(child.Addresses().rwx + at)) !=
          static_cast<ssize_t>(chunk)) {
        state.SkipWithError("read failed");
        break;
      }
    }
  }
  close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBenchRegion));
}

}  // namespace

BENCHMARK(BM_ScanChildProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BareScanMemOfTheRegion)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_YaraLibScanOfTheRegionInChunks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ProcMemRead)->Arg(1 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
