#include "ServiceManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "Exec.h"
#include "HostPaths.h"
#include "TraceStatus.h"

namespace {

std::atomic<int64_t> gActiveCheckPauseMs{1000};
std::atomic<int> gActiveChecks{Services::kActiveChecks};

// The unit at the start of a line of the listing, followed directly by a space.
bool ServiceListed(const std::string& listing, const std::string& unit) {
  const std::string wanted = unit + " ";
  for (size_t at = listing.find(wanted); at != std::string::npos;
       at = listing.find(wanted, at + 1)) {
    if (at == 0 || listing[at - 1] == '\n') {
      NV_LOG(LogError, "Found existing service [%s] matching [%s]", listing.c_str() + at,
             unit.c_str());
      return true;
    }
  }
  return false;
}

bool ServiceListedBy(const char* tool, const char* listCommand, const std::string& unit) {
  if (unit.empty()) return true;
  std::string listing;
  if (InitSystemHost::Instance()->RunCapture({tool, listCommand}, listing) != StatusCode::Success)
    return true;
  return ServiceListed(listing, unit);
}

bool ServicePathExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

StatusCode ServiceRunAll(std::initializer_list<std::vector<std::string>> commands) {
  const auto host = InitSystemHost::Instance();
  for (const auto& argv : commands) {
    const StatusCode status = host->Run(argv);
    if (status != StatusCode::Success) NV_RETURN_TRACED(StatusCode::ExternalFailure);
  }
  return StatusCode::Success;
}

}  // namespace

namespace Systemd {

bool ServiceExists(const std::string& name) {
  NV_LOG(LogTrace, "Checking if service [%s] already exists", name.c_str());
  if (name.empty()) return true;
  return ServiceListedBy("/bin/systemctl", "list-unit-files", name + ".service");
}

}  // namespace Systemd

namespace Upstart {

bool ServiceExists(const std::string& name) {
  NV_LOG(LogTrace, "Checking if service [%s] already exists", name.c_str());
  return ServiceListedBy("/sbin/initctl", "list", name);
}

}  // namespace Upstart

namespace Openrc {

bool ServiceExists(const std::string& name) {
  NV_LOG(LogTrace, "Checking if service [%s] already exists", name.c_str());
  return ServicePathExists(Services::OpenrcScriptPath(name));
}

StatusCode RunCommand(const std::string& program, const std::string& arguments) {
  ArgVector split;
  StatusCode status = Exec::ExpandCommandLine(program, arguments, split);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  if (!Exec::IsExecutableFile(HostPaths::Get(program).c_str()))
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  std::vector<std::string> argv(split.Get(), split.Get() + split.Size());
  status = InitSystemHost::Instance()->Run(argv);
  if (status != StatusCode::Success) NV_RETURN_TRACED(StatusCode::ExternalFailure);
  return StatusCode::Success;
}

StatusCode StopService(const std::string& name, bool keepEnabled) {
  if (!keepEnabled) {
    const StatusCode status = RunCommand("/sbin/rc-update", "del " + name);
    if (status != StatusCode::Success) NV_TRACE_SET(status);
  }
  const StatusCode status = RunCommand("/sbin/rc-service", name + " stop");
  if (status != StatusCode::Success) NV_TRACE_SET(status);
  return StatusCode::Success;
}

}  // namespace Openrc

namespace Services {

std::string SystemdUnitPath(const std::string& name) {
  return HostPaths::Get("/etc/systemd/system") + "/" + name + ".service";
}

std::string UpstartJobPath(const std::string& name) {
  return HostPaths::Get("/etc/init") + "/" + name + ".conf";
}

std::string OpenrcScriptPath(const std::string& name) {
  return HostPaths::Get("/etc/init.d/") + name;
}

void SetActiveCheckPause(std::chrono::milliseconds pause) {
  gActiveCheckPauseMs.store(pause.count());
}

void SetActiveChecks(int checks) { gActiveChecks.store(checks); }

bool ServiceExists(const std::string& name) {
  switch (DetectServiceMethod()) {
    case InstallLib::Systemd: return Systemd::ServiceExists(name);
    case InstallLib::Upstart: return Upstart::ServiceExists(name);
    case InstallLib::Openrc: return Openrc::ServiceExists(name);
    default: NV_TRACE_SET(StatusCode::InvalidState); return true;
  }
}

StatusCode StartAndWait(const std::string& name) {
  switch (DetectServiceMethod()) {
    case InstallLib::Systemd: {
      StatusCode status = ServiceRunAll({{"/bin/systemctl", "daemon-reload"},
                                         {"/bin/systemctl", "enable", name},
                                         {"/bin/systemctl", "start", name}});
      if (status != StatusCode::Success) NV_RETURN_TRACED(status);
      const auto host = InitSystemHost::Instance();
      const int checks = gActiveChecks.load();
      for (int check = 0; check < checks; ++check) {
        if (host->Run({"/bin/systemctl", "is-active", name}) == StatusCode::Success)
          return StatusCode::Success;
        std::this_thread::sleep_for(std::chrono::milliseconds(gActiveCheckPauseMs.load()));
      }
      NV_LOG(LogError, "Service %s did not reach active state within timeout", name.c_str());
      NV_RETURN_TRACED(StatusCode::ExternalFailure);
    }
    case InstallLib::Upstart:
      return ServiceRunAll({{"/sbin/initctl", "reload-configuration"}, {"/sbin/initctl", "start", name}});
    case InstallLib::Openrc: {
      StatusCode status = Openrc::RunCommand("/sbin/rc-update", "add " + name);
      if (status == StatusCode::Success) status = Openrc::RunCommand("/sbin/rc-service", name + " start");
      if (status != StatusCode::Success) NV_RETURN_TRACED(status);
      return StatusCode::Success;
    }
    default: NV_RETURN_TRACED(StatusCode::InvalidState);
  }
}

StatusCode StartServices() { return StartAndWait(kServiceName); }

StatusCode CheckServiceAbsent() {
  if (!ServiceExists(kServiceName)) return StatusCode::Success;
  NV_LOG(LogError, "Service NorvaneEndpoint already exists");
  NV_RETURN_TRACED(StatusCode::AlreadyExists);
}

StatusCode RemoveServices(bool& rebootRequired) {
  rebootRequired = false;
  const auto host = InitSystemHost::Instance();
  const std::string name = kServiceName;
  switch (DetectServiceMethod()) {
    case InstallLib::Systemd:
      host->Run({"/bin/systemctl", "daemon-reload"});
      host->Run({"/bin/systemctl", "disable", name});
      host->Run({"/bin/systemctl", "stop", name});
      break;
    case InstallLib::Upstart:
      host->Run({"/sbin/initctl", "reload-configuration"});
      host->Run({"/sbin/initctl", "stop", name});
      break;
    case InstallLib::Openrc: Openrc::StopService(name, false); break;
    default: NV_RETURN_TRACED(StatusCode::InvalidState);
  }
  switch (DetectServiceMethod()) {
    case InstallLib::Systemd: return RemoveExistingFile(SystemdUnitPath(name));
    case InstallLib::Upstart: return RemoveExistingFile(UpstartJobPath(name));
    case InstallLib::Openrc: return RemoveExistingFile(OpenrcScriptPath(name));
    default: NV_RETURN_TRACED(StatusCode::InvalidState);
  }
}

StatusCode StopService(const std::string& name) {
  if (DetectServiceMethod() != InstallLib::Openrc) NV_RETURN_TRACED(StatusCode::InvalidState);
  return Openrc::StopService(name, true);
}

StatusCode RemoveExistingFile(const std::string& path, bool* removed) {
  if (!ServicePathExists(path)) return StatusCode::Success;
  if (::unlink(path.c_str()) != 0) {
    NV_LOG(LogError, "Failed to remove existing file [%s]", path.c_str());
    NV_RETURN_SYSTEM(StatusCode::DeleteFileFailed, errno);
  }
  NV_LOG(LogInfo, "Removed existing file [%s]", path.c_str());
  if (removed != nullptr) *removed = true;
  return StatusCode::Success;
}

}  // namespace Services
