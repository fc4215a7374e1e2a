// The embedded probe object as the build produced it: maps with the shapes the user side relies
// on, and programs on the attach points the program sets name. Opening parses the object only, so
// this needs neither root nor BPF support.
// The skeleton is C and spells bool as _Bool, which clang's <stdbool.h> leaves to C in strict mode.
#if !defined(_Bool)
#define _Bool bool
#endif
#include "bpf_probes.skel.h"
#include "ebpf_event_proto.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class EbpfObject : public ::testing::Test {
 protected:
  void SetUp() override {
    libbpf_set_print(nullptr);
    skel_ = bpf_probes__open();
    ASSERT_NE(skel_, nullptr);
  }
  void TearDown() override { bpf_probes__destroy(skel_); }

  bpf_map *Map(const char *name) { return bpf_object__find_map_by_name(skel_->obj, name); }
  bpf_program *Prog(const char *name) {
    return bpf_object__find_program_by_name(skel_->obj, name);
  }

  bpf_probes *skel_ = nullptr;
};

TEST_F(EbpfObject, MapsHaveTheirShapes) {
  struct Shape {
    const char *name;
    bpf_map_type type;
    uint32_t key, value, entries;
  };
  const Shape shapes[] = {
      {"ringbuf", BPF_MAP_TYPE_RINGBUF, 0, 0, 4u << 20},
      {"ringbuf_stats", BPF_MAP_TYPE_PERCPU_ARRAY, 4, 24, 1},
      {"event_buffer_map", BPF_MAP_TYPE_ARRAY, 4, EBPF_EVENT_BUFFER_SIZE, 1},
      {"norvane_ebpf_events_trusted_pids", BPF_MAP_TYPE_HASH, 4, 4, 512},
      {"norvane_ebpf_events_state", BPF_MAP_TYPE_LRU_HASH, 16, 208, 4096},
      {"norvane_ebpf_events_scratch_space", BPF_MAP_TYPE_LRU_HASH, 16, 16384, 512},
      {"norvane_ebpf_events_init_buffer", BPF_MAP_TYPE_PERCPU_ARRAY, 4, 16384, 1},
      {"path_resolver_dentry_scratch_map", BPF_MAP_TYPE_PERCPU_ARRAY, 4, 128 * 8, 1},
      {"path_resolver_kernfs_node_scratch_map", BPF_MAP_TYPE_PERCPU_ARRAY, 4, 128 * 8, 1},
      {"sk_to_tgid", BPF_MAP_TYPE_HASH, 8, 4, 131072},
      {"dns_ctx_map", BPF_MAP_TYPE_PERCPU_ARRAY, 4, 4144, 3},
      {"mprotect_seen", BPF_MAP_TYPE_LRU_HASH, 4, 8, 1},
      {"mprotect_file_seen", BPF_MAP_TYPE_LRU_HASH, 16, 24, 1},
  };
  for (const Shape &s : shapes) {
    SCOPED_TRACE(s.name);
    bpf_map *m = Map(s.name);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(bpf_map__type(m), s.type);
    if (s.key != 0) {
      EXPECT_EQ(bpf_map__key_size(m), s.key);
      EXPECT_EQ(bpf_map__value_size(m), s.value);
    }
    EXPECT_EQ(bpf_map__max_entries(m), s.entries);
  }
  EXPECT_EQ(bpf_map__map_flags(Map("sk_to_tgid")) & BPF_F_NO_PREALLOC, BPF_F_NO_PREALLOC);
}

TEST_F(EbpfObject, ProgramsSitOnTheirAttachPoints) {
  struct Attach {
    const char *prog;
    const char *section;
  };
  const Attach attach[] = {
      {"sched_process_fork", "tp_btf/sched_process_fork"},
      {"sched_process_exec", "tp_btf/sched_process_exec"},
      {"tracepoint_syscalls_sys_exit_setsid", "tracepoint/syscalls/sys_exit_setsid"},
      {"tracepoint_syscalls_sys_exit_getpid", "tracepoint/syscalls/sys_exit_getpid"},
      {"fentry__disassociate_ctty", "fentry/disassociate_ctty"},
      {"kprobe__disassociate_ctty", "kprobe/disassociate_ctty"},
      {"fentry__commit_creds", "fentry/commit_creds"},
      {"kprobe__commit_creds", "kprobe/commit_creds"},
      {"module_load", "tp_btf/module_load"},
      {"kprobe__arch_ptrace", "kprobe/arch_ptrace"},
      {"kprobe__ptrace_attach", "kprobe/ptrace_attach"},
      {"tracepoint_syscalls_sys_enter_shmget", "tracepoint/syscalls/sys_enter_shmget"},
      {"ksyscall__memfd_create", "ksyscall/memfd_create"},
      {"fentry__shmem_file_setup", "fentry/shmem_file_setup"},
      {"kprobe__hugetlb_file_setup", "kprobe/hugetlb_file_setup"},
      {"tp_btf__sched_process_exit", "tp_btf/sched_process_exit"},
      {"tp_btf__sys_exit_process", "tp_btf/sys_exit"},
  };
  for (const Attach &a : attach) {
    SCOPED_TRACE(a.prog);
    bpf_program *p = Prog(a.prog);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(bpf_program__section_name(p)), a.section);
  }
}

TEST_F(EbpfObject, SettingsAreReadOnlyData) {
  ASSERT_NE(skel_->rodata, nullptr);
  skel_->rodata->consumer_pid = 42;
  skel_->rodata->mprotect_enabled = 1;
  EXPECT_EQ(skel_->rodata->consumer_pid, 42u);
}

}  // namespace
