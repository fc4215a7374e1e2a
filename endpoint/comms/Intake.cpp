#include <iterator>

#include "DocumentLogging.h"
#include "DocumentVolumeMonitor.h"
#include "Log.h"
#include "OutputState.h"
#include "Value.h"

namespace Comms {

namespace {

constexpr size_t kDroppedJsonLimit = 1048576;
constexpr const char* kDiagnosticDataset = "endpoint.diagnostic.collection";

std::string ManifestTypeOf(const Value::Map& document) {
  static const char* const kPath[] = {"Zivededi", "policy", "applied", "artifacts", "global"};
  Value::Map levels[std::size(kPath)];
  const Value::Map* map = &document;
  for (size_t i = 0; i < std::size(kPath); ++i) {
    if (map->GetMap(kPath[i], levels[i]) != StatusCode::Success) return {};
    map = &levels[i];
  }
  std::string type;
  if (map->GetString("manifest_type", type) != StatusCode::Success) type.clear();
  return type;
}

StatusCode Dropped(const Value::Map& document, StatusCode status) {
  if (Log::IsEnabled(LogTrace)) {
    std::string json;
    document.AppendJson(json);
    if (json.size() > kDroppedJsonLimit) json.resize(kDroppedJsonLimit);
    NV_LOG(LogTrace, "Dropped document %s", json.c_str());
  }
  return status;
}

}  // namespace

StatusCode Intake::Enqueue(Value::Map& document, std::string& id) {
  return Admit(document, nullptr, id);
}

StatusCode Intake::EnqueueRendered(Value::Map& document, std::string& json, std::string& id) {
  return Admit(document, json.empty() ? nullptr : &json, id);
}

StatusCode Intake::Admit(Value::Map& document, std::string* json, std::string& id) {
  if (state_.shutDown.load(std::memory_order_acquire)) {
    NV_TRACE_CLEANUP(StatusCode::Canceled);
    return StatusCode::Canceled;
  }
  uint64_t alertBytes = 0;
  auto alertKind = DocumentVolumeMonitor::Alerts;
  {
    ScopedLock locked(state_.commsLock);
    auto stream = DataStreamDocument::Create(document, json);
    if (stream->rejected) return Dropped(document, StatusCode::UnexpectedFailure);
    if (!stream->is_event) {
      state_.outputQueue.Push(stream);
      state_.replay.wake.Signal();
      return StatusCode::Success;
    }
    if (stream->is_alert) {
      std::string dataset;
      if (document.GetAtPath("data_stream.dataset", dataset) == StatusCode::Success &&
          dataset == kDiagnosticDataset) {
        const StatusCode admitted = state_.diagnosticLimits.Admit(document);
        if (admitted != StatusCode::Success) return Dropped(document, admitted);
        stream = DataStreamDocument::Create(document);
        alertKind = DocumentVolumeMonitor::DiagnosticAlerts;
      }
      alertBytes = document.ByteSize();
    }
    auto record = std::make_shared<DocumentLogging::Document>();
    record->id = stream->id;
    if (stream->Pack(record->body) != StatusCode::Success) {
      NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
      return Dropped(document, StatusCode::UnexpectedFailure);
    }
    if (record->body.size() > state_.maxRecordBytes) {
      NV_LOG(LogNotice, "Dropping event which is too large ( > 4GB )");
      return Dropped(document, StatusCode::TooBig);
    }
    if (state_.storeOverCapacity.load()) {
      NV_LOG(LogTrace, "Document store is over capacity, dropping document");
      return Dropped(document, StatusCode::TooBig);
    }
    if (!state_.logger || state_.logger->Enqueue(record) != StatusCode::Success) {
      NV_TRACE_CLEANUP(StatusCode::QueueFull);
      return Dropped(document, StatusCode::QueueFull);
    }
    state_.lastLoggedId = stream->id;
    state_.replay.NoteLogged(stream->id, stream->is_alert);
    id = stream->id;
  }
  if (alertBytes != 0) {
    DocumentVolumeMonitor::Global().Count(alertKind, alertBytes, false, std::string(),
                                          ManifestTypeOf(document));
  }
  return StatusCode::Success;
}

}  // namespace Comms
