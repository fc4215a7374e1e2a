#include "ReputationLookups.h"

#include <mutex>

#include "Log.h"
#include "MetricsBlocks.h"
#include "TraceStatus.h"
#include "Value.h"

namespace ReputationLookups {

namespace {

struct SourceCounts {
  std::array<uint64_t, kRttBuckets> rtt{};
  uint64_t timeouts = 0;
};

std::mutex lookupsMutex;
std::map<int32_t, SourceCounts> lookupsBySource;

}  // namespace

const char* SourceName(int32_t source) {
  static const char* const kNames[] = {"reputation_rule",  "malware_score", "shell_code",
                                       "memory_signature", "ransomware",    "behavior"};
  return source >= 0 && source < 6 ? kNames[source] : nullptr;
}

void Record(int32_t source, uint64_t milliseconds, bool timedOut) {
  std::lock_guard<std::mutex> hold(lookupsMutex);
  SourceCounts& counts = lookupsBySource[source];
  // A time-out is counted in its bucket too; lookups of ten seconds or more are in none.
  if (timedOut) ++counts.timeouts;
  const uint64_t seconds = milliseconds / 1000;
  if (seconds < kRttBuckets) ++counts.rtt[seconds];
}

void ResetForTests() {
  std::lock_guard<std::mutex> hold(lookupsMutex);
  lookupsBySource.clear();
}

void Add(Value::Map& document) {
  Value::Map metrics, cloud, lookups;
  if (!MetricsBlocks::MetricsOf(document, metrics)) return;
  std::lock_guard<std::mutex> hold(lookupsMutex);
  StatusCode status = metrics.GetOrAddMap("cloud_services", cloud);
  if (status == StatusCode::Success) status = cloud.GetOrAddMap("reputation_lookups", lookups);
  for (const auto& [source, counts] : lookupsBySource) {
    if (status != StatusCode::Success) break;
    const char* name = SourceName(source);
    if (name == nullptr) {
      NV_LOG(LogDebug, "Unexpected alert source %d", static_cast<int>(source));
      NV_TRACE_SET(StatusCode::InvalidParameter);
      status = StatusCode::UnexpectedFailure;
      break;
    }
    Value::Map entry;
    status = entry.AddVector("rtt");
    for (const uint64_t count : counts.rtt) {
      if (status == StatusCode::Success) status = entry.AppendU64("rtt", count);
    }
    if (status == StatusCode::Success) status = entry.SetU64("timeout_count", counts.timeouts);
    if (status == StatusCode::Success) status = lookups.SetMap(name, entry);
  }
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
}

}  // namespace ReputationLookups
