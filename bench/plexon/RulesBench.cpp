// Rule evaluation per event against sets of 1, 100 and 1,000 rules that do not match (the worst
// case: every rule is tried), and parsing a rule file of 10,000 lines.
#include "plexon_impl.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void BM_RuleEval(benchmark::State &state) {
  plexon_ruleset rs;
  plexon_ruleset_init(&rs);
  for (int64_t i = 0; i < state.range(0); i++) {
    plexon_rule *r = plexon_ruleset_add_rule(&rs, PLEXON_RA_DROP, 0);
    uint32_t uid = 0;
    plexon_rule_add_field(r, PLEXON_RF_UID, &uid);
    plexon_rule_add_field(r, PLEXON_RF_EXE, "/usr/sbin/*d");
  }
  char exe[] = "/usr/sbin/sshd";
  plexon_process p{};
  p.pid = 42;
  p.uid = 1000;
  p.flags = PLEXON_PROCESS_PROC;
  p.exe = exe;
  plexon_event ev{};
  ev.process = &p;
  for (auto _ : state)
    benchmark::DoNotOptimize(plexon_ruleset_eval(&rs, &ev));
  state.SetItemsProcessed(state.iterations());
  plexon_ruleset_free(&rs);
}
BENCHMARK(BM_RuleEval)->Arg(1)->Arg(100)->Arg(1000);

void BM_RuleFileParse(benchmark::State &state) {
  std::string text;
  for (int i = 0; i < 10000; i++)
    text += "drop on process.uid " + std::to_string(i) + " process.exe /usr/bin/tool" +
            std::to_string(i) + "* # rule\n";
  for (auto _ : state) {
    FILE *f = fmemopen(&text[0], text.size(), "r");
    plexon_ruleset rs;
    if (plexon_ruleset_parse(&rs, f, nullptr, 0) != 0)
      state.SkipWithError("parse failed");
    fclose(f);
    plexon_ruleset_free(&rs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RuleFileParse)->Unit(benchmark::kMillisecond);

}  // namespace
