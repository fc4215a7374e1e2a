#include "PlexonTestQueue.h"

#include <cstdio>
#include <functional>
#include <string>

namespace plexon_test {
namespace {

// What a dump wrote into a memory stream, and its result.
struct Written {
  int rc;
  std::string text;
};

Written Capture(const std::function<int(FILE *)> &dump) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  EXPECT_NE(f, nullptr);
  Written w;
  w.rc = dump(f);
  fclose(f);
  w.text.assign(buf, len);
  free(buf);
  return w;
}

// A stream on which every write fails.
FILE *Full() {
  FILE *f = fopen("/dev/full", "w");
  EXPECT_NE(f, nullptr);
  setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

struct EventFixture {
  plexon_event ev{};
  plexon_process proc{};
  plexon_file *file = nullptr;
  plexon_module *module = nullptr;
  plexon_packet *packet = nullptr;
  plexon_socket sock{};
  ~EventFixture() {
    free(file);
    free(module);
    free(packet);
  }
};

TEST(EventDumpTest, GoldenTexts) {
  struct Case {
    const char *what;
    std::function<void(EventFixture &)> setup;
    std::string text;
  } cases[] = {
      {"bypass only", [](EventFixture &f) { f.ev.events = PLEXON_EVENT_BYPASS; }, "*"},
      {"no process, no kind", [](EventFixture &) {}, "->0\n"},
      {"process kinds",
       [](EventFixture &f) {
         f.ev.events = PLEXON_EVENT_FORK | PLEXON_EVENT_EXEC | PLEXON_EVENT_EXIT;
         f.proc.pid = 1234;
         f.ev.process = &f.proc;
       },
       "->1234 (FORK+EXEC+EXIT)\n"},
      {"bits past the known kinds",
       [](EventFixture &f) { f.ev.events = PLEXON_EVENT_BYPASS | (1ull << 16) | (1ull << 63); },
       "->0 (BYPASS+?+?)\n"},
      {"file",
       [](EventFixture &f) {
         f.ev.events = PLEXON_EVENT_FILE;
         f.file = plexon_file_alloc("/tmp/new", "/tmp/old", nullptr);
         f.file->op_mask = 0x13;
         f.file->mode = 0755;
         f.file->uid = 1;
         f.file->gid = 2;
         f.file->size = 3;
         f.file->inode = 4;
         f.file->atime = 5;
         f.file->mtime = 6;
         f.file->ctime = 7;
         f.ev.file = f.file;
       },
       "->0 (FILE)\n"
       "  FILE\top=CREATE|MODIFY|INVALID\n"
       "  FILE\tpath=/tmp/new\n"
       "  FILE\told_path=/tmp/old\n"
       "  FILE\tmode=0755 uid=1 gid=2 size=3 inode=4\n"
       "  FILE\tatime=5 mtime=6 ctime=7\n"},
      {"module taints",
       [](EventFixture &f) {
         f.ev.events = PLEXON_EVENT_MODULE_LOAD;
         f.module = plexon_module_alloc("nf", "1.0", "ABC");
         f.module->taints = 0x1001;
         f.ev.module = f.module;
       },
       "->0 (MODULE_LOAD)\n  MODU\tname=nf version=1.0 srcversion=ABC taints=0x1001 (PO)\n"},
      {"mprotect letters",
       [](EventFixture &f) {
         f.ev.events = PLEXON_EVENT_MPROTECT;
         f.ev.mprotect_vm_start = 0x1000;
         f.ev.mprotect_vm_end = 0x2000;
         f.ev.mprotect_prev_prot = 1;
         f.ev.mprotect_req_prot = 5;
         f.ev.mprotect_eff_prot = 0;
         f.ev.mprotect_file_backed = 1;
         f.ev.mprotect_inode = 9;
         f.ev.mprotect_dev_major = 8;
         f.ev.mprotect_dev_minor = 1;
       },
       "->0 (MPROTECT)\n  MPRO\tattempt vma=[0x1000,0x2000) prev=0x1 (R) req=0x5 (RX) "
       "effective=0x0 () file_backed=1 inode=9 dev=8:1\n"},
      {"ptrace",
       [](EventFixture &f) {
         f.ev.events = PLEXON_EVENT_PTRACE;
         f.ev.ptrace_pid = 42;
         f.ev.ptrace_request = 0x10;
         f.ev.ptrace_addr = 0xff;
         f.ev.ptrace_data = 0;
       },
       "->0 (PTRACE)\n  PTRA\tpid=42 request=0x10 addr=0xff data=0x0\n"},
      {"packet of 20 bytes",
       [](EventFixture &f) {
         f.ev.events = PLEXON_EVENT_PACKET;
         f.packet = plexon_packet_alloc("abcdefghijklmnopqrst", 20);
         f.packet->origin = 1;
         f.packet->orig_len = 60;
         f.ev.packet = f.packet;
       },
       "->0 (PACKET)\n  PKT\torigin=dns, len=20/60\n"
       "0000: 61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70  abcdefghijklmnop\n"
       "0016: 71 72 73 74                                      qrst\n"},
      {"socket",
       [](EventFixture &f) {
         f.ev.events = PLEXON_EVENT_SOCK_CONN_ESTABLISHED;
         f.sock.local = Addr4("10.0.0.1", 80);
         f.sock.remote = Addr4("10.0.0.2", 5555);
         f.sock.remote.af = 99;
         f.sock.bytes_received = 1;
         f.sock.bytes_sent = 2;
         f.ev.socket = &f.sock;
       },
       "->0 (SOCK_CONN_ESTABLISHED)\n"
       "  SOCK\tlocal=10.0.0.1:80 remote=bad address:5555 received=1 sent=2\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EventFixture f;
    c.setup(f);
    Written w = Capture([&](FILE *s) { return plexon_event_dump(&f.ev, s); });
    EXPECT_EQ(w.rc, 0);
    EXPECT_EQ(w.text, c.text);
  }
}

TEST(EventDumpTest, ProcessWithContainerAndPod) {
  static const char cmdline[] = "sh\0-c\0true";
  char exe[] = "/bin/sh", cwd[] = "/", env[] = "A=1", cgroup[] = "/docker-abc.scope";
  char pod_name[] = "web", pod_uid[] = "u-1", image[] = "app:1", cid[] = "docker://abc";
  char key_a[] = "a", val_a[] = "1", key_b[] = "b", val_b[] = "2";
  plexon_process p{};
  p.pid = 10;
  p.flags = PLEXON_PROCESS_PROC | PLEXON_PROCESS_EXIT;
  strcpy(p.comm, "sh");
  p.cmdline = const_cast<char *>(cmdline);
  p.cmdline_len = sizeof(cmdline);
  p.ppid = 1;
  p.uid = 1000;
  p.euid = 1000;
  p.sid = 10;
  p.cap_bset = 0x1ff;
  p.time_boot = 77;
  p.tty_major = 136;
  p.entry_leader_type = PLEXON_EL_SSHD;
  p.entry_leader = 5;
  strcpy(p.entity_id, "ENTITY");
  p.cwd = cwd;
  p.exe = exe;
  p.env = env;
  p.env_len = 4;
  p.cgroup = cgroup;
  p.exit_code = 3;
  p.exit_time = 99;
  plexon_pod pod{};
  pod.name = pod_name;
  pod.uid = pod_uid;
  plexon_pod_label la{}, lb{};
  la.key = key_a;
  la.value = val_a;
  lb.key = key_b;
  lb.value = val_b;
  auto cmp = [](const plexon_tree_link *x, const plexon_tree_link *y) {
    return strcmp(PLEXON_CONTAINER_OF(x, plexon_pod_label, link)->key,
                  PLEXON_CONTAINER_OF(y, plexon_pod_label, link)->key);
  };
  tree_insert(&pod.labels, &lb.link, cmp);
  tree_insert(&pod.labels, &la.link, cmp);
  plexon_container c{};
  c.image = image;
  c.container_id = cid;
  c.pod = &pod;
  p.container = &c;
  plexon_event ev{};
  ev.events = PLEXON_EVENT_EXIT;
  ev.process = &p;

  Written w = Capture([&](FILE *s) { return plexon_event_dump(&ev, s); });
  EXPECT_EQ(w.rc, 0);
  EXPECT_EQ(w.text,
            "->10 (EXIT)\n"
            "  COMM\tcomm=sh\n"
            "  CMDL\tcmdline=[ sh, -c, true ]\n"
            "  PROC\tppid=1\n"
            "  PROC\tuid=1000 gid=0 suid=0 sgid=0 euid=1000 egid=0 pgid=0 sid=10\n"
            "  PROC\tcap_inheritable=0x0 cap_permitted=0x0 cap_effective=0x0\n"
            "  PROC\tcap_bset=0x1ff cap_ambient=0x0\n"
            "  PROC\ttime_boot=77 tty_major=136 tty_minor=0\n"
            "  PROC\tuts_inonum=0 ipc_inonum=0\n"
            "  PROC\tmnt_inonum=0 net_inonum=0\n"
            "  PROC\tentity_id=ENTITY, entry_leader_type=SSHD entry_leader=5\n"
            "  CWD\tcwd=/\n"
            "  EXE\texe=/bin/sh\n"
            "  ENV\tenv_len=4\n"
            "  CGRP\tcgroup=/docker-abc.scope\n"
            "  EXIT\texit_code=3 exit_time=99\n"
            "  POD\tname=web namespace=<unknown>\n"
            "  POD\tuid=u-1 phase=<unknown>\n"
            "  POD\tlabels=[ a=1, b=2 ]\n"
            "  CONT\tname=<unknown> image=app:1\n"
            "  CONT\tcontainer_id=docker://abc\n");
}

TEST(EventDumpTest, MissingRecordsAndFailedWritesGiveMinusOne) {
  EventFixture f;
  for (uint64_t kind : {PLEXON_EVENT_FILE, PLEXON_EVENT_PACKET, PLEXON_EVENT_MODULE_LOAD,
                        PLEXON_EVENT_SOCK_CONN_CLOSED}) {
    SCOPED_TRACE(kind);
    f.ev.events = kind;
    EXPECT_EQ(Capture([&](FILE *s) { return plexon_event_dump(&f.ev, s); }).rc, -1);
  }
  for (uint64_t kind : {PLEXON_EVENT_BYPASS, PLEXON_EVENT_EXEC}) {
    SCOPED_TRACE(kind);
    f.ev.events = kind;
    FILE *full = Full();
    EXPECT_EQ(plexon_event_dump(&f.ev, full), -1);
    fclose(full);
  }
}

class GraphDumpTest : public TestQueue {};

TEST_F(GraphDumpTest, RawEventTrees) {
  Open();
  // Pids that print the same through "%d".
  const uint32_t pa = 70001, pb = 70002;
  Inject(Fork(pb, 1, 100));
  Inject(Comm(pa, 200, "top"));
  Inject(Raw(RAW_GETPID, pa, 300));
  ASSERT_EQ(plexon_queue_populate(&q_), 3);
  std::string a = std::to_string(pa), b = std::to_string(pb);
  std::string head = "digraph {\nnode [style=filled, color=black];\n";

  Written by_pidtime;
  Written by_time = Capture([&](FILE *t) {
    by_pidtime = Capture([&](FILE *p) { return plexon_dump_raw_events(&q_, t, p); });
    return by_pidtime.rc;
  });
  EXPECT_EQ(by_time.rc, 0);
  EXPECT_EQ(by_time.text,
            head + "\"100\" [label=\"100\\nNEW_TASK " + b + "\\npid " + b +
                "\", fillcolor=orange];\n"
                "\"200\" [label=\"200\\nCOMM top\\npid " + a + "\", fillcolor=yellow];\n"
                "\"300\" [label=\"300\\n\\npid " + a + "\", fillcolor=black];\n"
                "200 -> 100;\n200 -> 300;\n}\n");
  EXPECT_EQ(by_pidtime.text,
            head + "\"" + a + " 200\" [label=\"200\\nCOMM top\\npid " + a +
                "\", fillcolor=yellow];\n"
                "\"" + a + " 300\" [label=\"300\\n\\npid " + a + "\", fillcolor=black];\n"
                "\"" + b + " 100\" [label=\"100\\nNEW_TASK " + b + "\\npid " + b +
                "\", fillcolor=orange];\n"
                "\"" + a + " 300\" -> \"" + a + " 200\";\n"
                "\"" + a + " 300\" -> \"" + b + " 100\";\n}\n");

  FILE *full = Full();
  EXPECT_EQ(plexon_dump_raw_events(&q_, full, full), -1);
  fclose(full);
}

TEST(ProcessDumpTest, ProcessGraph) {
  plexon_queue q;
  plexon_queue_init_null(&q);
  plexon_process *init = process_cache_get(&q, 1, 1);
  strcpy(init->comm, "init");
  init->ppid = 0;
  plexon_process *child = process_cache_get(&q, 20, 1);
  child->ppid = 1;
  child->exe = strdup("/bin/sh");
  child->cwd = strdup("/root");
  child->flags = PLEXON_PROCESS_PROC | PLEXON_PROCESS_EXIT;
  child->uid = 5;
  child->entry_leader_type = PLEXON_EL_TERM;
  child->exit_code = 2;
  child->exit_time = 8;
  process_cache_get(&q, 300, 1)->ppid = 23;

  Written w = Capture([&](FILE *s) { return plexon_dump_processes(&q, s); });
  EXPECT_EQ(w.rc, 0);
  EXPECT_EQ(w.text,
            "digraph {\nranksep=2.0;\nnodesep=0.65;\n"
            "node [style=filled, shape=box, color=black];\n"
            "\"1\" [label=\"1\\ninit\\ncomm init\\nflags 0x0\\n\", fillcolor=aqua];\n"
            "\"20\" [label=\"20\\n/bin/sh\\ncwd /root\\ncap_inh 0x0\\ncap_per 0x0\\n"
            "cap_eff 0x0\\ncap_bset 0x0\\ncap_amb 0x0\\ntime_boot 0\\nuid 5\\ngid 0\\n"
            "suid 0\\nsgid 0\\nsid 0\\ntty_maj 0\\ntty_min 0\\nel_type TERM\\nel_leader 0\\n"
            "exit 2\\nexit_time 8\\nflags 0x3\\n\", fillcolor=aquamarine3];\n"
            "\"300\" [label=\"300\\n<unknown>\\nflags 0x0\\n\", fillcolor=firebrick3];\n"
            "0 -> 1;\n1 -> 20;\n23 -> 300;\n}\n");

  FILE *full = Full();
  EXPECT_EQ(plexon_dump_processes(&q, full), -1);
  fclose(full);
  process_cache_free_all(&q);
}

}  // namespace
}  // namespace plexon_test
