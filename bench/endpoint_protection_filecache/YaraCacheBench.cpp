// A scan of 1 MiB answered from cache.db (digest and lookup) against the same scan run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "FileCache.h"
#include "Value.h"
#include "YaraLib.h"

namespace {

const YaraRuleSetKey& CacheBenchKey() {
  static const YaraRuleSetKey key = [] {
    char name[] = "/tmp/nv-yaracache-bench-XXXXXX";
    FileCache::GetSettings().stateDirectory = mkdtemp(name);
    if (FileCache::Start() != StatusCode::Success) abort();
    YaraLib::Create();
    YaraLib::Initialize();
    Value::Map document;
    document.SetString("version", "1");
    for (int i = 0; i < 20; ++i) {
      Value::Map rule;
      rule.SetStringVector("scan_context", {"file"});
      rule.SetStringVector("arch_context", {"x86"});
      rule.SetString("yara_rule_data", "rule t" + std::to_string(i) + " { strings: $a = \"marker-" +
                                           std::to_string(i) + "\" $r = /id=[0-9]{4,8};/ "
                                           "condition: $a or $r }");
      document.AppendMap("yara_rules", rule);
    }
    const std::string json = document.ToJson();
    YaraRuleSetKey made;
    std::string message;
    if (YaraLib::LoadRules({{json, "filescore-production"}}, "file", made, message) != 0) abort();
    return made;
  }();
  return key;
}

void ScanMiB(benchmark::State& state, bool useCache) {
  const YaraRuleSetKey& key = CacheBenchKey();
  std::string buffer(1 << 20, '\0');
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<char>((i * 2654435761u) >> 13);
  buffer.replace(1000, 8, "marker-3");
  for (auto _ : state) {
    YaraMatches matches;
    if (YaraLib::Scan(buffer.data(), buffer.size(), "bench", key, 60000, false, useCache,
                      matches) != 0 ||
        matches.size() != 1) {
      state.SkipWithError("scan failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}

void BM_ScanOneMiBCacheHit(benchmark::State& state) { ScanMiB(state, true); }
void BM_ScanOneMiBCacheOff(benchmark::State& state) { ScanMiB(state, false); }

}  // namespace

BENCHMARK(BM_ScanOneMiBCacheHit)->UseRealTime();
BENCHMARK(BM_ScanOneMiBCacheOff)->UseRealTime();
