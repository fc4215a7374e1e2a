#include <unistd.h>

#include <algorithm>
#include <vector>

#include "CryptoLib.h"
#include "File.h"
#include "Hash.h"
#include "QuarantineMetadata.h"
#include "PosixQuarantineManager.h"
#include "StartupTables.h"
#include "TraceStatus.h"

namespace PosixQuarantineManager {

StatusCode TransformContent(File& file) {
  const std::string key = QuarantineTransformKey::Get();
  if (key.empty() || !file.IsOpen()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  const size_t chunk = 65536 - 65536 % key.size();
  if (chunk == 0) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  std::vector<uint8_t> slice(chunk);
  uint64_t size = 0;
  StatusCode status = file.GetSize(size);
  if (status == StatusCode::Success) status = file.Seek(0, SEEK_SET);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  uint64_t done = 0;
  while (done < size) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(chunk, size - done));
    if (file.Read(slice.data(), length, true) != static_cast<int64_t>(length))
      NV_RETURN_TRACED(StatusCode::IoError);
    status = CryptoLib::Instance().XorBytes(key, slice.data(), length);
    if (status == StatusCode::Success)
      status = file.Seek(-static_cast<int64_t>(length), SEEK_CUR);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
    if (file.WriteAll(slice.data(), length) != static_cast<int64_t>(length))
      NV_RETURN_TRACED(StatusCode::IoError);
    done += length;
  }
  return StatusCode::Success;
}

StatusCode ObfuscateFile(QuarantineRecord& record, File& file) {
  if (TransformContent(file) != StatusCode::Success) NV_RETURN_TRACED(StatusCode::EncryptFailed);
  record.obfuscationVersion = 2;
  return StatusCode::Success;
}

StatusCode TransformAt(const std::string& key, uint8_t* data, size_t length, uint64_t offset) {
  if (key.empty()) NV_RETURN_TRACED(StatusCode::EncryptFailed);
  if (length == 0) return StatusCode::Success;
  if (CryptoLib::Instance().XorBytesAt(key, offset, data, length) != StatusCode::Success)
    NV_RETURN_TRACED(StatusCode::EncryptFailed);
  return StatusCode::Success;
}

ExclusiveFile::BlockTransform ContentTransform() {
  return [key = QuarantineTransformKey::Get()](uint8_t* data, size_t length, uint64_t offset) {
    return TransformAt(key, data, length, offset);
  };
}

StatusCode RecoverContent(const QuarantineRecord& record, File& copy) {
  switch (record.obfuscationVersion) {
    case 1:
      break;
    case 2:
      if (TransformContent(copy) != StatusCode::Success)
        NV_RETURN_TRACED(StatusCode::InvalidConfiguration);
      break;
    default:
      NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  }
  StatusCode status = copy.Seek(0, SEEK_SET);
  DigestSet digests;
  if (status == StatusCode::Success)
    status = Hash::HashDescriptor(copy, digests, false, false, true, false);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  if (digests.sha256 != QuarantineMetadata::GetAlertFileHashes(record).sha256)
    NV_RETURN_TRACED(StatusCode::HashMismatch);
  return StatusCode::Success;
}

}  // namespace PosixQuarantineManager
