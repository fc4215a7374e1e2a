#include <arpa/inet.h>

#include <memory>

#include "Event.h"
#include "NetworkPerfWatcher.h"
#include "TraceStatus.h"

namespace {

namespace R = NetworkPerfRecords;
namespace N = NetworkPerfWatcher;

constexpr int64_t kConnectInProgress = -115;

std::shared_ptr<PerfNetworkEvent> NetTakePending(PendingEventTable& table, int32_t tid) {
  return R::Pending(table.TakeEvent(tid));
}

std::shared_ptr<PerfNetworkEvent> NetGetPending(PendingEventTable& table, int32_t tid) {
  std::shared_ptr<Event> event;
  table.Get(tid, event);
  return R::Pending(event);
}

// A byte-counting event for an established connection, kept in Connections.
std::shared_ptr<PerfNetworkEvent> NetStartCounter(uint64_t socket) {
  auto counter = std::make_shared<PerfNetworkEvent>();
  counter->SetSocketId(socket);
  N::Connections().Put(socket, counter);
  return counter;
}

}  // namespace

namespace NetworkPerfWatcher {

std::shared_ptr<Event> OnConnect(const RawRecord& record, uint32_t) {
  if (!R::Fits(record, 64)) return nullptr;
  const uint64_t socket = R::SelectSocket(record);
  if (socket == 0) return nullptr;
  const auto event = OpenSockets().TakeEvent(socket);
  if (!event) {
    NV_TRACE_CLEANUP(StatusCode::NotFound);
    return nullptr;
  }
  uint16_t port = 0;
  uint32_t address = 0;
  record.Field(58, port);
  record.Field(60, address);
  R::SetDestination(*event, address);
  event->SetDestinationPort(ntohs(port));
  event->SetOpcode(12);
  // The port of this attempt is learnt again.
  event->ClearSourcePort();
  event->SetSocketId(socket);
  PendingConnects().Put(record.Tid(), event);
  return nullptr;
}

std::shared_ptr<Event> OnBindBucketCreate(const RawRecord& record, uint32_t) {
  if (!R::Fits(record, 10)) return nullptr;
  uint16_t port = 0;
  record.Field(8, port);
  const auto event = NetGetPending(PendingConnects(), record.Tid());
  if (event && !event->HasSourcePort()) event->SetSourcePort(port);
  return nullptr;
}

std::shared_ptr<Event> OnSequenceNumber(const RawRecord& record, uint32_t) {
  if (!R::Fits(record, 20)) return nullptr;
  uint32_t saddr = 0;
  uint16_t sport = 0;
  record.Field(8, saddr);
  record.Field(16, sport);
  const int32_t tid = record.Tid();
  if (saddr == 0 || sport == 0) return nullptr;
  const auto connect = NetGetPending(PendingConnects(), tid);
  if (connect && (!connect->HasSourceAddress() || !connect->HasSourcePort())) {
    R::SetSource(*connect, saddr);
    connect->SetSourcePort(ntohs(sport));
  }
  if (const auto request = NetGetPending(PendingRequests(), tid)) {
    R::SetDestination(*request, saddr);
    request->SetDestinationPort(ntohs(sport));
  }
  return nullptr;
}

std::shared_ptr<Event> OnConnectReturn(const RawRecord& record, uint32_t) {
  int64_t value = 0;
  if (!R::ReturnValue(record, value)) return nullptr;
  const int32_t tid = record.Tid();
  const auto event = NetTakePending(PendingConnects(), tid);
  if (!event) return nullptr;
  if (value == 0) {
    NetStartCounter(event->GetSocketId());
    return event;
  }
  if (value == kConnectInProgress) {
    PendingConnects().Put(tid, event);
  } else {
    OpenSockets().Put(event->GetSocketId(), event);
  }
  return nullptr;
}

std::shared_ptr<Event> OnConnRequest(const RawRecord& record, uint32_t) {
  if (!R::Fits(record, 16)) return nullptr;
  uint64_t listener = 0;
  record.Field(8, listener);
  auto event = OpenSockets().TakeEvent(listener);
  if (!event) {
    event = std::make_shared<PerfNetworkEvent>();
    event->SetSocketId(listener);
  }
  event->isListening = true;
  Listeners().Put(listener, event);
  PendingRequests().Put(record.Tid(), event);
  return nullptr;
}

std::shared_ptr<Event> OnConnRequestReturn(const RawRecord& record, uint32_t) {
  if (record.data == nullptr || record.size < 8) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return nullptr;
  }
  PendingRequests().TakeEvent(record.Tid());
  return nullptr;
}

std::shared_ptr<Event> OnAcceptEntry(const RawRecord& record, uint32_t) {
  if (!R::Fits(record, 12)) return nullptr;
  auto event = std::make_shared<PerfNetworkEvent>();
  event->SetNetworkTransport("tcp");
  event->SetOpcode(15);
  PendingAccepts().Put(record.Tid(), event);
  return nullptr;
}

std::shared_ptr<Event> OnCskAccept(const RawRecord& record, uint32_t) {
  if (!R::Fits(record, 16)) return nullptr;
  uint64_t listener = 0;
  record.Field(8, listener);
  if (const auto event = NetGetPending(PendingAccepts(), record.Tid())) event->listeningSocketId = listener;
  return nullptr;
}

std::shared_ptr<Event> OnCskAcceptReturn(const RawRecord& record, uint32_t) {
  if (!R::Fits(record, 24)) return nullptr;
  uint64_t socket = 0;
  record.Field(16, socket);
  const int32_t tid = record.Tid();
  const auto event = NetGetPending(PendingAccepts(), tid);
  if (!event || socket == 0) return nullptr;
  event->SetSocketId(socket);
  const auto listener = Listeners().GetEvent(event->listeningSocketId);
  if (!listener) {
    // A listener the watcher does not follow (an IPv6 one, say): nothing is reported.
    PendingAccepts().TakeEvent(tid);
    return nullptr;
  }
  if (listener->HasDestinationAddress()) event->SetDestinationAddress(listener->GetDestinationAddress());
  if (listener->HasDestinationIpAddress()) event->SetDestinationIpAddress(listener->GetDestinationIpAddress());
  if (listener->HasDestinationPort()) event->SetDestinationPort(listener->GetDestinationPort());
  return nullptr;
}

std::shared_ptr<Event> OnMoveAddrToUser(const RawRecord& record, uint32_t) {
  if (!R::Fits(record, 14)) return nullptr;
  uint16_t port = 0;
  uint32_t address = 0;
  record.Field(8, port);
  record.Field(10, address);
  if (const auto event = NetGetPending(PendingAccepts(), record.Tid())) {
    R::SetSource(*event, address);
    event->SetSourcePort(ntohs(port));
  }
  return nullptr;
}

std::shared_ptr<Event> OnAcceptReturn(const RawRecord& record, uint32_t) {
  int64_t value = 0;
  if (!R::ReturnValue(record, value)) return nullptr;
  const auto event = NetTakePending(PendingAccepts(), record.Tid());
  if (!event || value < 0 || !event->HasSocketId() || event->GetSocketId() == 0) return nullptr;
  NetStartCounter(event->GetSocketId());
  return event;
}

std::shared_ptr<Event> OnCurrentMss(const RawRecord& record, uint32_t) {
  if (!R::Fits(record, 16)) return nullptr;
  uint64_t socket = 0;
  record.Field(8, socket);
  const int32_t tid = record.Tid();
  if (const auto counter = Connections().GetEvent(socket)) {
    PendingSends().Put(tid, counter);
    return nullptr;
  }
  const auto connect = NetGetPending(PendingConnects(), tid);
  if (!connect || connect->GetSocketId() != socket) return nullptr;
  PendingConnects().TakeEvent(tid);
  PendingSends().Put(tid, NetStartCounter(socket));
  return connect;
}

std::shared_ptr<Event> OnSendReturn(const RawRecord& record, uint32_t) {
  int64_t value = 0;
  if (!R::ReturnValue(record, value)) return nullptr;
  const auto counter = NetTakePending(PendingSends(), record.Tid());
  if (counter && value >= 0) counter->AddTotalOutBytes(static_cast<uint64_t>(value));
  return nullptr;
}

std::shared_ptr<Event> OnCleanupRbuf(const RawRecord& record, uint32_t) {
  if (!R::Fits(record, 20)) return nullptr;
  uint64_t socket = 0;
  int32_t copied = 0;
  record.Field(8, socket);
  record.Field(16, copied);
  if (copied <= 0) return nullptr;
  if (const auto counter = Connections().GetEvent(socket)) {
    counter->AddTotalInBytes(static_cast<uint64_t>(copied));
    return nullptr;
  }
  const int32_t tid = record.Tid();
  const auto connect = NetGetPending(PendingConnects(), tid);
  if (!connect || connect->GetSocketId() != socket) return nullptr;
  PendingConnects().TakeEvent(tid);
  NetStartCounter(socket)->AddTotalInBytes(static_cast<uint64_t>(copied));
  return connect;
}

std::shared_ptr<Event> OnClose(const RawRecord& record, uint32_t) {
  if (!R::Fits(record, 16)) return nullptr;
  uint64_t socket = 0;
  record.Field(8, socket);
  const int32_t tid = record.Tid();
  const auto connect = NetTakePending(PendingConnects(), tid);
  if (connect) NetStartCounter(connect->GetSocketId());
  if (socket == 0) return connect;
  Listeners().TakeEvent(socket);
  OpenSockets().TakeEvent(socket);
  if (const auto counter = Connections().TakeEvent(socket)) {
    counter->SetOpcode(13);
    counter->SetSocketId(socket);
    PendingCloses().Put(tid, counter);
  }
  return connect;
}

std::shared_ptr<Event> OnCloseReturn(const RawRecord& record, uint32_t) {
  if (!R::Fits(record, 8)) return nullptr;
  return PendingCloses().TakeEvent(record.Tid());
}

}  // namespace NetworkPerfWatcher
