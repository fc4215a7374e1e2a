// What the in-kernel evaluation adds to each exec: fork, exec and wait of /bin/true with no
// sarnet object attached (-1), and with the tracepoint build attached holding 0, 1 or 1,024
// rules that never match, so that every rule is evaluated and every record written; and with
// one rule that drops everything root runs, which evaluates without writing. Needs root.
#include "be_sarnet.h"

#include "sarnet_test.skel.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int OpenTestObject(plexon_queue *q) {
  size_t size = 0;
  const void *bytes = sarnet_test__elf_bytes(&size);
  return sarnet_queue_open_object(q, bytes, size, "sarnet_test");
}

void RunTrue() {
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/true", "true", static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

// Drains the ring with the printed records going nowhere.
void Drain(plexon_queue *q) {
  fflush(stdout);
  int saved = dup(STDOUT_FILENO), null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  plexon_queue_populate(q);
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(null);
}

void Measure(benchmark::State &state, plexon_ruleset &rs, int64_t rules) {
  plexon_queue q{};
  bool open = false;
  if (rules >= 0) {
    plexon_queue_attr attr;
    plexon_queue_default_attr(&attr);
    attr.flags = PLEXON_QF_SARNET;
    attr.ruleset = rules > 0 ? &rs : nullptr;
    if (queue_open_with(&q, &attr, OpenTestObject) != 0) {
      state.SkipWithError("the tracepoint build does not load here");
      plexon_ruleset_free(&rs);
      return;
    }
    open = true;
  }
  int64_t n = 0;
  for (auto _ : state) {
    RunTrue();
    if (open && ++n % 256 == 0)
      Drain(&q);
  }
  state.SetItemsProcessed(state.iterations());
  if (open)
    plexon_queue_close(&q);
  plexon_ruleset_free(&rs);
}

void BM_ExecWithRules(benchmark::State &state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  int64_t rules = state.range(0);
  plexon_ruleset rs;
  plexon_ruleset_init(&rs);
  for (int64_t i = 0; i < rules; i++) {
    uint32_t pid = 4000000 + static_cast<uint32_t>(i);
    plexon_rule_add_field(plexon_ruleset_add_rule(&rs, PLEXON_RA_DROP, 0), PLEXON_RF_PID, &pid);
  }
  Measure(state, rs, rules);
}
BENCHMARK(BM_ExecWithRules)->Arg(-1)->Arg(0)->Arg(1)->Arg(1024)->UseRealTime();

void BM_ExecDroppedByUid(benchmark::State &state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  plexon_ruleset rs;
  plexon_ruleset_init(&rs);
  uint32_t root = 0;
  plexon_rule_add_field(plexon_ruleset_add_rule(&rs, PLEXON_RA_DROP, 0), PLEXON_RF_UID, &root);
  Measure(state, rs, 1);
}
BENCHMARK(BM_ExecDroppedByUid)->UseRealTime();

}  // namespace
