#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "HostPaths.h"
#include "InstallPaths.h"
#include "ServiceManager.h"
#include "StringLib.h"
#include "TraceStatus.h"

namespace {

constexpr int kRestartSeconds = 15;
constexpr int kStartLimitSeconds = 600;
constexpr int kStartLimitBurst = 16;

StatusCode DefinitionInputsMissing(const std::string& name, const std::string& commandLine) {
  if (!name.empty() && !commandLine.empty()) return StatusCode::Success;
  NV_LOG(LogError, "Missing installation configuration");
  NV_RETURN_TRACED(StatusCode::InvalidConfiguration);
}

}  // namespace

namespace Services {

StatusCode WriteConfigurationFile(const std::string& path, const std::string& text, uint32_t mode) {
  if (path.empty() || text.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  // A file someone placed at the path after its removal is not written through.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    NV_LOG(LogError, "Failed to open configuration file %s", path.c_str());
    NV_RETURN_SYSTEM(StatusCode::OpenFileFailed, errno);
  }
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    done += static_cast<size_t>(wrote);
  }
  if (done < text.size()) {
    NV_LOG(LogError, "Failed to write configuration file");
    ::close(fd);
    ::unlink(path.c_str());
    NV_RETURN_TRACED(StatusCode::FileWriteFailed);
  }
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    NV_LOG(LogError, "Failed to set configuration permissions");
    ::close(fd);
    ::unlink(path.c_str());
    NV_RETURN_TRACED(StatusCode::NotPermitted);
  }
  ::close(fd);
  return StatusCode::Success;
}

StatusCode WriteServiceFiles() {
  const std::string commandLine = InstallLib::GetInstallDirectory() + "norvane-endpoint run";
  switch (DetectServiceMethod()) {
    case InstallLib::Systemd: return Systemd::CreateService(kServiceName, commandLine);
    case InstallLib::Upstart: return Upstart::CreateService(kServiceName, commandLine);
    case InstallLib::Openrc: return Openrc::CreateService(kServiceName, commandLine);
    default: NV_RETURN_TRACED(StatusCode::InvalidState);
  }
}

}  // namespace Services

namespace Systemd {

StatusCode CreateService(const std::string& name, const std::string& commandLine) {
  StatusCode status = DefinitionInputsMissing(name, commandLine);
  if (status != StatusCode::Success) return status;
  const std::string path = Services::SystemdUnitPath(name);
  status = Services::RemoveExistingFile(path);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  InitSystemHost::Instance()->Run({"/bin/systemctl", "daemon-reload"});
  if (ServiceExists(name)) NV_RETURN_TRACED(StatusCode::InvalidConfiguration);
  struct stat info {};
  const char* wantedBy =
      ::stat(HostPaths::Get("/lib/systemd/system/runlevel2.target").c_str(), &info) == 0
          ? "runlevel2.target"
          : "multi-user.target";
  const std::string unit = "[Unit]\nDescription=" + name + "\n\n[Service]\nExecStart=" +
                           commandLine + "\nRestart=on-failure\nStartLimitInterval=" +
                           std::to_string(kStartLimitSeconds) + "\nRestartSec=" +
                           std::to_string(kRestartSeconds) + "\nStartLimitBurst=" +
                           std::to_string(kStartLimitBurst) + "\n\n[Install]\nWantedBy=" +
                           wantedBy + "\n";
  return Services::WriteConfigurationFile(path, unit, 0644);
}

}  // namespace Systemd

namespace Upstart {

StatusCode CreateService(const std::string& name, const std::string& commandLine) {
  StatusCode status = DefinitionInputsMissing(name, commandLine);
  if (status != StatusCode::Success) return status;
  const std::string path = Services::UpstartJobPath(name);
  bool removed = false;
  status = Services::RemoveExistingFile(path, &removed);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  if (removed) InitSystemHost::Instance()->Run({"/sbin/initctl", "stop", name});
  if (ServiceExists(name)) NV_RETURN_TRACED(StatusCode::InvalidConfiguration);
  const std::string job = "description \"" + name + "\"\nexec " + commandLine +
                          "\n\nstart on runlevel [2345]\npost-stop exec sleep " +
                          std::to_string(kRestartSeconds) + "\nrespawn\nrespawn limit " +
                          std::to_string(kRestartSeconds) + " " +
                          std::to_string(kStartLimitSeconds);
  return Services::WriteConfigurationFile(path, job, 0644);
}

}  // namespace Upstart

namespace Openrc {

StatusCode CreateService(const std::string& name, const std::string& commandLine) {
  StatusCode status = DefinitionInputsMissing(name, commandLine);
  if (status != StatusCode::Success) return status;
  const std::string path = Services::OpenrcScriptPath(name);
  if (ServiceExists(name)) StopService(name, false);
  status = Services::RemoveExistingFile(path);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  std::vector<std::string> words;
  if (StringLib::Split(commandLine, ' ', words) != StatusCode::Success || words.size() < 2)
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  std::string arguments;
  for (size_t i = 1; i < words.size(); ++i) arguments += words[i] + " ";
  const std::string script =
      "#!/sbin/openrc-run\nsupervisor=supervise-daemon\ndescription=\"Norvane Zivededi\"\ncommand=" +
      words[0] + "\ncommand_args=" + arguments +
      "\nname=$(basename $command)\nhealthcheck_timer=" + std::to_string(kRestartSeconds) +
      "\nrespawn_max=" + std::to_string(kRestartSeconds) + "\nrespawn_period=" +
      std::to_string(kStartLimitSeconds) + "\nretry=120\n";
  status = Services::WriteConfigurationFile(path, script, 0755);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  const StatusCode added = RunCommand("/sbin/rc-update", "add " + name);
  if (added != StatusCode::Success) NV_TRACE_SET(added);
  return StatusCode::Success;
}

}  // namespace Openrc
