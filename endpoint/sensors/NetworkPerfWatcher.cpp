#include "NetworkPerfWatcher.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>

#include "Event.h"
#include "EventSources.h"
#include "NetworkHelper.h"
#include "PerfProbeTables.h"
#include "PerfReturnPairing.h"
#include "PlatformNetwork.h"
#include "StringLib.h"
#include "TraceStatus.h"

namespace {

std::atomic<uint64_t> gNetInetRelease{0};

bool NetFormatAddress(uint32_t address, std::string& text) {
  char buffer[16];
  if (StringLib::Ipv4ToString(address, buffer, sizeof(buffer)) != StatusCode::Success) {
    return false;
  }
  text = buffer;
  return true;
}

std::shared_ptr<PerfNetworkEvent> NetTcpEvent(uint64_t socket) {
  auto event = std::make_shared<PerfNetworkEvent>();
  event->SetNetworkTransport("tcp");
  event->SetSocketId(socket);
  return event;
}

}  // namespace

namespace NetworkPerfRecords {

bool Fits(const RawRecord& record, uint64_t need) {
  if (record.data == nullptr || record.firstFieldOffset < 0 ||
      record.size < static_cast<uint64_t>(record.firstFieldOffset) + need) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return false;
  }
  return true;
}

bool ReturnValue(const RawRecord& record, int64_t& value, bool fullWidth) {
  const bool four = record.kind == ReturnKind::U32 || record.kind == ReturnKind::S32;
  const bool eight = record.kind == ReturnKind::U64 || record.kind == ReturnKind::S64;
  if (record.data == nullptr || (!four && !eight)) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return false;
  }
  if (record.firstFieldOffset < 0) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    value = -1;
    return true;
  }
  if (record.size < static_cast<uint64_t>(record.firstFieldOffset) + (four ? 20 : 24)) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return false;
  }
  if (fullWidth && eight) {
    uint64_t wide = 0;
    record.Field(16, wide);
    value = static_cast<int64_t>(wide);
  } else if (fullWidth && record.kind == ReturnKind::U32) {
    uint32_t narrow = 0;
    record.Field(16, narrow);
    value = narrow;
  } else {
    value = ReadReturnValue(record);
  }
  return true;
}

uint64_t SelectSocket(const RawRecord& record) {
  const uint64_t release = gNetInetRelease.load();
  if (release == 0) return 0;
  for (const uint64_t at : {8u, 24u, 40u}) {
    uint64_t socket = 0;
    uint64_t routine = 0;
    if (record.Field(at, socket) && record.Field(at + 8, routine) && routine == release) {
      return socket;
    }
  }
  return 0;
}

bool SetDestination(NetworkEvent& event, uint32_t address) {
  std::string text;
  if (!NetFormatAddress(address, text)) return false;
  event.SetDestinationAddress(text);
  event.SetDestinationIpAddress(text);
  return true;
}

bool SetSource(NetworkEvent& event, uint32_t address) {
  std::string text;
  if (!NetFormatAddress(address, text)) return false;
  event.SetSourceAddress(text);
  event.SetSourceIpAddress(text);
  return true;
}

std::shared_ptr<PerfNetworkEvent> Pending(const std::shared_ptr<Event>& event) {
  return std::dynamic_pointer_cast<PerfNetworkEvent>(event);
}

}  // namespace NetworkPerfRecords

namespace NetworkPerfWatcher {

namespace R = NetworkPerfRecords;

#define NV_SOCKET_TABLE(name)                 \
  SocketTable& name() {                       \
    static SocketTable table("NetworkPerfWatcher"); \
    return table;                             \
  }
#define NV_PENDING_TABLE(name)                       \
  PendingEventTable& name() {                        \
    static PendingEventTable table("NetworkPerfWatcher"); \
    return table;                                    \
  }
NV_SOCKET_TABLE(OpenSockets)
NV_SOCKET_TABLE(Listeners)
NV_SOCKET_TABLE(Connections)
NV_PENDING_TABLE(PendingCreates)
NV_PENDING_TABLE(PendingListens)
NV_PENDING_TABLE(PendingRequests)
NV_PENDING_TABLE(PendingConnects)
NV_PENDING_TABLE(PendingAccepts)
NV_PENDING_TABLE(PendingSends)
NV_PENDING_TABLE(PendingCloses)
#undef NV_SOCKET_TABLE
#undef NV_PENDING_TABLE

void SetInetReleaseAddress(uint64_t address) { gNetInetRelease.store(address); }

void ClearOnStop() {
  for (SocketTable* t : {&OpenSockets(), &Listeners(), &Connections()}) t->Clear();
  for (PendingEventTable* t : {&PendingCreates(), &PendingListens(), &PendingRequests(), &PendingConnects(),
                               &PendingAccepts(), &PendingSends(), &PendingCloses()}) {
    t->Clear();
  }
}

void BindHandlers(ProbeTable& table) {
  static const std::map<std::string, PerfRecordHandler> kHandlers = {
      {"SECURE_TCP_SEQUENCE_NUMBER", OnSequenceNumber},
      {"SECURE_TCP_SEQ", OnSequenceNumber},
      {"SECURE_TCP_SEQ_AND_TS_OFF", OnSequenceNumber},
      {"INET_BIND_HASH", OnBindHash},
      {"INET_BIND_HASH_WITH_TB2", OnBindHash},
      {"ACCEPT", OnAcceptEntry},
      {"ACCEPT_RET", OnAcceptReturn},
      {"ACCEPT4", OnAcceptEntry},
      {"ACCEPT4_RET", OnAcceptReturn},
      {"INET_CSK_ACCEPT", OnCskAccept},
      {"INET_CSK_ACCEPT_RET", OnCskAcceptReturn},
      {"MOVE_ADDR_TO_USER", OnMoveAddrToUser},
      {"INET_STREAM_CONNECT", OnConnect},
      {"INET_STREAM_CONNECT_RET", OnConnectReturn},
      {"TCP_CURRENT_MSS", OnCurrentMss},
      {"TCP_SENDMSG_RET", OnSendReturn},
      {"TCP_CLEANUP_RBUF", OnCleanupRbuf},
      {"TCP_CLOSE", OnClose},
      {"TCP_CLOSE_RET", OnCloseReturn},
      {"TCP_V4_CONN_REQUEST", OnConnRequest},
      {"TCP_V4_CONN_REQUEST_RET", OnConnRequestReturn},
      {"SEC_SOCK_POST_CREATE", OnSocketCreate},
      {"SEC_SOCK_POST_CREATE_RET", OnSocketCreateReturn},
      {"INET_BIND", OnInetBind},
      {"INET_LISTEN", OnListen},
      {"INET_LISTEN_RET", OnListenReturn},
      {"INET_BIND_BUCKET_CREATE", OnBindBucketCreate},
      {"TCP_SENDPAGE_RET", OnSendReturn},
  };
  PerfProbeTables::BindByName(table, kHandlers);
}

std::shared_ptr<Event> OnSocketCreate(const RawRecord& record, uint32_t) {
  if (!R::Fits(record, 64)) return nullptr;
  const uint64_t socket = R::SelectSocket(record);
  if (socket == 0) return nullptr;
  PendingCreates().Put(record.Tid(), NetTcpEvent(socket));
  return nullptr;
}

std::shared_ptr<Event> OnSocketCreateReturn(const RawRecord& record, uint32_t) {
  int64_t value = 0;
  if (!R::ReturnValue(record, value, true)) return nullptr;
  const auto event = R::Pending(PendingCreates().TakeEvent(record.Tid()));
  if (event && value == 0) OpenSockets().Put(event->GetSocketId(), event);
  return nullptr;
}

std::shared_ptr<Event> OnInetBind(const RawRecord& record, uint32_t) {
  if (!R::Fits(record, 64)) return nullptr;
  const uint64_t socket = R::SelectSocket(record);
  if (socket == 0) return nullptr;
  const auto event = OpenSockets().GetEvent(socket);
  uint32_t address = 0;
  record.Field(60, address);
  if (event && address != 0) R::SetDestination(*event, address);
  return nullptr;
}

std::shared_ptr<Event> OnBindHash(const RawRecord& record, uint32_t) {
  if (!R::Fits(record, 18)) return nullptr;
  uint64_t socket = 0;
  uint16_t port = 0;
  record.Field(8, socket);
  record.Field(16, port);
  if (socket == 0) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return nullptr;
  }
  const auto event = OpenSockets().GetEvent(socket);
  if (!event) {
    NV_TRACE_CLEANUP(StatusCode::NotFound);
    return nullptr;
  }
  if (port != 0 && !event->HasDestinationPort()) event->SetDestinationPort(port);
  return nullptr;
}

std::shared_ptr<Event> OnListen(const RawRecord& record, uint32_t) {
  if (!R::Fits(record, 56)) return nullptr;
  const uint64_t socket = R::SelectSocket(record);
  if (socket == 0) return nullptr;
  if (const auto event = OpenSockets().TakeEvent(socket)) PendingListens().Put(record.Tid(), event);
  return nullptr;
}

std::shared_ptr<Event> OnListenReturn(const RawRecord& record, uint32_t) {
  int64_t value = 0;
  if (!R::ReturnValue(record, value)) return nullptr;
  const auto event = R::Pending(PendingListens().TakeEvent(record.Tid()));
  if (event && value == 0) {
    event->isListening = true;
    Listeners().Put(event->GetSocketId(), event);
  }
  return nullptr;
}

void ScanConnections(const std::vector<NetworkConnection>& connections) {
  for (const NetworkConnection& c : connections) {
    uint32_t local = 0;
    uint32_t remote = 0;
    memcpy(&local, c.localAddress, sizeof(local));
    memcpy(&remote, c.remoteAddress, sizeof(remote));
    if (!c.hasSocketAddress || c.protocol != ProtocolTcp || c.family != FamilyIPv4 || remote != 0 ||
        c.remotePort != 0) {
      continue;
    }
    auto event = NetTcpEvent(c.socketAddress);
    event->SetDestinationPort(c.localPort);
    if (local != 0) R::SetDestination(*event, local);
    if (c.hasPid) event->SetPid(c.pid);
    if (c.hasState && c.state == StateListen) {
      event->isListening = true;
      OpenSockets().Put(c.socketAddress, event);
    } else {
      event->SetOpcode(2);
      SubmitToSink(event);
    }
  }
}

void ScanExistingSockets() {
  std::vector<NetworkConnection> connections;
  const StatusCode status = NetworkHelper::ReadConnections(NetworkHelper::TablesIPv4, connections);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return;
  }
  ScanConnections(connections);
}

}  // namespace NetworkPerfWatcher
