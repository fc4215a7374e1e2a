#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Environment.h"
#include "FilterRun.h"
#include "GeneratedRules.h"

namespace {

using namespace RulqLib;

// A command line of about 4 KiB; mixed adds a two-byte letter to every word.
std::string LongCommandLine(bool mixed) {
  std::string text = "/usr/bin/python3 -m http.server";
  for (int i = 0; text.size() < 4096; ++i)
    text += std::string(" --Option") + (mixed ? "Ä" : "A") + std::to_string(i) + "=Value";
  return text;
}

// Folding or searching the whole command line, in bytes of the text per second.
void ThroughText(benchmark::State& state, const std::string& rule) {
  const std::string text = LongCommandLine(state.range(0) != 0);
  FilterRun::Run(state, rule, FilterRun::Bash(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// startswith~ folds its text before it compares.
void BM_FoldCase(benchmark::State& state) {
  ThroughText(state, "process where startswith~(process.command_line, \"zz\")");
}
BENCHMARK(BM_FoldCase)->ArgName("mixed")->Arg(0)->Arg(1);

void BM_IndexOfFolded(benchmark::State& state) {
  ThroughText(state, "process where indexof~(process.command_line, \"missing\") != null");
}
BENCHMARK(BM_IndexOfFolded)->ArgName("mixed")->Arg(0)->Arg(1);

const char* const kCommandLine =
    "/usr/bin/python3 -m http.server --bind 127.0.0.1 8080 --directory /var/www/html";

// Twenty wildcards around the letters of "python3 http server"; the last letter decides.
void BM_LikeCaselessTwentyWildcards(benchmark::State& state) {
  const std::string last = state.range(0) != 0 ? "R" : "Q";
  FilterRun::Run(state,
                 "process where process.command_line like~ "
                 "\"*P*Y*T*H*O*N*3*H*T*T*P*S*E*R*V*E*R*" + last + "*\"",
                 FilterRun::Bash(kCommandLine));
}
BENCHMARK(BM_LikeCaselessTwentyWildcards)->ArgName("match")->Arg(1)->Arg(0);

void BM_InThousandStrings(benchmark::State& state) {
  std::string rule = "process where process.name in (";
  for (int i = 0; i < 1000; ++i) rule += (i > 0 ? ", \"" : "\"") + std::string("tool") + std::to_string(i) + "\"";
  if (state.range(0) != 0) rule += ", \"bash\"";
  FilterRun::Run(state, rule + ")");
}
BENCHMARK(BM_InThousandStrings)->ArgName("member")->Arg(1)->Arg(0);

void BM_Regex(benchmark::State& state) {
  FilterRun::Run(state,
                 "process where process.command_line regex "
                 "\"/usr/bin/python[0-9]* .m [a-z]+[^ ]* .*bind [0-9]+[^ ]* 80[0-9]+.*\"",
                 FilterRun::Bash(kCommandLine));
}
BENCHMARK(BM_Regex);

// Rules whose top conjunct the index takes (==, in, in~, : and an exact like on the process
// name, one shape per rule in turn), each with one to three further conditions of the usual
// shapes; rule 0 is keyed on the event's own name. Rules that analysis refuses are skipped.
std::vector<std::string> IndexedRules(size_t count) {
  const std::vector<GeneratedRules::Field> fields = GeneratedRules::Fields("process");
  std::vector<std::string> rules;
  uint32_t seed = 4242;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (uint32_t i = 0; rules.size() < count * 2; ++i) {
    const std::string name = i == 0 ? "bash" : "tool" + std::to_string(i);
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    std::string key;
    switch (i % 5) {
      case 0: key = "process.name == \"" + name + "\""; break;
      case 1: key = "process.name in (\"" + name + "\", \"" + name + "-x\")"; break;
      case 2: key = "process.name in~ (\"" + upper + "\", \"" + upper + "-Y\")"; break;
      case 3: key = "process.name : \"" + upper + "\""; break;
      default: key = "process.name like \"" + name + "\""; break;
    }
    std::string rule = "process where " + key;
    for (uint32_t k = 1 + next() % 3; k > 0; --k)
      rule += " and (" + GeneratedRules::Condition(fields[next() % fields.size()], next(), true) + ")";
    rules.push_back(rule);
  }
  return rules;
}

void BM_IngestGeneratedRules(benchmark::State& state) {
  const auto wanted = static_cast<size_t>(state.range(0));
  const bool useIndex = state.range(1) != 0;
  Environment environment(FilterRun::Schema(), useIndex);
  size_t added = 0;
  for (const std::string& rule : IndexedRules(wanted)) {
    if (added == wanted) break;
    if (environment.AddRule(rule, std::to_string(added)) == 0) ++added;
  }
  if (added != wanted) {
    state.SkipWithError("too few rules accepted");
    return;
  }
  FilterRun::Ingest(state, environment);
}
BENCHMARK(BM_IngestGeneratedRules)
    ->ArgNames({"rules", "index"})
    ->Args({10, 1})
    ->Args({1000, 1})
    ->Args({10, 0})
    ->Args({1000, 0});

}  // namespace
