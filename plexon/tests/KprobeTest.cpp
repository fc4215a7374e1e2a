// The kprobe back end off the kernel: expressions against this kernel's BTF, definition lines in a
// fake tracefs, the perf ring reader on synthetic rings and samples into raw events.
#include "be_kprobe.h"

#include "PlexonTestQueue.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using plexon_test::TestQueue;

class KprobeBtf : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { table_ = plexon_btf_open2(nullptr, nullptr); }
  static void TearDownTestSuite() {
    plexon_btf_free(table_);
    table_ = nullptr;
  }
  void SetUp() override {
    if (table_ == nullptr)
      GTEST_SKIP() << "no kernel BTF here";
  }
  static long Off(const char *name) { return plexon_btf_lookup(table_, name); }
  static plexon_btf *table_;
};
plexon_btf *KprobeBtf::table_ = nullptr;

TEST_F(KprobeBtf, ExpressionsResolveOrNameTheirFault) {
  long pid = Off("task_struct.pid"), pids = Off("signal_struct.pids");
  long pgid = Off("pid_type.PIDTYPE_PGID"), nr = Off("upid.nr"), numbers = Off("pid.numbers");
  ASSERT_GT(pid, 0);
  struct Case {
    std::string text;
    bool ok;
    long value;
  } cases[] = {
      {"42", true, 42},
      {"+8", true, 8},
      {"-16", true, -16},
      {"task_struct.pid", true, pid},
      {"(2*3)", true, 6},
      {"(10-4)", true, 6},
      {"(signal_struct.pids+(8*pid_type.PIDTYPE_PGID))", true, pids + 8 * pgid},
      {"(pid.numbers+0).upid.nr", true, numbers + nr},
      {"((1+2)*(3+4))", true, 21},
      {"2147483648", false, 0},  // beyond a 32-bit number and not a name
      {"task_struct.no_such_member", false, 0},
      {"(1+2", false, 0},  // unclosed
      {"((1+2)", false, 0},  // unbalanced
      {"(1+2+3)", false, 0},  // multiple operators
      {"(12)", false, 0},  // no operator
      {"(+2)", false, 0},  // empty left token
      {"(2+)", false, 0},  // empty right token
      {"(1+nothing.here)", false, 0},
      {"(1+2).nothing.here", false, 0},
      {"(" + std::string(256, '1') + "+1)", false, 0},
      {"(1+" + std::string(256, '1') + ")", false, 0},
      {std::string(1024, '1'), false, 0},
  };
  for (const Case &c : cases) {
    long v = -999;
    int rc = kprobe_exp(table_, c.text.c_str(), &v);
    EXPECT_EQ(rc == 0, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST_F(KprobeBtf, ArgumentsBecomeNestedFetches) {
  struct Case {
    size_t arg;
    std::string want;
  } cases[] = {
      {KA_PID, "pid=+" + std::to_string(Off("task_struct.tgid")) + "(%di):u32"},
      {KA_COMM, "comm=+" + std::to_string(Off("task_struct.comm")) + "(%di):string"},
      {KA_UID, "uid=+" + std::to_string(Off("cred.uid")) + "(+" +
                   std::to_string(Off("task_struct.cred")) + "(%di)):u32"},
      {KA_PPID, "ppid=+" + std::to_string(Off("task_struct.tgid")) + "(+" +
                    std::to_string(Off("task_struct.real_parent")) + "(+" +
                    std::to_string(Off("task_struct.group_leader")) + "(%di))):u32"},
      {KA_ROOT_S, "root_s=+0(+" + std::to_string(Off("dentry.d_name.name")) + "(+" +
                      std::to_string(Off("fs_struct.root.dentry")) + "(+" +
                      std::to_string(Off("task_struct.fs")) + "(%di)))):string"},
      {KA_STACK0 + 3, "stack_3=+24(+8(+" + std::to_string(Off("mm_struct.start_stack")) + "(+" +
                          std::to_string(Off("task_struct.mm")) + "(%di)))):u64"},
  };
  char buf[4096];
  for (const Case &c : cases) {
    kprobe_arg_def a;
    kprobe_arg_get(table_, c.arg, &a);
    ASSERT_EQ(kprobe_make_arg(table_, "di", &a, buf, sizeof(buf)), 0) << a.name;
    EXPECT_EQ(std::string(buf), c.want);
  }
}

TEST_F(KprobeBtf, GroupIdsFollowWhicheverStructureHasThePids) {
  kprobe_arg_def a;
  kprobe_arg_get(table_, KA_PGID, &a);
  bool signal_pids = Off("signal_struct.pids") != -1;
  EXPECT_EQ(std::string(a.expression).find("signal_struct.pids") != std::string::npos, signal_pids);

  // A kernel whose pids live in task_struct gets the other chain.
  plexon_btf copy = *table_;
  for (auto &e : copy.entries)
    if (std::strcmp(e.dotname, "signal_struct.pids") == 0)
      e.value = -1;
  kprobe_arg_get(&copy, KA_SID, &a);
  EXPECT_STREQ(a.expression,
               "task_struct.group_leader ((task_struct.pids+16)+(24*pid_type.PIDTYPE_SID)) "
               "(pid.numbers+0).upid.nr");
}

class FakeTracefs : public KprobeBtf {
 protected:
  void SetUp() override {
    KprobeBtf::SetUp();
    if (IsSkipped())
      return;
    char tmpl[] = "/tmp/plexon-tracefs.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::ofstream(root_ + "/kprobe_events").close();
    kprobe_set_tracefs_root(root_.c_str());
  }
  void TearDown() override {
    kprobe_set_tracefs_root(nullptr);
    if (!root_.empty()) {
      unlink((root_ + "/kprobe_events").c_str());
      rmdir(root_.c_str());
    }
  }
  std::vector<std::string> Lines() {
    std::ifstream in(root_ + "/kprobe_events");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
      out.push_back(l);
    return out;
  }
  static size_t Count(const std::string &s, char c) {
    size_t n = 0;
    for (char x : s)
      n += x == c;
    return n;
  }
  std::string Name(const char *symbol, uint64_t id) {
    return "plexon_" + std::string(symbol) + "_" + std::to_string(getpid()) + "_" +
           std::to_string(id);
  }
  std::string root_;
};

TEST_F(FakeTracefs, InstallRemovesStaleNamesThenWritesEachDefinition) {
  ASSERT_EQ(kprobe_install_all(table_, 7), 0);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 6u);
  const char *symbols[3] = {"wake_up_new_task", "taskstats_exit", "proc_exec_connector"};
  size_t args[3] = {47, 47, 47 + 1 + 55};
  for (int i = 0; i < 3; i++) {
    std::string name = Name(symbols[i], 7);
    EXPECT_EQ(lines[2 * i], "-:" + name);
    std::string head = "p:" + name + " " + symbols[i] + " cap_inheritable=";
    EXPECT_EQ(lines[2 * i + 1].compare(0, head.size(), head), 0) << lines[2 * i + 1];
    EXPECT_EQ(Count(lines[2 * i + 1], '='), args[i]) << symbols[i];
  }
  EXPECT_NE(lines[5].find(" stack_54=+432(+8("), std::string::npos);
  kprobe_uninstall_all(7);
  EXPECT_EQ(Lines().back(), "-:" + Name("proc_exec_connector", 7));
}

TEST_F(FakeTracefs, AFailedDefinitionTakesBackTheEarlierOnes) {
  plexon_btf copy = *table_;
  for (auto &e : copy.entries)
    if (std::strcmp(e.dotname, "mm_struct.start_stack") == 0)
      e.value = -1;
  ASSERT_EQ(kprobe_install_all(&copy, 9), -1);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[4], "-:" + Name("proc_exec_connector", 9));
  EXPECT_EQ(lines[5], "-:" + Name("taskstats_exit", 9));
  EXPECT_EQ(lines[6], "-:" + Name("wake_up_new_task", 9));
}

TEST_F(FakeTracefs, AnOpenFailingAfterTheDefinitionsRemovesThem) {
  // The fake has kprobe_events but no events folder, so the group leaders cannot open.
  int fds = plexon_test::OpenFds();
  EXPECT_EQ(plexon_test::OpenError(PLEXON_QF_KPROBE), ENOENT);
  EXPECT_EQ(plexon_test::OpenFds(), fds);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 9u);
  size_t defined = 0, removed = 0;
  for (size_t i = 0; i < 6; i++)
    defined += lines[i].compare(0, 2, "p:") == 0;
  for (size_t i = 6; i < 9; i++)
    removed += lines[i].compare(0, 2, "-:") == 0;
  EXPECT_EQ(defined, 3u);
  EXPECT_EQ(removed, 3u);
  for (size_t i = 0; i < 3; i++)
    EXPECT_EQ(lines[6 + i].substr(2), lines[2 * i].substr(2));  // the names it defined
}

TEST_F(FakeTracefs, MissingFilesAndLongPathsFail) {
  unlink((root_ + "/kprobe_events").c_str());
  EXPECT_EQ(kprobe_install_all(table_, 3), -1);
  EXPECT_EQ(errno, ENOENT);
  struct stat st;
  EXPECT_NE(stat((root_ + "/kprobe_events").c_str(), &st), 0);
  std::string deep(5000, 'a');
  EXPECT_EQ(open_tracing(deep.c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  std::ofstream(root_ + "/kprobe_events").close();
}

TEST(KprobeFormat, DataOffsetIsTheFirstOwnField) {
  const char *exec =
      "name: sched_process_exec\nID: 312\nformat:\n"
      "\tfield:unsigned short common_type;\toffset:0;\tsize:2;\tsigned:0;\n"
      "\tfield:int common_pid;\toffset:4;\tsize:4;\tsigned:1;\n\n"
      "\tfield:__data_loc char[] filename;\toffset:8;\tsize:4;\tsigned:0;\n";
  EXPECT_EQ(format_data_offset(exec), 8);
  EXPECT_EQ(format_data_offset("name: x\nformat:\n\tfield:int a;\toffset:0;\n"), -1);
  EXPECT_EQ(format_data_offset("x\n\n\tfield:int a;\toffset:abc;\n"), -1);
}

TEST(KprobeSlots, EightDistinctIds) {
  kprobe_backend b{};
  for (uint32_t id = 1; id <= 8; id++)
    EXPECT_EQ(kprobe_slot_add(&b, id, 1, 8), 0);
  EXPECT_EQ(kprobe_slot_add(&b, 9, 1, 8), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(kprobe_slot_add(&b, 3, 1, 8), -1);
  EXPECT_EQ(errno, EEXIST);
}

TEST(KprobeCwd, SevenPairsLeafFirst) {
  const uint64_t root = 100, mnt_root = 200;
  struct Case {
    std::vector<std::string> names;
    std::vector<uint64_t> keys;
    std::string want;
  } cases[] = {
      {{"c", "b", "a", "/", "", "", ""}, {3, 2, 1, root, root, root, root}, "/a/b/c"},
      {{"/", "", "", "", "", "", ""}, {root, 0, 0, 0, 0, 0, 0}, "/"},
      // At the mount's root the mount point's name stands in and the walk stops.
      {{"x", "/", "u", "v", "", "", ""}, {5, mnt_root, 7, 8, root, root, root}, "/mnt/x"},
      // Deeper than seven: the last seven components.
      {{"g", "f", "e", "d", "c", "b", "a"}, {7, 6, 5, 4, 3, 2, 1}, "/a/b/c/d/e/f/g"},
  };
  for (const Case &c : cases) {
    const char *names[7];
    uint64_t keys[7];
    for (int i = 0; i < 7; i++) {
      names[i] = c.names[i].c_str();
      keys[i] = c.keys[i];
    }
    char *cwd = kprobe_cwd(names, keys, root, mnt_root, "mnt");
    ASSERT_NE(cwd, nullptr);
    EXPECT_EQ(std::string(cwd), c.want);
    free(cwd);
  }
  std::string long_name(3000, 'n');
  const char *names[7] = {long_name.c_str(), long_name.c_str(), "", "", "", "", ""};
  uint64_t keys[7] = {1, 2, root, 0, 0, 0, 0};
  EXPECT_EQ(kprobe_cwd(names, keys, root, mnt_root, "m"), nullptr);
}

// A ring of one control page and 16 data pages in plain memory, filled as the kernel would.
class SyntheticRing : public TestQueue {
 protected:
  void SetUp() override {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    mem_.assign((1 + PERF_RING_PAGES) * page_, 0);
    ring_.fd = -1;
    ring_.base = mem_.data();
    ring_.data = mem_.data() + page_;
    ring_.data_size = PERF_RING_PAGES * page_;
    ring_.mask = ring_.data_size - 1;
    b_.wrap = wrap_.data();
    b_.slots[0] = {312, KPROBE_SAMPLE_EXEC, 8};
    b_.slots[1] = {401, KPROBE_SAMPLE_NEW_TASK, 8};
    b_.slots[2] = {403, KPROBE_SAMPLE_EXEC_ARGS, 8};
    b_.slots[3] = {402, KPROBE_SAMPLE_EXIT, 8};
    Open(PLEXON_QF_KPROBE);
  }
  perf_event_mmap_page *Ctl() { return reinterpret_cast<perf_event_mmap_page *>(mem_.data()); }
  void Put(const std::vector<unsigned char> &rec) {
    for (unsigned char c : rec)
      ring_.data[head_++ & ring_.mask] = c;
    Ctl()->data_head = head_;
  }
  static void Append(std::vector<unsigned char> &v, const void *p, size_t n) {
    auto *c = static_cast<const unsigned char *>(p);
    v.insert(v.end(), c, c + n);
  }
  static std::vector<unsigned char> Record(uint32_t type, uint16_t misc,
                                           const std::vector<unsigned char> &body) {
    perf_event_header h{type, misc, static_cast<uint16_t>(sizeof(h) + body.size())};
    std::vector<unsigned char> v;
    Append(v, &h, sizeof(h));
    v.insert(v.end(), body.begin(), body.end());
    return v;
  }
  static std::vector<unsigned char> Sample(uint32_t pid, uint32_t tid, uint64_t time,
                                           std::vector<unsigned char> raw) {
    while ((raw.size() + 4) % 8 != 0)
      raw.push_back(0);
    std::vector<unsigned char> body;
    uint32_t cpu[2] = {1, 0}, size = static_cast<uint32_t>(raw.size());
    Append(body, &pid, 4);
    Append(body, &tid, 4);
    Append(body, &time, 8);
    Append(body, cpu, 8);
    Append(body, &size, 4);
    body.insert(body.end(), raw.begin(), raw.end());
    return Record(PERF_RECORD_SAMPLE, 0, body);
  }
  static std::vector<unsigned char> ExecRaw(const std::string &file) {
    std::vector<unsigned char> raw(12, 0);
    uint16_t id = 312;
    uint32_t loc = (static_cast<uint32_t>(file.size() + 1) << 16) | 12;
    memcpy(raw.data(), &id, 2);
    memcpy(raw.data() + 8, &loc, 4);
    Append(raw, file.c_str(), file.size() + 1);
    return raw;
  }
  int Drain() {
    int made = 0, corrupt = 0;
    while (const void *rec = perf_ring_next(&ring_, wrap_.data(), &corrupt)) {
      made += kprobe_record_to_raw(&q_, &b_, rec);
      perf_ring_publish(&ring_);
    }
    corrupt_ = corrupt_ || corrupt;
    return made;
  }
  std::vector<raw_event *> Raws() {
    std::vector<raw_event *> out;
    for (plexon_tree_link *l = tree_min(&q_.raw_event_by_time); l != nullptr; l = tree_next(l))
      out.push_back(PLEXON_CONTAINER_OF(l, raw_event, by_time));
    return out;
  }
  size_t page_ = 0;
  uint64_t head_ = 0;
  std::vector<unsigned char> mem_;
  std::vector<unsigned char> wrap_ = std::vector<unsigned char>(PERF_WRAP_BUFFER);
  perf_ring ring_{};
  kprobe_backend b_{};
  bool corrupt_ = false;
};

TEST_F(SyntheticRing, ARecordWrappingTheEndComesOutWhole) {
  std::string file = "/usr/bin/" + std::string(300, 'w');
  auto rec = Sample(50, 50, 1000, ExecRaw(file));
  head_ = ring_.data_size - 100;  // the record straddles the end of the data pages
  Ctl()->data_tail = head_;
  ring_.pos = head_;
  Put(rec);
  EXPECT_EQ(Drain(), 1);
  EXPECT_EQ(Ctl()->data_tail, head_);
  auto raws = Raws();
  ASSERT_EQ(raws.size(), 1u);
  EXPECT_EQ(raws[0]->type, static_cast<uint32_t>(RAW_EXEC));
  EXPECT_EQ(std::string(raws[0]->u.exec.filename), file);
  EXPECT_EQ(raws[0]->pid, 50u);
  EXPECT_EQ(raws[0]->cpu, 1u);
}

TEST_F(SyntheticRing, LostRecordsAddToTheStatistic) {
  uint64_t body[2 + 3] = {7, 42, 0, 0, 0};
  std::vector<unsigned char> v;
  Append(v, body, sizeof(body));
  Put(Record(PERF_RECORD_LOST, 0, v));
  Put(Record(PERF_RECORD_LOST, 0, v));
  EXPECT_EQ(Drain(), 0);
  EXPECT_EQ(q_.stats.lost, 84u);
}

TEST_F(SyntheticRing, ACorruptSizeSilencesTheRingForGood) {
  Put(Sample(50, 50, 1000, ExecRaw("/bin/a")));
  perf_event_header bad{PERF_RECORD_SAMPLE, 0, 4};
  std::vector<unsigned char> v;
  Append(v, &bad, sizeof(bad));
  Put(v);
  EXPECT_EQ(Drain(), 1);
  EXPECT_TRUE(corrupt_);
  Put(Sample(51, 51, 1001, ExecRaw("/bin/b")));
  EXPECT_EQ(Drain(), 0);
  EXPECT_EQ(Raws().size(), 1u);
}

TEST_F(SyntheticRing, ARecordLongerThanTheWrittenBytesIsCorrupt) {
  perf_event_header h{PERF_RECORD_SAMPLE, 0, 64};
  std::vector<unsigned char> v;
  Append(v, &h, sizeof(h));
  v.resize(16);
  Put(v);
  EXPECT_EQ(Drain(), 0);
  EXPECT_TRUE(corrupt_);
}

TEST_F(SyntheticRing, CommChangesOfLeadersOnlyAndNotFromExec) {
  auto comm = [](uint32_t pid, uint32_t tid, const char *name) {
    std::vector<unsigned char> v;
    char padded[16] = {};
    strncpy(padded, name, sizeof(padded) - 1);
    uint64_t id[3] = {(static_cast<uint64_t>(tid) << 32) | pid, 5000, 0};
    Append(v, &pid, 4);
    Append(v, &tid, 4);
    Append(v, padded, 16);
    Append(v, id, sizeof(id));
    return v;
  };
  Put(Record(PERF_RECORD_COMM, 0, comm(60, 60, "renamed")));
  Put(Record(PERF_RECORD_COMM, 0, comm(60, 61, "worker")));
  Put(Record(PERF_RECORD_COMM, PERF_RECORD_MISC_COMM_EXEC, comm(62, 62, "exec")));
  EXPECT_EQ(Drain(), 1);
  auto raws = Raws();
  ASSERT_EQ(raws.size(), 1u);
  EXPECT_EQ(raws[0]->type, static_cast<uint32_t>(RAW_COMM));
  EXPECT_STREQ(raws[0]->u.comm.comm, "renamed");
}

// A task sample laid out as the kprobe event writes it: probe address, then each argument.
std::vector<unsigned char> TaskRaw(uint16_t id, uint32_t pid, uint32_t tid, bool with_args,
                                   const std::string &args, uint64_t argc) {
  size_t fixed = 8 + kprobe_arg_offset(with_args ? KA_ALL_COUNT : KA_TASK_COUNT);
  std::vector<unsigned char> raw(fixed, 0);
  memcpy(raw.data(), &id, 2);
  auto put32 = [&](size_t arg, uint32_t v) { memcpy(&raw[8 + kprobe_arg_offset(arg)], &v, 4); };
  auto put64 = [&](size_t arg, uint64_t v) { memcpy(&raw[8 + kprobe_arg_offset(arg)], &v, 8); };
  auto text = [&](size_t arg, const std::string &s) {
    uint32_t loc = (static_cast<uint32_t>(s.size() + 1) << 16) | static_cast<uint32_t>(raw.size());
    memcpy(&raw[8 + kprobe_arg_offset(arg)], &loc, 4);
    raw.insert(raw.end(), s.c_str(), s.c_str() + s.size() + 1);
  };
  put32(KA_PID, pid);
  put32(KA_TID, tid);
  put32(KA_PPID, 1);
  put32(KA_UID, 1000);
  put64(KA_CAP_EFFECTIVE, 0x3f);
  put64(KA_TTY_ADDR, 0xffff0000);
  put32(KA_TTY_MAJOR, 136);
  put32(KA_TTY_MINOR_START, 0);
  put32(KA_TTY_MINOR_INDEX, 4);
  put64(KA_ROOT_K, 9);
  put64(KA_PWD_K0, 2);
  put64(KA_PWD_K0 + 1, 9);
  text(KA_PWD_S0, "home");
  text(KA_PWD_S0 + 1, "/");
  text(KA_COMM, "bash");
  if (with_args) {
    put64(KA_ARGC, argc);
    std::string area = args;
    area.resize(KPROBE_ARGS_BYTES, 'z');
    memcpy(&raw[8 + kprobe_arg_offset(KA_STACK0)], area.data(), area.size());
  }
  return raw;
}

TEST_F(SyntheticRing, TaskSamplesFillTheTaskAndSkipNonLeaderThreads) {
  Put(Sample(10, 10, 2000, TaskRaw(401, 77, 77, false, "", 0)));
  Put(Sample(10, 10, 2001, TaskRaw(401, 77, 78, false, "", 0)));  // a thread: skipped
  Put(Sample(77, 77, 2002, TaskRaw(403, 77, 77, true, std::string("ls\0-l\0", 6), 2)));
  EXPECT_EQ(Drain(), 2);
  auto raws = Raws();
  ASSERT_EQ(raws.size(), 2u);
  raw_event *fork = raws[0], *args = raws[1];
  EXPECT_EQ(fork->type, static_cast<uint32_t>(RAW_NEW_TASK));
  EXPECT_EQ(fork->pid, 77u);  // the new task, not the caller
  EXPECT_EQ(fork->opid, 10u);
  EXPECT_EQ(fork->u.task.uid, 1000u);
  EXPECT_EQ(fork->u.task.cap_effective, 0x3fu);
  EXPECT_EQ(fork->u.task.tty_major, 136u);
  EXPECT_EQ(fork->u.task.tty_minor, 4u);
  EXPECT_STREQ(fork->u.task.comm, "bash");
  EXPECT_STREQ(fork->u.task.cwd, "/home");
  EXPECT_EQ(fork->u.task.exit_code, -1);
  EXPECT_EQ(args->type, static_cast<uint32_t>(RAW_EXEC_CONNECTOR));
  EXPECT_EQ(std::string(args->u.exec_connector.args, args->u.exec_connector.args_len),
            std::string("ls\0-l\0", 6));
}

TEST_F(SyntheticRing, ExitsCarryTheStatusAndABootTimeExitTime) {
  b_.clock_offset = 5000;
  auto raw = TaskRaw(402, 77, 77, false, "", 0);
  int32_t code = (3 << 8) | 0x80;  // exited with 3, core dumped bit below it
  memcpy(&raw[8 + kprobe_arg_offset(KA_EXIT_CODE)], &code, 4);
  Put(Sample(77, 77, 2000, raw));
  EXPECT_EQ(Drain(), 1);
  auto raws = Raws();
  ASSERT_EQ(raws.size(), 1u);
  EXPECT_EQ(raws[0]->type, static_cast<uint32_t>(RAW_EXIT));
  EXPECT_EQ(raws[0]->u.task.exit_code, 3);
  EXPECT_EQ(raws[0]->time, 7000u);
  EXPECT_EQ(raws[0]->u.task.exit_time, 7000u);
  EXPECT_EQ(raws[0]->u.task.cwd, nullptr);
}

TEST_F(SyntheticRing, ArgumentsStopAtTheAreaEnd) {
  Put(Sample(77, 77, 2002, TaskRaw(403, 77, 77, true, "", 5)));
  EXPECT_EQ(Drain(), 1);
  auto raws = Raws();
  ASSERT_EQ(raws.size(), 1u);
  EXPECT_EQ(raws[0]->u.exec_connector.args_len, static_cast<uint64_t>(KPROBE_ARGS_BYTES) + 1);
  EXPECT_EQ(strlen(raws[0]->u.exec_connector.args), static_cast<size_t>(KPROBE_ARGS_BYTES));
}

TEST_F(SyntheticRing, UnknownIdsMakeNothing) {
  auto raw = ExecRaw("/bin/x");
  raw[0] = 0x55;
  Put(Sample(50, 50, 1000, raw));
  EXPECT_EQ(Drain(), 0);
  EXPECT_TRUE(Raws().empty());
}

TEST(KprobeOpen, FailsCleanlyWithoutKprobeEvents) {
  struct stat st;
  if (stat("/sys/kernel/tracing/kprobe_events", &st) == 0 ||
      stat("/sys/kernel/debug/tracing/kprobe_events", &st) == 0)
    GTEST_SKIP() << "this kernel has kprobe events";
  int before = plexon_test::OpenFds();
  EXPECT_EQ(plexon_test::OpenError(PLEXON_QF_KPROBE), ENOENT);
  EXPECT_EQ(plexon_test::OpenFds(), before);
}

TEST(KprobeOpen, RefusesRulesOnFieldsItCannotSee) {
  uint32_t scope = 1;
  struct Case {
    uint64_t code;
    const void *value;
    const char *message;
  } cases[] = {
      {PLEXON_RF_EVENT_SCOPE, &scope, "event.scope is not supported in kprobe backend"},
      {PLEXON_RF_POD_NAME, "web*", "pod.name is not supported in kprobe backend"},
      {PLEXON_RF_CONTAINER_IMAGE, "nginx*", "container.image is not supported in kprobe backend"},
  };
  plexon_set_verbosity(1);
  for (const Case &c : cases) {
    plexon_ruleset rs;
    plexon_ruleset_init(&rs);
    uint32_t uid = 0;
    ASSERT_EQ(plexon_rule_add_field(plexon_ruleset_add_rule(&rs, PLEXON_RA_PASS, 0), PLEXON_RF_UID,
                                    &uid),
              0);
    ASSERT_EQ(plexon_rule_add_field(plexon_ruleset_add_rule(&rs, PLEXON_RA_DROP, 0), c.code,
                                    c.value),
              0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(plexon_test::OpenError(PLEXON_QF_KPROBE, &rs), EOPNOTSUPP);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos);
    plexon_ruleset_free(&rs);
  }
  plexon_set_verbosity(0);
}

}  // namespace
