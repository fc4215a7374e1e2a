#include "InitSystem.h"

#include <sys/stat.h>

#include <mutex>

#include "Exec.h"
#include "HostPaths.h"
#include "Log.h"
#include "StartupTables.h"
#include "TraceStatus.h"

namespace {

bool Exists(const char* hostPath, bool directory) {
  struct stat info {};
  if (::stat(HostPaths::Get(hostPath).c_str(), &info) != 0) return false;
  return directory ? S_ISDIR(info.st_mode) : true;
}

class MachineInitSystem : public InitSystemHost {
 public:
  InstallLib::InitSystem Detect() override {
    if (Exists("/run/systemd/system", true)) return InstallLib::Systemd;
    if (Exists("/sbin/initctl", false) && Exists("/etc/init", true)) return InstallLib::Upstart;
    if (Exists("/sbin/openrc-init", false)) return InstallLib::Openrc;
    return InstallLib::NoInitSystem;
  }

  StatusCode Run(const std::vector<std::string>& argv) override {
    ArgVector args;
    for (const std::string& word : argv) {
      const StatusCode status = args.Append(word);
      if (status != StatusCode::Success) NV_RETURN_TRACED(status);
    }
    return Exec::Run(args.Get());
  }
};

std::mutex gHostLock;
std::shared_ptr<InitSystemHost>& Current() {
  static auto* host = new std::shared_ptr<InitSystemHost>(std::make_shared<MachineInitSystem>());
  return *host;
}

}  // namespace

std::shared_ptr<InitSystemHost> InitSystemHost::Instance() {
  std::lock_guard<std::mutex> lock(gHostLock);
  return Current();
}

void InitSystemHost::Replace(std::shared_ptr<InitSystemHost> host) {
  std::lock_guard<std::mutex> lock(gHostLock);
  Current() = host ? std::move(host) : std::make_shared<MachineInitSystem>();
}

namespace Services {

InstallLib::InitSystem DetectServiceMethod() {
  const InstallLib::InitSystem method = InitSystemHost::Instance()->Detect();
  if (method == InstallLib::NoInitSystem) NV_TRACE_SET(StatusCode::InstallMethodUnknown);
  const auto& names = InitSystemNames();
  const auto name = names.find(method);
  NV_LOG(LogTrace, "Detected service method: %s",
         name != names.end() ? name->second.c_str() : "invalid");
  return method;
}

}  // namespace Services

namespace Openrc {

StatusCode SetServiceEnabled(const std::string& service, bool keepEnabled) {
  const std::shared_ptr<InitSystemHost> host = InitSystemHost::Instance();
  if (!keepEnabled) {
    const StatusCode status = host->Run({"/sbin/rc-update", "del", service});
    if (status != StatusCode::Success) NV_TRACE_SET(status);
  }
  const StatusCode status = host->Run({"/sbin/rc-service", service, "stop"});
  if (status != StatusCode::Success) NV_TRACE_SET(status);
  return StatusCode::Success;
}

}  // namespace Openrc
