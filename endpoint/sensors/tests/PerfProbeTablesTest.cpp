#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "PerfGroupManager.h"
#include "PerfProbeTables.h"

namespace {

const ProbeDefinition* FindProbeRow(const ProbeTable& table, const std::string& name) {
  for (const auto& row : table) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

struct GoldenRow {
  ProbeTable (*table)();
  const char* name;
  const char* primary;
  const char* alternative;
};

// Lines as the kernel must receive them, both forms.
const GoldenRow kGoldenRows[] = {
    {PerfProbeTables::File, "SYS_UNLINKAT",
     "p:kprobes/norvaneendpoint_SYS_UNLINKAT_probe sys_unlinkat dfd=%di:s32 filename=+0(%si):string "
     "flag=%dx:s32",
     "p:kprobes/norvaneendpoint_SYS_UNLINKAT_probe __x64_sys_unlinkat dfd=+112(%di):s32 "
     "filename=+0(+104(%di)):string flag=+96(%di):s32"},
    {PerfProbeTables::File, "RENAME_RET",
     "r:kprobes/norvaneendpoint_RENAME_RET_probe sys_rename rv=$retval",
     "r:kprobes/norvaneendpoint_RENAME_RET_probe __x64_sys_rename rv=$retval"},
    {PerfProbeTables::File, "RENAMEAT",
     "p:kprobes/norvaneendpoint_RENAMEAT_probe sys_renameat olddfd=%di:s32 oldname=+0(%si):string "
     "newdfd=%dx:s32 newname=+0(%cx):string",
     "p:kprobes/norvaneendpoint_RENAMEAT_probe __x64_sys_renameat olddfd=+112(%di):s32 "
     "oldname=+0(+104(%di)):string newdfd=+96(%di):s32 newname=+0(+56(%di)):string"},
    {PerfProbeTables::File, "FSNOTIFY",
     "p:kprobes/norvaneendpoint_FSNOTIFY_probe fsnotify to_tell_old=%di:u32 mask_old=%si:u32 "
     "data_old=%dx:u32 data_is_old=%cx:u32",
     "p:kprobes/norvaneendpoint_FSNOTIFY_probe fsnotify to_tell_old=%di:u32 mask_old=%si:u32 "
     "data_old=%dx:u32 data_is_old=%cx:u32"},
    {PerfProbeTables::Descriptor, "DO_SYS_OPEN",
     "p:kprobes/norvaneendpoint_DO_SYS_OPEN_probe do_sys_open dfd=%di:s32 filename=+0(%si):string",
     "p:kprobes/norvaneendpoint_DO_SYS_OPEN_probe do_sys_open dfd=%di:s32 filename=+0(%si):string"},
    {PerfProbeTables::Descriptor, "SYS_FCNTL",
     "p:kprobes/norvaneendpoint_SYS_FCNTL_probe sys_fcntl fd=%di:u32 cmd=%si:u32",
     "p:kprobes/norvaneendpoint_SYS_FCNTL_probe __x64_sys_fcntl fd=+112(%di):u32 cmd=+104(%di):u32"},
    {PerfProbeTables::Descriptor, "SYS_UNSHARE",
     "p:kprobes/norvaneendpoint_SYS_UNSHARE_probe sys_unshare flags=%di:u64",
     "p:kprobes/norvaneendpoint_SYS_UNSHARE_probe __x64_sys_unshare flags=+112(%di):u64"},
    {PerfProbeTables::OpenAt2Pair, "DO_SYS_OPENAT2_RET",
     "r:kprobes/norvaneendpoint_DO_SYS_OPENAT2_RET_probe do_sys_openat2 rv=$retval",
     "r:kprobes/norvaneendpoint_DO_SYS_OPENAT2_RET_probe do_sys_openat2 rv=$retval"},
    {PerfProbeTables::Process, "SYS_EXECVE_NAME",
     "p:kprobes/norvaneendpoint_SYS_EXECVE_NAME_probe sys_execve ",
     "p:kprobes/norvaneendpoint_SYS_EXECVE_NAME_probe __x64_sys_execve "},
    {PerfProbeTables::Process, "DO_EXIT", "p:kprobes/norvaneendpoint_DO_EXIT_probe do_exit code=%di",
     "p:kprobes/norvaneendpoint_DO_EXIT_probe do_exit code=%di"},
    {PerfProbeTables::Process, "SYS_EXECVEAT_NAME",
     "p:kprobes/norvaneendpoint_SYS_EXECVEAT_NAME_probe sys_execveat dfd=%di:s32",
     "p:kprobes/norvaneendpoint_SYS_EXECVEAT_NAME_probe __x64_sys_execveat dfd=+112(%di):s32"},
    {PerfProbeTables::Network, "SECURE_TCP_SEQ_AND_TS_OFF",
     "p:kprobes/norvaneendpoint_SECURE_TCP_SEQ_AND_TS_OFF_probe secure_tcp_seq_and_ts_off "
     "saddr=%si:u32 daddr=%dx:u32 sport=%cx:u16 dport=%r8:u16",
     "p:kprobes/norvaneendpoint_SECURE_TCP_SEQ_AND_TS_OFF_probe secure_tcp_seq_and_ts_off "
     "saddr=%si:u32 daddr=%dx:u32 sport=%cx:u16 dport=%r8:u16"},
    {PerfProbeTables::Network, "ACCEPT4",
     "p:kprobes/norvaneendpoint_ACCEPT4_probe sys_accept4 fd=%di:s32",
     "p:kprobes/norvaneendpoint_ACCEPT4_probe __x64_sys_accept4 fd=+112(%di):s32"},
    {PerfProbeTables::Network, "INET_STREAM_CONNECT",
     "p:kprobes/norvaneendpoint_INET_STREAM_CONNECT_probe inet_stream_connect new_sk=+24(%di):u64 "
     "new_release=+16(+32(%di)):u64 sk=+32(%di):u64 release=+16(+40(%di)):u64 "
     "legacy_sk=+56(%di):u64 legacy_release=+16(+64(%di)):u64 sa_family=+0(%si):u16 "
     "sin_port=+2(%si):u16 sin_addr=+4(%si):u32",
     nullptr},
    {PerfProbeTables::Network, "SEC_SOCK_POST_CREATE",
     "p:kprobes/norvaneendpoint_SEC_SOCK_POST_CREATE_probe security_socket_post_create "
     "new_sk=+24(%di):u64 new_release=+16(+32(%di)):u64 sk=+32(%di):u64 "
     "release=+16(+40(%di)):u64 legacy_sk=+56(%di):u64 legacy_release=+16(+64(%di)):u64 "
     "family=%si:s32 type=%dx:s32",
     nullptr},
    {PerfProbeTables::Network, "TCP_CLOSE_RET", "r:kprobes/norvaneendpoint_TCP_CLOSE_RET_probe tcp_close ",
     nullptr},
    {PerfProbeTables::Network, "INET_BIND_BUCKET_CREATE",
     "p:kprobes/norvaneendpoint_INET_BIND_BUCKET_CREATE_probe inet_bind_bucket_create port=%cx:u16",
     nullptr},
    {PerfProbeTables::Leader, "GROUP_LEADER", "p:kprobes/norvaneendpoint_GROUP_LEADER_probe sys_swapoff ",
     "p:kprobes/norvaneendpoint_GROUP_LEADER_probe __x64_sys_swapoff "},
};

TEST(PerfProbeTablesTest, DefinitionLinesInBothForms) {
  for (const auto& golden : kGoldenRows) {
    SCOPED_TRACE(golden.name);
    const ProbeTable table = golden.table();
    const ProbeDefinition* row = FindProbeRow(table, golden.name);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->activeDefinition, golden.primary);
    EXPECT_EQ(row->alternativeDefinition, golden.alternative ? golden.alternative : golden.primary);
    const std::string event = std::string("norvaneendpoint_") + golden.name + "_probe";
    EXPECT_EQ(row->eventDir, "events/kprobes/" + event);
    EXPECT_EQ(row->removalText, "-:kprobes/" + event);
  }
}

TEST(PerfProbeTablesTest, TablesHoldTheirRowsInOrder) {
  const struct {
    ProbeTable (*table)();
    size_t size;
    std::vector<std::pair<size_t, const char*>> rows;
  } cases[] = {
      {PerfProbeTables::File, 11, {{0, "RENAMEAT"}, {4, "FSNOTIFY"}, {10, "SYS_RMDIR_RET"}}},
      {PerfProbeTables::Descriptor, 16, {{0, "DO_SYS_OPEN"}, {1, "DO_SYS_OPEN_RET"}, {15, "SYS_UNSHARE_RET"}}},
      {PerfProbeTables::Process, 16,
       {{0, "SYS_EXECVE_NAME"}, {1, "sched_process_exec"}, {2, "START_THREAD_2"}, {4, "START_THREAD_0"},
        {13, "SYS_CHDIR_RET"}, {14, "SYS_EXECVEAT_NAME"}, {15, "SYS_EXECVEAT_RET"}}},
      {PerfProbeTables::Network, 28, {{0, "SECURE_TCP_SEQUENCE_NUMBER"}, {3, "INET_BIND_HASH"},
                                      {4, "INET_BIND_HASH_WITH_TB2"}, {26, "INET_BIND_BUCKET_CREATE"},
                                      {27, "TCP_SENDPAGE_RET"}}},
      {PerfProbeTables::Leader, 1, {{0, "GROUP_LEADER"}}},
  };
  for (const auto& c : cases) {
    const ProbeTable table = c.table();
    ASSERT_EQ(table.size(), c.size);
    for (const auto& [index, name] : c.rows) {
      EXPECT_EQ(table[index].name, name) << index;
    }
  }
}

TEST(PerfProbeTablesTest, OnlyFsnotifyIsFilteredAndTheTracepointHasNoDefinition) {
  for (const auto& row : PerfProbeTables::File()) {
    EXPECT_EQ(row.filter.empty(), row.name != "FSNOTIFY") << row.name;
  }
  const ProbeTable process = PerfProbeTables::Process();
  EXPECT_EQ(process[1].eventDir, "events/sched/sched_process_exec");
  EXPECT_TRUE(process[1].activeDefinition.empty());
  EXPECT_TRUE(process[1].removalText.empty());
}

TEST(PerfProbeTablesTest, LongArgumentListsFollowTheirOffsets) {
  const ProbeTable process = PerfProbeTables::Process();
  const struct {
    const char* name;
    const char* first;
    const char* last;
    size_t count;
  } cases[] = {
      {"START_THREAD_0", "argc=+0(%dx):u64 arg_buf0=+0(+8(%dx)):u64", "arg_buf99=+792(+8(%dx)):u64", 101},
      {"START_THREAD_1", " arg_buf0=+800(+8(%dx)):u64", "arg_buf99=+1592(+8(%dx)):u64", 100},
      {"START_THREAD_2", " arg_buf0=+1600(+8(%dx)):u64", "arg_buf99=+2392(+8(%dx)):u64", 100},
      {"COMMIT_CREDS", " struct_cred_0=+0(%di):u64", "struct_cred_19=+152(%di):u64", 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = FindProbeRow(process, c.name)->activeDefinition;
    EXPECT_NE(line.find(c.first), std::string::npos);
    EXPECT_EQ(line.substr(line.size() - strlen(c.last)), c.last);
    EXPECT_EQ(static_cast<size_t>(std::count(line.begin(), line.end(), '=')), c.count);
  }
}

TEST(PerfProbeTablesTest, SelectProbeSymbolsByKallsymsTypes) {
  const struct {
    const char* kallsyms;
    bool alternative;
  } cases[] = {
      {"ffffffff81000000 T __x64_sys_unlinkat\n", true},
      {"ffffffff81000000 t __x64_sys_unlinkat\n", true},
      {"ffffffff81000000 W __x64_sys_unlinkat\n", false},
      {"ffffffff81000000 T sys_unlinkat\nffffffff81000000 T __x64_sys_unlinkat\n", false},
      {"ffffffff81000000 T __x64_sys_unlinkat_other\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kallsyms);
    const ProbeTable original = PerfProbeTables::File();
    ProbeTable table = original;
    SelectProbeSymbols(c.kallsyms, table, table.size());
    for (const char* name : {"SYS_UNLINKAT", "SYS_UNLINKAT_RET"}) {
      const ProbeDefinition* row = FindProbeRow(table, name);
      EXPECT_EQ(row->activeDefinition, c.alternative ? row->alternativeDefinition
                                                     : FindProbeRow(original, name)->activeDefinition);
    }
    EXPECT_EQ(FindProbeRow(table, "SYS_RMDIR")->activeDefinition,
              FindProbeRow(PerfProbeTables::File(), "SYS_RMDIR")->activeDefinition);
  }
}

TEST(PerfProbeTablesTest, SelectProbeSymbolsStopsAtTheCount) {
  ProbeTable table = PerfProbeTables::Process();
  SelectProbeSymbols("ffffffff81000000 T __x64_sys_execveat\n", table, 14);
  EXPECT_EQ(table[14].activeDefinition, PerfProbeTables::Process()[14].activeDefinition);
  SelectProbeSymbols("ffffffff81000000 T __x64_sys_execveat\n", table, 16);
  EXPECT_EQ(table[14].activeDefinition, table[14].alternativeDefinition);
}

TEST(PerfProbeTablesTest, ContainsFunctionLineAcceptsTheListingForms) {
  const struct {
    const char* text;
    const char* name;
    bool found;
  } cases[] = {
      {"tcp_sendpage\n", "tcp_sendpage", true},
      {"a\ntcp_sendpage", "tcp_sendpage", true},
      {"tcp_sendpage [tls]\n", "tcp_sendpage", true},
      {"tcp_sendpage\t[tls]\n", "tcp_sendpage", true},
      {"tcp_sendpage.cold\n", "tcp_sendpage", true},
      {"tcp_sendpages\n", "tcp_sendpage", false},
      {"x tcp_sendpage\n", "tcp_sendpage", false},
      {"secure_tcp_seq_and_ts_off\n", "secure_tcp_seq", false},
      {"secure_tcp_seq_and_ts_off\nsecure_tcp_seq\n", "secure_tcp_seq", true},
      {"", "tcp_sendpage", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ContainsFunctionLine(c.text, c.name), c.found) << c.text << " / " << c.name;
  }
}

}  // namespace
