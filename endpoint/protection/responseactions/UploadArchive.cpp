#include "UploadArchive.h"

#include <sys/stat.h>

#include "AgentGlobals.h"
#include "Hash.h"
#include "TraceStatus.h"
#include "Value.h"

namespace ResponseActions {

StatusCode WriteArchiveDescription(const std::string& actionId, uint32_t zipSize,
                                   const std::string& zipSha256, Value::Map& map) {
  map.Clear();
  Value::Map host, file, hash;
  StatusCode status = map.SetString("src", "endpoint");
  if (status == StatusCode::Success) status = map.SetString("action_id", actionId);
  if (status == StatusCode::Success)
    status = map.SetString("agent_id", AgentGlobals::Instance().AgentId.Get());
  if (status == StatusCode::Success)
    status = host.SetString("hostname", AgentGlobals::Instance().HostName.Get());
  if (status == StatusCode::Success) status = map.MoveMapIn("host", host);
  if (status == StatusCode::Success) status = file.SetString("compression", "deflate");
  if (status == StatusCode::Success) status = file.SetString("name", "upload.zip");
  if (status == StatusCode::Success) status = file.SetString("mime_type", "application/zip");
  if (status == StatusCode::Success) status = file.SetString("extension", "zip");
  if (status == StatusCode::Success) status = file.SetString("type", "file");
  if (status == StatusCode::Success) status = file.SetU32("size", zipSize);
  if (status == StatusCode::Success) status = file.AppendString("attributes", "archive");
  if (status == StatusCode::Success) status = file.AppendString("attributes", "compressed");
  if (status == StatusCode::Success) status = hash.SetString("sha256", zipSha256);
  if (status == StatusCode::Success) status = file.MoveMapIn("hash", hash);
  if (status == StatusCode::Success) status = map.MoveMapIn("file", file);
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  return status;
}

StatusCode ReadArchiveFacts(const std::string& zip, uint32_t& size, std::string& sha256) {
  struct stat info {};
  if (stat(zip.c_str(), &info) != 0 || static_cast<uint64_t>(info.st_size) > UINT32_MAX)
    NV_RETURN_TRACED(StatusCode::ExternalFailure);
  DigestSet digests;
  if (const StatusCode status = Hash::HashFile(zip, digests, false, false, true);
      status != StatusCode::Success)
    return status;
  size = static_cast<uint32_t>(info.st_size);
  sha256 = digests.sha256;
  return StatusCode::Success;
}

}  // namespace ResponseActions
