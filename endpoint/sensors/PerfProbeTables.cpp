#include "PerfProbeTables.h"

#include <cstring>

namespace PerfProbeTables {

const char* const kFsnotifyFilter =
    "(mask_old == 0x100 && (data_is_old == 0 || data_is_old == 1 || data_is_old == 2)) || "
    "(to_tell_old == 0x100 && (data_old == 0 || data_old == 1 || data_old == 2))";

namespace {

struct TableRow {
  const char* name;
  char kind;  // 'p' entry, 'r' return
  const char* symbol;
  bool x64;
  std::string arguments;
};

constexpr const char* kRetval = "rv=$retval";

ProbeDefinition BuildProbeRow(const TableRow& row) {
  const std::string event = EventName(row.name);
  const std::string head = std::string(1, row.kind) + ":kprobes/" + event + " ";
  ProbeDefinition d;
  d.name = row.name;
  d.eventDir = "events/kprobes/" + event;
  d.primarySymbol = row.symbol;
  d.activeDefinition = head + row.symbol + " " + row.arguments;
  if (row.x64) {
    d.alternativeSymbol = std::string("__x64_") + row.symbol;
    d.alternativeDefinition =
        head + d.alternativeSymbol + " " + SavedRegisterArguments(row.arguments);
  } else {
    d.alternativeSymbol = d.primarySymbol;
    d.alternativeDefinition = d.activeDefinition;
  }
  d.removalText = "-:kprobes/" + event;
  return d;
}

ProbeTable BuildProbeTable(const std::vector<TableRow>& rows) {
  ProbeTable table;
  table.reserve(rows.size());
  for (const auto& row : rows) {
    table.push_back(BuildProbeRow(row));
  }
  return table;
}

// argc (when asked) and 100 argument words at base + 8*K behind the pointer 8 bytes into *%dx.
std::string StartThreadArguments(bool withArgc, int base) {
  std::string text = withArgc ? "argc=+0(%dx):u64" : "";
  for (int k = 0; k < 100; ++k) {
    if (!text.empty()) {
      text += ' ';
    }
    text += "arg_buf" + std::to_string(k) + "=+" + std::to_string(base + 8 * k) + "(+8(%dx)):u64";
  }
  return text;
}

std::string CredArguments() {
  std::string text;
  for (int k = 0; k < 20; ++k) {
    if (k != 0) {
      text += ' ';
    }
    text += "struct_cred_" + std::to_string(k) + "=+" + std::to_string(8 * k) + "(%di):u64";
  }
  return text;
}

constexpr const char* kSocketArguments =
    "new_sk=+24(%di):u64 new_release=+16(+32(%di)):u64 sk=+32(%di):u64 "
    "release=+16(+40(%di)):u64 legacy_sk=+56(%di):u64 legacy_release=+16(+64(%di)):u64";

}  // namespace

void BindByName(ProbeTable& table, const std::map<std::string, PerfRecordHandler>& handlers) {
  for (auto& probe : table) {
    const auto found = handlers.find(probe.name);
    if (found != handlers.end()) probe.handler = found->second;
  }
}

std::string EventName(const std::string& probeName) {
  return "norvaneendpoint_" + probeName + "_probe";
}

std::string SavedRegisterArguments(const std::string& arguments) {
  static const struct {
    const char* reg;
    const char* saved;
  } kRegs[] = {{"%di", "+112(%di)"}, {"%si", "+104(%di)"}, {"%dx", "+96(%di)"},
               {"%cx", "+56(%di)"}};
  std::string out;
  for (size_t i = 0; i < arguments.size();) {
    bool replaced = false;
    for (const auto& r : kRegs) {
      if (arguments.compare(i, 3, r.reg) == 0) {
        out += r.saved;
        i += 3;
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out += arguments[i++];
    }
  }
  return out;
}

ProbeTable File() {
  ProbeTable t = BuildProbeTable({
      {"RENAMEAT", 'p', "sys_renameat", true,
       "olddfd=%di:s32 oldname=+0(%si):string newdfd=%dx:s32 newname=+0(%cx):string"},
      {"RENAMEAT_RET", 'r', "sys_renameat", true, kRetval},
      {"RENAME", 'p', "sys_rename", true, "oldname=+0(%di):string newname=+0(%si):string"},
      {"RENAME_RET", 'r', "sys_rename", true, kRetval},
      {"FSNOTIFY", 'p', "fsnotify", false,
       "to_tell_old=%di:u32 mask_old=%si:u32 data_old=%dx:u32 data_is_old=%cx:u32"},
      {"SYS_UNLINK", 'p', "sys_unlink", true, "filename=+0(%di):string"},
      {"SYS_UNLINK_RET", 'r', "sys_unlink", true, kRetval},
      {"SYS_UNLINKAT", 'p', "sys_unlinkat", true,
       "dfd=%di:s32 filename=+0(%si):string flag=%dx:s32"},
      {"SYS_UNLINKAT_RET", 'r', "sys_unlinkat", true, kRetval},
      {"SYS_RMDIR", 'p', "sys_rmdir", true, "filename=+0(%di):string"},
      {"SYS_RMDIR_RET", 'r', "sys_rmdir", true, kRetval},
  });
  t[4].filter = kFsnotifyFilter;
  return t;
}

ProbeTable Descriptor() {
  return BuildProbeTable({
      {"DO_SYS_OPEN", 'p', "do_sys_open", false, "dfd=%di:s32 filename=+0(%si):string"},
      {"DO_SYS_OPEN_RET", 'r', "do_sys_open", false, kRetval},
      {"SYS_FCHDIR", 'p', "sys_fchdir", true, "fd=%di:u32"},
      {"SYS_FCHDIR_RET", 'r', "sys_fchdir", true, kRetval},
      {"SYS_DUP", 'p', "sys_dup", true, "fd=%di:u32"},
      {"SYS_DUP_RET", 'r', "sys_dup", true, kRetval},
      {"SYS_DUP2", 'p', "sys_dup2", true, "fd=%di:u32"},
      {"SYS_DUP2_RET", 'r', "sys_dup2", true, kRetval},
      {"SYS_DUP3", 'p', "sys_dup3", true, "fd=%di:u32"},
      {"SYS_DUP3_RET", 'r', "sys_dup3", true, kRetval},
      {"SYS_FCNTL", 'p', "sys_fcntl", true, "fd=%di:u32 cmd=%si:u32"},
      {"SYS_FCNTL_RET", 'r', "sys_fcntl", true, kRetval},
      {"SYS_PIVOT_ROOT", 'p', "sys_pivot_root", true, "new_root=+0(%di):string"},
      {"SYS_PIVOT_ROOT_RET", 'r', "sys_pivot_root", true, kRetval},
      {"SYS_UNSHARE", 'p', "sys_unshare", true, "flags=%di:u64"},
      {"SYS_UNSHARE_RET", 'r', "sys_unshare", true, kRetval},
  });
}

ProbeTable OpenAt2Pair() {
  return BuildProbeTable({
      {"DO_SYS_OPENAT2", 'p', "do_sys_openat2", false, "dfd=%di:s32 filename=+0(%si):string"},
      {"DO_SYS_OPENAT2_RET", 'r', "do_sys_openat2", false, kRetval},
  });
}

ProbeTable Process() {
  ProbeTable t = BuildProbeTable({
      {"SYS_EXECVE_NAME", 'p', "sys_execve", true, ""},
      {"START_THREAD_2", 'p', "start_thread", false, StartThreadArguments(false, 1600)},
      {"START_THREAD_1", 'p', "start_thread", false, StartThreadArguments(false, 800)},
      {"START_THREAD_0", 'p', "start_thread", false, StartThreadArguments(true, 0)},
      {"SYS_EXECVE_RET", 'r', "sys_execve", true, kRetval},
      {"DO_EXIT", 'p', "do_exit", false, "code=%di"},
      {"COMMIT_CREDS", 'p', "commit_creds", false, CredArguments()},
      {"PROC_ID_CONNECTOR", 'p', "proc_id_connector", false, "which_id=%si:s32"},
      {"COMMIT_CREDS_RET", 'r', "commit_creds", false, kRetval},
      {"SYS_SETSID_RET", 'r', "sys_setsid", true, kRetval},
      {"PROC_SYS_UNSHARE_RET", 'r', "sys_unshare", true, kRetval},
      {"SYS_CHDIR", 'p', "sys_chdir", true, "filename=+0(%di):string"},
      {"SYS_CHDIR_RET", 'r', "sys_chdir", true, kRetval},
      {"SYS_EXECVEAT_NAME", 'p', "sys_execveat", true, "dfd=%di:s32"},
      {"SYS_EXECVEAT_RET", 'r', "sys_execveat", true, kRetval},
  });
  ProbeDefinition exec;
  exec.name = "sched_process_exec";
  exec.eventDir = "events/sched/sched_process_exec";
  t.insert(t.begin() + 1, exec);
  return t;
}

ProbeTable Network() {
  const std::string connect = std::string(kSocketArguments) +
                              " sa_family=+0(%si):u16 sin_port=+2(%si):u16 sin_addr=+4(%si):u32";
  return BuildProbeTable({
      {"SECURE_TCP_SEQUENCE_NUMBER", 'p', "secure_tcp_sequence_number", false,
       "saddr=%di:u32 daddr=%si:u32 sport=%dx:u16 dport=%cx:u16"},
      {"SECURE_TCP_SEQ", 'p', "secure_tcp_seq", false,
       "saddr=%di:u32 daddr=%si:u32 sport=%dx:u16 dport=%cx:u16"},
      {"SECURE_TCP_SEQ_AND_TS_OFF", 'p', "secure_tcp_seq_and_ts_off", false,
       "saddr=%si:u32 daddr=%dx:u32 sport=%cx:u16 dport=%r8:u16"},
      {"INET_BIND_HASH", 'p', "inet_bind_hash", false, "sk=%di:u64 port=%dx:u16"},
      {"INET_BIND_HASH_WITH_TB2", 'p', "inet_bind_hash", false, "sk=%di:u64 port=%cx:u16"},
      {"ACCEPT", 'p', "sys_accept", true, "fd=%di:s32"},
      {"ACCEPT_RET", 'r', "sys_accept", true, kRetval},
      {"ACCEPT4", 'p', "sys_accept4", true, "fd=%di:s32"},
      {"ACCEPT4_RET", 'r', "sys_accept4", true, kRetval},
      {"INET_CSK_ACCEPT", 'p', "inet_csk_accept", false, "pSk=%di:u64"},
      {"INET_CSK_ACCEPT_RET", 'r', "inet_csk_accept", false, kRetval},
      {"MOVE_ADDR_TO_USER", 'p', "move_addr_to_user", false,
       "sin_port=+2(%di):u16 sin_addr=+4(%di):u32"},
      {"INET_STREAM_CONNECT", 'p', "inet_stream_connect", false, connect},
      {"INET_STREAM_CONNECT_RET", 'r', "inet_stream_connect", false, kRetval},
      {"TCP_CURRENT_MSS", 'p', "tcp_current_mss", false, "sk=%di:u64"},
      {"TCP_SENDMSG_RET", 'r', "tcp_sendmsg", false, kRetval},
      {"TCP_CLEANUP_RBUF", 'p', "tcp_cleanup_rbuf", false, "sk=%di:u64 copied=%si:s32"},
      {"TCP_CLOSE", 'p', "tcp_close", false, "pSk=%di:u64"},
      {"TCP_CLOSE_RET", 'r', "tcp_close", false, ""},
      {"TCP_V4_CONN_REQUEST", 'p', "tcp_v4_conn_request", false, "sk=%di:u64"},
      {"TCP_V4_CONN_REQUEST_RET", 'r', "tcp_v4_conn_request", false, kRetval},
      {"SEC_SOCK_POST_CREATE", 'p', "security_socket_post_create", false,
       std::string(kSocketArguments) + " family=%si:s32 type=%dx:s32"},
      {"SEC_SOCK_POST_CREATE_RET", 'r', "security_socket_post_create", false, kRetval},
      {"INET_BIND", 'p', "inet_bind", false, connect},
      {"INET_LISTEN", 'p', "inet_listen", false, kSocketArguments},
      {"INET_LISTEN_RET", 'r', "inet_listen", false, kRetval},
      {"INET_BIND_BUCKET_CREATE", 'p', "inet_bind_bucket_create", false, "port=%cx:u16"},
      {"TCP_SENDPAGE_RET", 'r', "tcp_sendpage", false, kRetval},
  });
}

ProbeTable Leader() { return BuildProbeTable({{"GROUP_LEADER", 'p', "sys_swapoff", true, ""}}); }

}  // namespace PerfProbeTables
