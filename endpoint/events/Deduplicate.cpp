#include "Deduplicate.h"

#include "Log.h"

namespace EventDeduplication {

namespace {

bool IsDisconnect(uint32_t opcode) { return opcode == 13 || opcode == 56; }

StatusCode Refuse(StatusCode status) {
  NV_TRACE_CLEANUP(status);
  return status;
}

}  // namespace

std::string ConnectionKey(const NetworkEvent& event) {
  std::string key = "tcp||";
  key += event.GetSourceIpAddress();
  key += "||";
  key += event.GetDestinationIpAddress();
  key += "||";
  key += std::to_string(event.GetDestinationPort());
  key += "||";
  key += event.GetNetworkDirection();
  return key;
}

StatusCode Deduplicate(ProcessCache& cache, const std::shared_ptr<NetworkEvent>& event,
                       uint64_t belowBytes, bool& duplicate) {
  duplicate = false;
  if (!event || !event->HasPid()) return Refuse(StatusCode::AnInvalidOrCorruptedEventWasFoundInTheStore);
  std::shared_ptr<ProcessCacheEntry> entry;
  {
    ReadLocked locked(cache.Lock());
    const StatusCode found = cache.FindByPid(static_cast<uint32_t>(event->GetPid()), entry, true);
    if (found != StatusCode::Success || !entry) return Refuse(StatusCode::NotFound);
  }
  if (!event->HasOpcode()) return Refuse(StatusCode::UnexpectedFailure);
  if (!event->HasSourceIpAddress() || !event->HasDestinationIpAddress() ||
      !event->HasSourcePort() || !event->HasDestinationPort()) {
    return Refuse(StatusCode::AnInvalidOrCorruptedEventWasFoundInTheStore);
  }
  const uint32_t opcode = event->GetOpcode();
  const int32_t sourcePort = static_cast<int32_t>(event->GetSourcePort());
  const std::string key = ConnectionKey(*event);

  ScopedLock decide(entry->ConnectionCacheLock);
  if (!entry->ConnectionCache) {
    entry->ConnectionCache =
        CountingCache<std::string, int32_t>::Create(kConnectionCacheCapacity, "QueueThread.cpp");
  }
  if (!entry->ConnectionCache) return Refuse(StatusCode::ExternalFailure);
  auto& connections = *entry->ConnectionCache;

  int32_t remembered = 0;
  const bool known = connections.Get(key, remembered);
  bool candidate = false;
  if (!IsDisconnect(opcode)) {
    if (!known) {
      connections.Put(key, sourcePort);
    } else {
      candidate = remembered != sourcePort;
    }
  } else if (known && remembered == sourcePort) {
    connections.Put(key, -1);
  } else {
    candidate = true;
  }
  if (!candidate) return StatusCode::Success;

  if (belowBytes != 0 && (event->HasSourceBytes() || event->HasDestinationBytes())) {
    uint64_t bytes = 0;
    if (event->HasSourceBytes()) bytes += event->GetSourceBytes();
    if (event->HasDestinationBytes()) bytes += event->GetDestinationBytes();
    if (static_cast<int64_t>(bytes) > static_cast<int64_t>(belowBytes)) return StatusCode::Success;
  }
  duplicate = true;
  return StatusCode::Success;
}

void DropConnectionCaches(ProcessCache& cache) {
  std::vector<std::shared_ptr<ProcessCacheEntry>> entries;
  cache.SnapshotEntries(entries, false);
  for (const auto& entry : entries) {
    std::shared_ptr<CountingCache<std::string, int32_t>> dropped;
    {
      ScopedLock locked(entry->ConnectionCacheLock);
      dropped.swap(entry->ConnectionCache);
    }
  }
}

}  // namespace EventDeduplication
