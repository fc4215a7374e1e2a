#include <cinttypes>
#include <string>

#include "AlertDetails.h"
#include "Buffer.h"
#include "CompressLib.h"
#include "KDS.h"
#include "KDSEvent.h"
#include "Log.h"
#include "Memory.h"
#include "MemoryProtection.h"
#include "MemoryReader.h"
#include "MemorySampleCache.h"
#include "MemoryScan.h"
#include "TraceStatus.h"
#include "Value.h"

namespace {

constexpr const char* kPreventionTitle = "Memory Threat Prevention Alert";
constexpr const char* kDetectionTitle = "Memory Threat Detection Alert";

void AddEventText(Value::Map& alert, void (*add)(Value::Map&, std::string&), const char* text) {
  std::string value = text;
  add(alert, value);
}

// Whether the excerpt of this alert may leave the host, by the sample cache of its set.
bool KeepsExcerpt(const std::string& names, bool production) {
  MemoryProtectionSettings& settings = MemoryProtection::Settings();
  ScopedLock held(settings.lock);
  // Another process's memory leaves the host only when sample collection is on, for the
  // diagnostic set as for the production one.
  const bool collecting = settings.collectSample;
  MemorySampleCache& cache =
      production ? MemorySampleCache::Production() : MemorySampleCache::Diagnostic();
  return cache.Admit(names, collecting, MemoryScan::State().Now());
}

}  // namespace

namespace MemoryScan {

StatusCode AddRegionDetails(MemoryScanContext& context, const std::shared_ptr<Buffer>& buffer,
                            const MemoryRegionInfo& info, bool production) {
  const YaraMatches& matches = production ? context.productionMatches : context.diagnosticMatches;
  std::shared_ptr<Value::Map>& region =
      production ? context.productionRegion : context.diagnosticRegion;
  if (!buffer) return StatusCode::InvalidParameter;
  if (matches.empty() || !matches.front() || matches.front()->matches.empty() ||
      !matches.front()->matches.front())
    return StatusCode::InvalidState;
  const YaraStringMatch& first = *matches.front()->matches.front();
  const uint64_t length = static_cast<uint64_t>(first.matchLength);
  const uint64_t offset = first.fixedOffset;
  const uint8_t* windowStart = nullptr;
  uint64_t windowLength = 0;
  StatusCode status = buffer->GetSize() == 0
                          ? StatusCode(StatusCode::InvalidInput)
                          : Buffer::GetWindowAround(buffer, length, offset, &windowStart,
                                                    &windowLength);
  if (status != StatusCode::Success) {
    NV_LOG(LogDebug, "Unable to compute offset. size: %zu matchLength: %lu, matchOffset: %lu",
           buffer->GetSize(), static_cast<unsigned long>(length),
           static_cast<unsigned long>(offset));
    return status;
  }
  const uint64_t windowOffset = static_cast<uint64_t>(windowStart - buffer->GetData());
  void* compressed = nullptr;
  size_t compressedLength = 0;
  status = CompressLib::Deflate(windowStart, static_cast<size_t>(windowLength), &compressed,
                                &compressedLength, 6);
  if (status != StatusCode::Success) return status;
  auto document = std::make_shared<Value::Map>();
  status = document->SetBytesPtr("bytes_compressed", compressed, compressedLength);
  Memory::Free(compressed);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  const uint64_t address = info.address + windowOffset;
  document->SetBool("bytes_compressed_present", true);
  document->SetU64("bytes_address", address);
  document->SetU64("bytes_allocation_offset", address - info.regionStart);
  document->SetU64("allocation_base", info.regionStart);
  document->SetU64("allocation_size", info.regionSize);
  document->SetString("allocation_type", info.regionKind);
  if (!info.mappedPath.empty()) document->SetString("mapped_path", info.mappedPath);
  document->SetU64("region_base", info.mappingStart);
  document->SetU64("region_size", info.mappingSize);
  document->SetString("region_protection", info.mappingFlags);
  region = std::move(document);
  return StatusCode::Success;
}

StatusCode BuildAlert(MemoryScanContext& context, Value::Map* alert, bool production) {
  if (alert == nullptr) return StatusCode::InvalidParameter;
  AddEventText(*alert, &KDSEvent::SetCode, "memory_signature");
  AddEventText(*alert, &KDSEvent::AddCategory, "process");
  AddEventText(*alert, &KDSEvent::AddType, "start");
  const bool prevention = production && context.prevention;
  const char* title = prevention ? kPreventionTitle : kDetectionTitle;
  AddEventText(*alert, &KDSEvent::AddType, prevention ? "denied" : "allowed");
  const uint32_t risk = prevention ? 73 : 99;
  KDSEvent::SetRiskScore(*alert, risk);
  KDSEvent::SetSeverity(*alert, risk);

  std::shared_ptr<Value::Map>& region =
      production ? context.productionRegion : context.diagnosticRegion;
  if (region && !region->IsEmpty()) {
    const YaraMatches& matches = production ? context.productionMatches : context.diagnosticMatches;
    const StatusCode written = AlertDetails::SetMalwareSignature(*alert, *region, matches, nullptr);
    if (written != StatusCode::Success) NV_TRACE_CLEANUP(written);
    Value::Map signature;
    if (region->GetMap("malware_signature", signature) == StatusCode::Success) {
      std::string names;
      signature.GetString("all_names", names);
      if (!KeepsExcerpt(names, production)) {
        region->Remove("bytes_compressed");
        region->SetBool("bytes_compressed_present", false);
      }
    }
    Value::Map process;
    Value::Map ext;
    if (alert->GetOrAddMap("process", process) == StatusCode::Success &&
        process.GetOrAddMap("Ext", ext) == StatusCode::Success) {
      ext.SetMap("memory_region", *region);
    }
    region.reset();
  }

  std::string name;
  std::string message = title;
  if (MemoryProtection::GetValueAtPath(
          *alert, "process.Ext.memory_region.malware_signature.primary.signature.name", name) ==
          StatusCode::Success &&
      !name.empty()) {
    message += ": " + name;
  }
  KDS::SetMessage(*alert, std::move(message));
  return StatusCode::Success;
}

}  // namespace MemoryScan
