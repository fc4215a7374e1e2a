#include "System.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstring>

#include "Buffer.h"
#include "File.h"
#include "Hash.h"
#include "HostPaths.h"
#include "Log.h"
#include "StringLib.h"
#include "SystemLib.h"
#include "SystemStatus.h"
#include "UnicodeString.h"

namespace System {

StatusCode GetKernelInfo(std::string& systemName, std::string& nodeName, std::string& release,
                         std::string& version, std::string& machine) {
  struct utsname names;
  memset(&names, 0, sizeof(names));
  if (uname(&names) != 0) {
    NV_TRACE_CLEANUP(StatusCode::ExternalFailure);
    return StatusCode::ExternalFailure;
  }
  systemName = names.sysname;
  nodeName = names.nodename;
  release = names.release;
  version = names.version;
  machine = names.machine;
  return StatusCode::Success;
}

StatusCode GetUptimeSeconds(uint64_t& seconds) {
  struct sysinfo info;
  memset(&info, 0, sizeof(info));
  if (sysinfo(&info) != 0) {
    SystemStatus::Set(errno);
    NV_TRACE_SYSTEM(StatusCode::ExternalFailure);
    return StatusCode::ExternalFailure;
  }
  seconds = static_cast<uint64_t>(info.uptime);
  NV_LOG(LogTrace, "Uptime in seconds: [%lu]", static_cast<unsigned long>(seconds));
  return StatusCode::Success;
}

namespace {

const char* const kHardwareIdFiles[] = {
    "/sys/class/dmi/id/product_uuid",
    "/sys/devices/virtual/dmi/id/product_uuid",
    "/sys/hypervisor/uuid",
    "/sys/devices/virtual/dmi/id/board_asset_tag",
};

// The first hardware id file with content, trimmed.
StatusCode ReadHardwareId(std::string& id) {
  for (const char* file : kHardwareIdFiles) {
    Buffer content;
    // The buffer keeps zero bytes behind its data, so it reads as a C string.
    if (File::ReadFile(HostPaths::Get(file), content, false, 0x100000) != StatusCode::Success ||
        content.GetSize() == 0) {
      continue;
    }
    char* text = reinterpret_cast<char*>(content.GetData());
    StatusCode status = StringLib::Trim(text, true);
    if (status != StatusCode::Success) return status;
    id = text;
    return StatusCode::Success;
  }
  NV_TRACE_CLEANUP(StatusCode::IdGenerationFailed);
  return StatusCode::IdGenerationFailed;
}

}  // namespace

StatusCode GenerateSystemUuid(UnicodeString& identifier) {
  std::shared_ptr<Hash> hash = PlatformHash::CreateSha256();
  if (!hash) {
    NV_TRACE_CLEANUP(StatusCode::ExternalFailure);
    return StatusCode::ExternalFailure;
  }
  std::string hardwareId;
  if (ReadHardwareId(hardwareId) == StatusCode::Success) {
    // Like the identifier itself, the hardware id stays out of the log.
    NV_LOG(LogDebug, "Hardware product UUID read");
    StatusCode status = hash->Update(hardwareId.data(), hardwareId.size());
    if (status != StatusCode::Success) {
      NV_TRACE_CLEANUP(status);
      return status;
    }
  } else {
    NV_LOG(LogWarning, "Failed to retrieve hardware id");
  }
  std::string install;
  StatusCode status = SystemLib::GetUniqueInstallString(install);
  if (status == StatusCode::Success) status = hash->Update(install.data(), install.size());
  std::string digest;
  if (status == StatusCode::Success) status = hash->FinalHex(digest);
  if (status == StatusCode::Success && digest.size() < 32) status = StatusCode::UnexpectedFailure;
  if (status == StatusCode::Success) {
    const char* d = digest.data();
    status = identifier.Format("%.*s-%.*s-%.*s-%.*s-%.*s", 8, d, 4, d + 8, 4, d + 12, 4, d + 16, 12,
                               d + 20);
  }
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  NV_LOG(LogInfo, "Generated system UUID");
  return StatusCode::Success;
}

}  // namespace System
