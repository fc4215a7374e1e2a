#include "InitSystem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "Exec.h"
#include "HostPaths.h"
#include "Log.h"
#include "StartupTables.h"
#include "TraceStatus.h"

namespace {

bool InitPathExists(const char* hostPath) {
  struct stat info {};
  return ::lstat(HostPaths::Get(hostPath).c_str(), &info) == 0;
}

bool InitLinkNamesSystemd(const char* hostPath) {
  char target[4096];
  const ssize_t length = ::readlink(HostPaths::Get(hostPath).c_str(), target, sizeof target - 1);
  return length > 0 && std::string(target, static_cast<size_t>(length)).find("systemd") !=
                           std::string::npos;
}

StatusCode InitArgs(const std::vector<std::string>& argv, ArgVector& args) {
  if (argv.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  // The tools are found below the host root, so tests run their own.
  StatusCode status = args.Append(HostPaths::Get(argv[0]));
  for (size_t i = 1; i < argv.size() && status == StatusCode::Success; ++i)
    status = args.Append(argv[i]);
  return status;
}

class MachineInitSystem : public InitSystemHost {
 public:
  InstallLib::InitSystem Detect() override {
    if (InitLinkNamesSystemd("/proc/1/exe") || InitLinkNamesSystemd("/sbin/init"))
      return InstallLib::Systemd;
    // An init that is not process 1 may act as telinit on "--version": only an upstart host,
    // which has initctl, is asked.
    if (InitPathExists("/sbin/initctl")) {
      std::string output;
      RunCapture({"/sbin/init", "--version"}, output);
      if (output.find("upstart") != std::string::npos) return InstallLib::Upstart;
    }
    if (InitPathExists("/sbin/openrc-init")) return InstallLib::Openrc;
    return InstallLib::NoInitSystem;
  }

  StatusCode Run(const std::vector<std::string>& argv) override {
    std::string output;
    return RunCapture(argv, output);
  }

  StatusCode RunCapture(const std::vector<std::string>& argv, std::string& output) override {
    ArgVector args;
    const StatusCode status = InitArgs(argv, args);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
    std::string errors;
    output.clear();
    return Exec::RunCapture(args.Get(), output, errors);
  }
};

}  // namespace

namespace {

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
