#include "Buffer.h"
#include "Log.h"
#include "MemoryProtection.h"
#include "MemoryReader.h"
#include "MemoryScan.h"
#include "TraceStatus.h"

namespace {

void KeepSetMatches(MemoryScanContext& context, const std::shared_ptr<Buffer>& buffer,
                    const MemoryRegionInfo& info, const YaraMatches& matches, bool production) {
  const char* name = production ? "memoryscan-production" : "memoryscan-diagnostic";
  YaraMatches found = YaraLib::FilterMatchesByArtifact(matches, name);
  if (found.empty()) return;
  YaraMatches& kept = production ? context.productionMatches : context.diagnosticMatches;
  kept.insert(kept.end(), found.begin(), found.end());
  const std::shared_ptr<Value::Map>& region =
      production ? context.productionRegion : context.diagnosticRegion;
  if (region) return;
  if (MemoryScan::AddRegionDetails(context, buffer, info, production) != StatusCode::Success) {
    if (production) {
      NV_LOG(LogDebug, "Unable to keep buffer for reporting.");
    } else {
      NV_LOG(LogDebug, "Unable to keep diagnostic buffer for reporting.");
    }
  }
}

}  // namespace

namespace MemoryScan {

void ScanProcess(MemoryScanContext& context) {
  MemoryScanState& state = State();
  const bool sharedDirty = MemoryProtection::Settings().sharedDirtyScan.load();
  MemoryIterator iterator(std::make_unique<MemoryReader>(context.event->GetPid(), sharedDirty));
  MemoryReader& reader = *iterator.Reader();
  while (!state.stop.load() && !iterator.finished) {
    std::shared_ptr<Buffer> buffer;
    MemoryRegionInfo info;
    StatusCode status = StatusCode::Success;
    if (iterator.remaining == 0) {
      uint64_t start = 0;
      uint64_t size = 0;
      status = reader.NextRegion(start, size);
      if (status == StatusCode::Success) {
        iterator.address = start;
        iterator.remaining = size;
      }
    }
    if (status == StatusCode::Success && iterator.remaining != 0) {
      status = iterator.NextBuffer(buffer, info);
    }
    if (status == StatusCode::Completed) {
      iterator.finished = true;
      break;
    }
    if (status == StatusCode::ProcessesMustContinue) continue;
    if (status != StatusCode::Success) {
      NV_LOG(LogDebug, "Unable to scan process memory: %s", StatusCode::GetName(status));
      break;
    }
    if (!buffer) {
      NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    } else {
      ++context.chunksRead;
      context.bytesRead += buffer->GetSize();
      context.lastChunkAddress = info.address;
      if (context.diagnostic || context.production) {
        YaraMatches matches;
        const StatusCode scanned = YaraLib::Scan(buffer->GetData(), buffer->GetSize(), "",
                                                 context.key, 0, true, false, matches);
        if (scanned == StatusCode::Success) {
          if (context.diagnostic) KeepSetMatches(context, buffer, info, matches, false);
          if (context.production) KeepSetMatches(context, buffer, info, matches, true);
        } else if (scanned != StatusCode::NotFound) {
          NV_LOG(LogDebug, "Unexpected error occurred during memory scan: %s",
                 StatusCode::GetName(scanned));
        }
      }
    }
    if (state.hooks.afterChunk) state.hooks.afterChunk();
    iterator.Recycle(buffer);
    if (state.hooks.pauseMs > 0) state.stopEvent.Wait(state.hooks.pauseMs);
  }
}

}  // namespace MemoryScan
