#include "System.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstring>

#include "Log.h"
#include "SystemStatus.h"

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

}  // namespace System
