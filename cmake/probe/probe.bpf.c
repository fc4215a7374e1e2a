#include "vmlinux.h"
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_core_read.h>

char LICENSE[] SEC("license") = "GPL";

unsigned long probe_execs = 0;

SEC("tp_btf/sched_process_exec")
int probe_exec(u64 *ctx) {
  struct task_struct *task = (struct task_struct *)bpf_get_current_task_btf();
  if (BPF_CORE_READ(task, tgid) > 0) __sync_fetch_and_add(&probe_execs, 1);
  return 0;
}
