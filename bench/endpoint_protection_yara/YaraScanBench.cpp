#include <benchmark/benchmark.h>
#include <yara.h>

#include <string>
#include <vector>

#include "Value.h"
#include "YaraLib.h"

namespace {

// Twenty rules of the usual kinds: text, hex with jumps, regular expression, nocase.
std::vector<std::string> BenchRules(size_t count) {
  std::vector<std::string> rules;
  for (size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 4) {
      case 0:
        rules.push_back("rule t" + n + " { strings: $a = \"marker-" + n + "\" condition: $a }");
        break;
      case 1:
        rules.push_back("rule h" + n + " { strings: $a = { 4E 56 [2-6] " +
                        std::to_string(10 + i % 80) + " 5A } condition: $a }");
        break;
      case 2:
        rules.push_back("rule r" + n + " { strings: $a = /id" + n + "=[0-9]{4,8};/ condition: $a }");
        break;
      default:
        rules.push_back("rule c" + n + " { strings: $a = \"EvIl" + n + "\" nocase condition: $a }");
    }
  }
  return rules;
}

std::string BenchArtifact(const std::vector<std::string>& rules) {
  Value::Map document;
  document.SetString("version", "1");
  for (const std::string& text : rules) {
    Value::Map rule;
    rule.SetStringVector("scan_context", {"file"});
    rule.SetStringVector("arch_context", {"x86"});
    rule.SetString("yara_rule_data", text);
    document.AppendMap("yara_rules", rule);
  }
  return document.ToJson();
}

std::string BenchBuffer(size_t size) {
  std::string buffer(size, '\0');
  uint32_t state = 12345;
  for (char& byte : buffer) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return buffer;
}

const YaraRuleSetKey& BenchKey() {
  static const YaraRuleSetKey key = [] {
    YaraLib::Create();
    YaraLib::Initialize();
    YaraRuleSetKey made;
    std::string message;
    const std::string json = BenchArtifact(BenchRules(20));
    if (YaraLib::LoadRules({{json, "filescore-production"}}, "file", made, message) != 0) abort();
    return made;
  }();
  return key;
}

int BenchCount(YR_SCAN_CONTEXT*, int message, void*, void* data) {
  if (message == CALLBACK_MSG_RULE_MATCHING) ++*static_cast<int*>(data);
  return CALLBACK_CONTINUE;
}

void BM_YaraLibScan(benchmark::State& state) {
  const YaraRuleSetKey& key = BenchKey();
  const std::string buffer = BenchBuffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    YaraMatches matches;
    if (YaraLib::Scan(buffer.data(), buffer.size(), "", key, 600000, false, false, matches) != 0) {
      state.SkipWithError("scan failed");
    }
    benchmark::DoNotOptimize(matches);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_BareScanMem(benchmark::State& state) {
  const YaraRuleSetKey& key = BenchKey();
  const std::shared_ptr<const YaraRuleSet> set = YaraLib::Get()->Find(key.identifier);
  const std::string buffer = BenchBuffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    int matched = 0;
    if (yr_rules_scan_mem(set->rules, reinterpret_cast<const uint8_t*>(buffer.data()), buffer.size(),
                          SCAN_FLAGS_NO_TRYCATCH, &BenchCount, &matched, 600) != ERROR_SUCCESS) {
      state.SkipWithError("scan failed");
    }
    benchmark::DoNotOptimize(matched);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_CompileRules(benchmark::State& state) {
  BenchKey();
  const std::string json = BenchArtifact(BenchRules(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    YaraRuleSetKey key;
    std::string message;
    if (YaraLib::LoadRules({{json, "filescore-test-load"}}, "file", key, message) != 0) {
      state.SkipWithError("load failed");
    }
  }
  YaraLib::UnloadRules("filescore-test-load");
}

}  // namespace

BENCHMARK(BM_YaraLibScan)->Arg(4 << 10)->Arg(1 << 20)->Arg(32 << 20)->Arg(256 << 20)->UseRealTime();
BENCHMARK(BM_BareScanMem)->Arg(4 << 10)->Arg(1 << 20)->Arg(32 << 20)->Arg(256 << 20)->UseRealTime();
BENCHMARK(BM_CompileRules)->Arg(1000)->Unit(benchmark::kMillisecond);
