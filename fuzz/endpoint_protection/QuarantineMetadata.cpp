#include <cstddef>
#include <cstdint>
#include <string>

#include "Buffer.h"
#include "QuarantineMetadata.h"

// A decrypted sidecar: the record it gives, the alert path read from it (raw encodings
// included), and the document written back from the record.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Buffer json;
  json.Assign(data, size);
  QuarantineRecord record;
  if (QuarantineMetadata::ParseDocument(json, record) != StatusCode::Success) return 0;
  const std::string path = QuarantineMetadata::GetAlertFilePath(record);
  QuarantineMetadata::GetAlertFileHashes(record);
  std::string written;
  if (QuarantineMetadata::BuildDocument(record, written) != StatusCode::Success) return 0;
  QuarantineRecord again;
  if (QuarantineMetadata::ParseDocument(Buffer(written), again) != StatusCode::Success ||
      again.mode != record.mode ||
      QuarantineMetadata::GetAlertFilePath(again) != path)
    __builtin_trap();
  return 0;
}
