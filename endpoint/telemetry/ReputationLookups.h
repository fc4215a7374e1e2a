#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>

namespace Value {
class Map;
}

// How the reputation service's lookups fared, per alert source: response times in whole
// seconds and time-outs. Lookups that failed otherwise are not counted.
namespace ReputationLookups {

constexpr size_t kRttBuckets = 10;
// 0 "reputation_rule" to 5 "behavior"; nullptr otherwise.
const char* SourceName(int32_t source);

// A lookup of the source that was answered after the milliseconds, or timed out.
void Record(int32_t source, uint64_t milliseconds, bool timedOut);
void ResetForTests();

// `cloud_services.reputation_lookups` in `Zivededi.metrics`: one map per source with lookups.
void Add(Value::Map& document);

}  // namespace ReputationLookups
