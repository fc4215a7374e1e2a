#include "EventUpdater.h"

#include <cstddef>

#include "Log.h"

namespace {

struct ProcessRow {
  const char* type;    // nullptr: not a process opcode
  const char* action;  // nullptr with a type: nothing appended, nothing logged
};

// Indexed by opcode.
constexpr ProcessRow kProcessRows[] = {
    {nullptr, nullptr},                    // 0 unknown
    {"start", "start"},                    // 1 creation
    {"end", "end"},                        // 2 termination
    {"info", "already_running"},           // 3 already_running
    {nullptr, nullptr},                    // 4 still_running
    {"start", "exec"},                     // 5 exec_event
    {"change", "uid_change"},              // 6 uid_change
    {"change", "gid_change"},              // 7 gid_change
    {"change", "session_id_change"},       // 8 session_id_change
    {"start", "fork"},                     // 9 fork_event
    {"start", "remote_thread"},            // 10 remote_thread_event
    {"", nullptr},                         // 11 unshare
    {"start", "process_open"},             // 12 get_task
    {"info", "text_output"},               // 13 io
    {"start", "memfd_create"},             // 14 memfd_create
    {"start", "shmget"},                   // 15 shmget
    {"start", "ptrace"},                   // 16 ptrace
    {"start", "load_module"},              // 17 load_module
};

struct NetworkRow {
  uint32_t opcode;
  const char* outcome;  // nullptr: the outcome stays
  const char* type;
  const char* protocol;  // nullptr: not set
  const char* action;
};

// The IPv4 opcodes; 55 to 63 are their IPv6 counterparts in the same order (14 has none).
constexpr NetworkRow kNetworkRows[] = {
    {12, "unknown", "start", nullptr, "connection_attempted"},
    {13, nullptr, "end", nullptr, "disconnect_received"},
    {15, "success", "start", nullptr, "connection_accepted"},
    {16, "unknown", "start", nullptr, "connection_attempted"},
    {17, nullptr, "protocol", "http", "http_request"},
    {18, nullptr, "start", nullptr, "udp_datagram_incoming"},
    {19, nullptr, "start", nullptr, "icmp_incoming"},
    {20, nullptr, "start", nullptr, "udp_datagram_outgoing"},
    {21, nullptr, "start", nullptr, "icmp_outgoing"},
};
constexpr uint32_t kFirstIpv6Opcode = 55;

const NetworkRow* FindNetworkRow(uint32_t opcode, const char*& networkType) {
  const size_t count = std::size(kNetworkRows);
  if (opcode >= kFirstIpv6Opcode && opcode < kFirstIpv6Opcode + count) {
    networkType = "ipv6";
    return &kNetworkRows[opcode - kFirstIpv6Opcode];
  }
  networkType = "ipv4";
  for (const NetworkRow& row : kNetworkRows)
    if (row.opcode == opcode) return &row;
  return nullptr;
}

void Classify(Event& event, const char* category, uint32_t docType) {
  TextList categories = event.HasEventCategory() ? event.GetEventCategory() : TextList{};
  categories.insert(categories.begin(), category);
  event.SetEventCategory(std::move(categories));
  event.SetEventDocType(docType);
}

void SetDefaultOutcome(Event& event) {
  if (!event.HasEventOutcome()) event.SetEventOutcome(std::string("unknown"));
}

}  // namespace

namespace EventUpdater {

void UpdateProcessEvent(ProcessEvent* event) {
  if (event == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return;
  }
  Classify(*event, "process", 5);
  event->SetEventMessage(std::string("Zivededi process event"));
  SetDefaultOutcome(*event);
  if (!event->HasOpcode()) return;

  const uint32_t opcode = event->GetOpcode();
  const ProcessRow* row =
      opcode < std::size(kProcessRows) ? &kProcessRows[opcode] : nullptr;
  if (row == nullptr || row->type == nullptr) {
    NV_LOG(LogError, "Invalid Process Event opcode: [%d]", static_cast<int>(opcode));
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return;
  }
  if (row->action == nullptr) return;
  event->AddEventTypeKds(row->type);
  event->AddEventAction(row->action);
}

void UpdateNetworkEvent(NetworkEvent* event) {
  if (event == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return;
  }
  Classify(*event, "network", 4);
  SetDefaultOutcome(*event);
  if (!event->HasOpcode()) return;
  event->SetEventMessage(std::string("Zivededi network event"));

  const uint32_t opcode = event->GetOpcode();
  const char* networkType = nullptr;
  const NetworkRow* row = FindNetworkRow(opcode, networkType);
  if (row == nullptr) {
    NV_LOG(LogError, "Invalid Network Event opcode: [%d]", static_cast<int>(opcode));
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return;
  }
  event->SetNetworkType(std::string(networkType));
  if (row->outcome != nullptr) event->SetEventOutcome(std::string(row->outcome));
  event->AddEventTypeKds(row->type);
  if (row->protocol != nullptr) event->SetNetworkProtocolKds(std::string(row->protocol));
  event->AddEventAction(row->action);
}

}  // namespace EventUpdater
