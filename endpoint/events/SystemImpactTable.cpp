#include "SystemImpactTable.h"

#include "Log.h"
#include "TraceStatus.h"

namespace SystemImpact {

const char* ImpactTypeName(int32_t type) {
  static const char* const kNames[kImpactTypeCount] = {
      "malware",
      "authentication_events",
      "registry_events",
      "network_events",
      "process_events",
      "dns_events",
      "library_load_events",
      "file_events",
      "cred_access_events",
      "ransomware",
      "threat_intelligence_events",
      "win32k_events",
      "wmi_events",
      "volume_device_events",
      "process_injection",
      "memory_scan",
      "behavior_protection",
      "diagnostic_behavior_protection",
      "tcpip_events",
      "attack_surface_events",
      "amsi_events",
      "kernel_api_events",
      "kernel_process_events",
  };
  return type >= 0 && type < kImpactTypeCount ? kNames[type] : nullptr;
}

void Record::Add(int32_t type, uint64_t processingMs, uint64_t idleMs) {
  if (ImpactTypeName(type) == nullptr) return;
  std::lock_guard<std::mutex> hold(lock_);
  DayPair& kind = slots_[static_cast<size_t>(type) + 1][0];
  kind.processingMs += processingMs;
  kind.idleMs += idleMs;
  DayPair& overall = slots_[kOverallSlot][0];
  overall.processingMs += processingMs;
  overall.idleMs += idleMs;
}

void Record::RollDay() {
  std::lock_guard<std::mutex> hold(lock_);
  for (auto& days : slots_) {
    for (size_t day = kDays - 1; day > 0; --day) days[day] = days[day - 1];
    days[0] = DayPair{};
  }
}

Slots Record::Copy() const {
  std::lock_guard<std::mutex> hold(lock_);
  return slots_;
}

std::array<DayPair, kSlotCount> Record::Weeks() const {
  std::array<DayPair, kSlotCount> weeks{};
  std::lock_guard<std::mutex> hold(lock_);
  for (size_t slot = 0; slot < kSlotCount; ++slot) {
    for (const DayPair& day : slots_[slot]) {
      weeks[slot].processingMs += day.processingMs;
      weeks[slot].idleMs += day.idleMs;
    }
  }
  return weeks;
}

DayPair WeekOf(const Slots& slots, size_t slot) {
  DayPair week;
  for (const DayPair& day : slots[slot]) {
    week.processingMs += day.processingMs;
    week.idleMs += day.idleMs;
  }
  return week;
}

Table::Table() : cache_(kCapacity, "DocumentVolumeMonitor") {}

Table& Table::Instance() {
  // Never destroyed: monitors may still finish while the process exits.
  static auto* table = new Table();
  return *table;
}

void Table::Book(const std::string& name, int32_t type, uint64_t processingMs, uint64_t idleMs) {
  if (ImpactTypeName(type) == nullptr) {
    NV_TRACE_SET(StatusCode::InvalidParameter);
    return;
  }
  const std::string key = name.empty() ? std::string("unknown") : name;
  std::shared_ptr<Record> record;
  if (!cache_.Get(key, record) || !record) {
    // Built outside the cache's lock; a record another thread added meanwhile wins.
    auto made = std::make_shared<Record>(key);
    std::shared_ptr<Record> present;
    if (cache_.PutIfAbsent(key, made, present)) {
      record = made;
    } else if (present) {
      record = present;
    } else {
      cache_.Put(key, made);
      record = made;
    }
  }
  // The cache's lock is released: the record's lock is never held with it.
  record->Add(type, processingMs, idleMs);
}

void Table::RollDay() {
  for (const auto& record : Records()) {
    if (record) record->RollDay();
  }
}

void Table::Clear() { cache_.Clear(); }

std::vector<std::shared_ptr<Record>> Table::Records() { return cache_.Values(); }

}  // namespace SystemImpact
