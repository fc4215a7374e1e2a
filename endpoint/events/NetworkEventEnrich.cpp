#include "NetworkEventEnrich.h"

#include <chrono>
#include <cstring>
#include <unordered_set>

#include "EnrichmentCommon.h"
#include "EventUpdater.h"
#include "FieldAccess.h"
#include "Log.h"
#include "PlatformNetwork.h"
#include "StringLib.h"

namespace {

constexpr uint32_t kNetworkProbeKindEbpf = 2;
constexpr uint32_t kConnect = 12;
constexpr uint32_t kDisconnect = 13;
constexpr uint32_t kAccept = 15;
constexpr uint32_t kConnect6 = 55;
constexpr uint32_t kDisconnect6 = 56;
constexpr uint32_t kAccept6 = 57;
constexpr uint32_t kExisting = 2;

uint64_t RealTimeNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

uint64_t NsToTicks(uint64_t ns) { return ns / 100 + EnrichmentCommon::kTicksTo1970; }

StatusCode NetworkTraced(StatusCode status) {
  NV_TRACE_CLEANUP(status);
  return status;
}

// An IPv4-mapped IPv6 text ("::ffff:10.1.2.3") as its dotted IPv4 part, in both members.
void NormalisePair(NetworkEvent& event, bool source) {
  const bool both = source ? event.HasSourceIpAddress() && event.HasSourceAddress()
                           : event.HasDestinationIpAddress() && event.HasDestinationAddress();
  if (!both) return;
  const std::string ip = source ? event.GetSourceIpAddress() : event.GetDestinationIpAddress();
  if (ip.find('.') == std::string::npos || ip.find(':') == std::string::npos) return;
  const std::string dotted = ip.substr(ip.rfind(':') + 1);
  if (source) {
    event.SetSourceIpAddress(dotted);
    event.SetSourceAddress(dotted);
  } else {
    event.SetDestinationIpAddress(dotted);
    event.SetDestinationAddress(dotted);
  }
}

std::shared_ptr<NetworkEvent> NewSocketEvent() { return std::make_shared<NetworkEvent>(true); }

#define NV_SWAP_PAIR(event, First, Second)            \
  if ((event).Has##First() && (event).Has##Second()) { \
    auto first = (event).Get##First();                 \
    auto second = (event).Get##Second();               \
    (event).Set##First(std::move(second));             \
    (event).Set##Second(std::move(first));             \
  }

}  // namespace

NetworkEventEnrich::NetworkEventEnrich(uint64_t capacity)
    : sockets_(capacity, __FILE_NAME__),
      keys_(capacity, __FILE_NAME__),
      readTcp_(&PlatformNetwork::ReadTcpTable),
      clock_(&RealTimeNs) {}

NetworkEventEnrich& NetworkEventEnrich::Global() {
  static NetworkEventEnrich* instance = new NetworkEventEnrich();
  return *instance;
}

void NetworkEventEnrich::PruneSocketCache(uint64_t timestamp,
                                          std::vector<NetworkConnection>& records) {
  if (timestamp == 0) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return;
  }
  if (!hasNextPrune_) {
    nextPruneNs_ = clock_() + kPruneIntervalNs;
    hasNextPrune_ = true;
  }
  const uint64_t pruneTicks = NsToTicks(nextPruneNs_);
  if (pruneTicks >= timestamp) return;
  std::erase_if(records, [](const NetworkConnection& row) { return row.inode == 0; });
  std::unordered_set<uint64_t> inodes;
  for (const auto& row : records) inodes.insert(row.inode);
  std::vector<uint64_t> gone;
  sockets_.ForEach([&](const uint64_t& key, const std::shared_ptr<NetworkEvent>& socket) {
    const uint64_t id = socket && socket->HasSocketId() ? socket->GetSocketId() : 0;
    const uint64_t time = socket && socket->HasTimestamp() ? socket->GetTimestamp() : 0;
    if (inodes.count(id) == 0 && time < pruneTicks) gone.push_back(key);
  });
  for (uint64_t key : gone) sockets_.Erase(key);
  NV_LOG(LogInfo, "Pruned %zu entries from the network cache", gone.size());
  nextPruneNs_ = clock_() + kPruneIntervalNs;
}

StatusCode NetworkEventEnrich::FillLocalEndpoint(NetworkEvent& event, uint32_t opcode) {
  std::vector<NetworkConnection> records;
  const StatusCode status = readTcp_(records);
  if (status != StatusCode::Success) return NetworkTraced(status);
  PruneSocketCache(event.GetTimestamp(), records);
  const uint64_t socketId = event.GetSocketId();
  for (const auto& row : records) {
    if (row.inode != socketId) continue;
    const bool outgoing = opcode == kConnect;
    if (outgoing) {
      if (!event.HasDestinationIpAddress()) return NetworkTraced(StatusCode::UnexpectedFailure);
      if (!event.HasDestinationAddress()) return NetworkTraced(StatusCode::UnexpectedFailure);
      if (!event.HasDestinationPort()) return NetworkTraced(StatusCode::UnexpectedFailure);
    } else {
      if (!event.HasSourceIpAddress()) return NetworkTraced(StatusCode::UnexpectedFailure);
      if (!event.HasSourceAddress()) return NetworkTraced(StatusCode::UnexpectedFailure);
      if (!event.HasSourcePort()) return NetworkTraced(StatusCode::UnexpectedFailure);
    }
    uint32_t address = 0;
    std::memcpy(&address, row.localAddress, sizeof address);
    char text[64] = {};
    StringLib::Ipv4ToString(address, text, sizeof text);
    if (outgoing) {
      if (!(event.HasSourceAddress() && event.HasSourceIpAddress())) {
        event.SetSourceAddress(std::string(text));
        event.SetSourceIpAddress(std::string(text));
      }
      if (!event.HasSourcePort()) event.SetSourcePort(row.localPort);
    } else {
      if (!(event.HasDestinationAddress() && event.HasDestinationIpAddress())) {
        event.SetDestinationAddress(std::string(text));
        event.SetDestinationIpAddress(std::string(text));
      }
      if (!event.HasDestinationPort()) event.SetDestinationPort(row.localPort);
    }
    break;
  }
  return StatusCode::Success;
}

StatusCode NetworkEventEnrich::Enrich(const std::shared_ptr<NetworkEvent>& shared,
                                      const std::shared_ptr<ProcessCacheEntry>& entry) {
  if (!shared) return NetworkTraced(StatusCode::UnexpectedFailure);
  NetworkEvent& event = *shared;
  EventUpdater::UpdateNetworkEvent(&event);
  const bool hasOpcode = event.HasOpcode();
  const uint32_t opcode = hasOpcode ? event.GetOpcode() : 0;
  const bool ebpf = event.CaptureSource == kNetworkProbeKindEbpf;
  std::shared_ptr<NetworkEvent> socket;
  StatusCode result = StatusCode::Success;

  if (ebpf) {
    if (entry) FieldAccess::CopyProcessContext(event, *entry);
  } else {
    const bool hasSocketId = event.HasSocketId();
    const uint64_t socketId = hasSocketId ? event.GetSocketId() : 0;
    if (hasOpcode && opcode == kExisting) {
      auto remembered = NewSocketEvent();
      NetworkEvent::CopyFields(remembered.get(), &event);
      if (event.HasTimestamp()) remembered->SetTimestamp(event.GetTimestamp());
      sockets_.Put(socketId, remembered);
      return NetworkTraced(StatusCode::TheMessageIsIgnored);
    }
    if (!sockets_.Get(socketId, socket) || !hasSocketId) {
      socket.reset();
      if (opcode != kDisconnect && socketId != 0) {
        socket = NewSocketEvent();
        socket->SetOpcode(opcode);
        socket->SetSocketId(socketId);
        if (event.HasTimestamp()) socket->SetTimestamp(event.GetTimestamp());
        sockets_.Put(socketId, socket);
      } else {
        result = StatusCode::NotFound;
      }
    } else if (!socket) {
      result = StatusCode::InvalidType;
    }
    if (result == StatusCode::Success) {
      if ((opcode == kConnect && event.HasSourceAddress() && event.HasSourcePort()) ||
          (opcode == kAccept && event.HasDestinationAddress() && event.HasDestinationPort())) {
        // the local endpoint is known
      } else if (opcode == kConnect || opcode == kAccept) {
        NetworkEvent::CopyFields(&event, socket.get());
        result = FillLocalEndpoint(event, opcode);
      } else if (opcode == kDisconnect) {
        if (event.WatcherTracked) {
          result = StatusCode::InvalidType;
        } else {
          if (socket->HasDestinationAddress()) event.SetDestinationAddress(socket->GetDestinationAddress());
          if (socket->HasDestinationIpAddress())
            event.SetDestinationIpAddress(socket->GetDestinationIpAddress());
          if (socket->HasDestinationPort()) event.SetDestinationPort(socket->GetDestinationPort());
          if (socket->HasSourceAddress()) event.SetSourceAddress(socket->GetSourceAddress());
          if (socket->HasSourceIpAddress()) event.SetSourceIpAddress(socket->GetSourceIpAddress());
          if (socket->HasSourcePort()) event.SetSourcePort(socket->GetSourcePort());
          if (socket->HasNetworkTransport()) event.SetNetworkTransport(socket->GetNetworkTransport());
          if (socket->HasUniquePid()) event.SetUniquePid(socket->GetUniquePid());
        }
      } else {
        result = StatusCode::InvalidType;
      }
    }
    if (result != StatusCode::Success) {
      NV_TRACE_CLEANUP(result);
      if (hasOpcode && opcode == kDisconnect) sockets_.Erase(socketId);
      return result;
    }
    if (entry)
      FieldAccess::CopyProcessContext(event, *entry);
    else if (socket->HasUniquePid())
      event.SetUniquePid(socket->GetUniquePid());
  }

  NormalisePair(event, true);
  NormalisePair(event, false);

  if (opcode == kAccept || opcode == kAccept6)
    event.SetNetworkDirection(std::string("ingress"));
  else if (opcode == kConnect || opcode == kConnect6)
    event.SetNetworkDirection(std::string("egress"));
  else if (socket && socket->HasNetworkDirection())
    event.SetNetworkDirection(socket->GetNetworkDirection());
  else
    event.SetNetworkDirection(std::string("ingress"));

  if (ebpf) {
    ApplyConnectionDirection(event);
    return StatusCode::Success;
  }

  const uint32_t socketOpcode = socket->HasOpcode() ? socket->GetOpcode() : 0;
  if (socketOpcode == kAccept || socketOpcode == kAccept6) {
    if (event.HasTotalInBytes()) event.SetSourceBytes(event.GetTotalInBytes());
    if (event.HasTotalOutBytes()) event.SetDestinationBytes(event.GetTotalOutBytes());
  } else if (socketOpcode == kConnect || socketOpcode == kConnect6) {
    if (event.HasTotalOutBytes()) event.SetSourceBytes(event.GetTotalOutBytes());
    if (event.HasTotalInBytes()) event.SetDestinationBytes(event.GetTotalInBytes());
  }
  NetworkEvent::CopyFields(socket.get(), &event);
  if (event.HasUniquePid()) socket->SetUniquePid(event.GetUniquePid());
  if (opcode == kDisconnect) sockets_.Erase(event.GetSocketId());
  return StatusCode::Success;
}

void NetworkEventEnrich::ApplyConnectionDirection(NetworkEvent& event) {
  const uint32_t opcode = event.HasOpcode() ? event.GetOpcode() : 0;
  bool pending = true;
  if (!event.HasSourceIpAddress() || !event.HasDestinationIpAddress() || !event.HasSourcePort() ||
      !event.HasDestinationPort()) {
    NV_TRACE_CLEANUP(StatusCode::InvalidState);
  } else {
    const std::string key = event.GetSourceIpAddress() + ":" + std::to_string(event.GetSourcePort()) +
                            "-" + event.GetDestinationIpAddress() + ":" +
                            std::to_string(event.GetDestinationPort());
    if (opcode == kDisconnect || opcode == kDisconnect6) {
      uint32_t stored = 0;
      if (keys_.Erase(key, &stored) && (stored == kConnect || stored == kConnect6)) {
        event.SetNetworkDirection(std::string("egress"));
        pending = false;
      }
    } else {
      keys_.Put(key, opcode);
    }
  }
  if (!pending || opcode == kConnect || opcode == kConnect6) return;
  NV_SWAP_PAIR(event, SourceAddress, DestinationAddress)
  NV_SWAP_PAIR(event, SourceIpAddress, DestinationIpAddress)
  NV_SWAP_PAIR(event, SourcePort, DestinationPort)
  NV_SWAP_PAIR(event, SourceBytes, DestinationBytes)
}
