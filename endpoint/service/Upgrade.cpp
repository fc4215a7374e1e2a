#include "Upgrade.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "Environment.h"
#include "File.h"
#include "GenericUtils.h"
#include "InstallLayout.h"
#include "Installer.h"
#include "MonitoredProcess.h"
#include "Mutex.h"
#include "TraceStatus.h"

namespace InstallLib {
namespace {

constexpr int64_t kUpgradeHelperSeconds = 600;
constexpr int64_t kVersionCheckSeconds = 120;
constexpr const char* kProgramName = "norvane-endpoint";

PlainMutex gProgramPathLock;
std::string& RunningProgramOverride() {
  static auto* path = new std::string();
  return *path;
}

StatusCode RunningProgramPath(std::filesystem::path& path) {
  {
    ScopedLock locked(gProgramPathLock);
    if (!RunningProgramOverride().empty()) {
      path = RunningProgramOverride();
      return StatusCode::Success;
    }
  }
  return GenericUtils::GetExecutablePath(path);
}

StatusCode WaitForMonitored(const std::shared_ptr<MonitoredProcess>& process, int32_t& exitCode,
                            std::string& out, std::string& err) {
  while (process->GetState() != MonitoredProcess::Idle)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  out = process->StdoutText();
  err = process->StderrText();
  return process->GetExitCode(exitCode);
}

// The copy runs as root: its folder must be root's alone and the copy a fresh file that only
// root can read and run.
bool PreviousFolderIsRoots(const std::string& folder) {
  struct stat info {};
  return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == 0 &&
         (info.st_mode & 07777) == 0700;
}

bool PreviousCopyIsIntact(const std::string& folder, const std::string& copy) {
  struct stat info {};
  return PreviousFolderIsRoots(folder) && ::lstat(copy.c_str(), &info) == 0 &&
         S_ISREG(info.st_mode) && info.st_uid == 0 && (info.st_mode & 07777) == 0500 &&
         info.st_nlink == 1;
}

StatusCode CopyPreviousProgram(const std::string& installed, const std::string& folder,
                               const std::string& copy) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    NV_RETURN_SYSTEM(StatusCode::CreateFileFailed, errno);
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0) {
    NV_LOG(LogError, "Refusing the folder %s for the previous program: not a folder of root's",
           folder.c_str());
    NV_RETURN_TRACED(StatusCode::NotPermitted);
  }
  if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
    NV_RETURN_SYSTEM(StatusCode::NotPermitted, errno);
  if (::unlink(copy.c_str()) != 0 && errno != ENOENT)
    NV_RETURN_SYSTEM(StatusCode::DeleteFileFailed, errno);

  File source;
  StatusCode status = source.OpenRead(installed, O_NOFOLLOW);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0500);
  if (fd < 0) NV_RETURN_SYSTEM(StatusCode::CreateFileFailed, errno);
  File target;
  target.Attach(fd);
  char chunk[65536];
  for (;;) {
    const int64_t got = source.Read(chunk, sizeof chunk, false);
    if (got < 0) status = StatusCode::IoError;
    if (got <= 0) break;
    if (target.WriteAll(chunk, static_cast<uint64_t>(got)) != got) {
      status = StatusCode::IoError;
      break;
    }
  }
  if (status == StatusCode::Success && (::fchmod(fd, 0500) != 0 || ::fsync(fd) != 0))
    status = StatusCode::IoError;
  target.Close();
  if (status != StatusCode::Success) {
    ::unlink(copy.c_str());
    NV_RETURN_TRACED(status);
  }
  return StatusCode::Success;
}

std::string TrimmedText(const std::string& text) {
  const char* blanks = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

void SetRunningProgramPath(const std::string& path) {
  ScopedLock locked(gProgramPathLock);
  RunningProgramOverride() = path;
}

StatusCode RunUpgradeHelper(const std::string& program, const std::string& arguments) {
  std::shared_ptr<MonitoredProcess> process;
  StatusCode status = MonitoredProcess::Create(process);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  NV_LOG(LogInfo, "Running [%s] [%s]", program.c_str(), arguments.c_str());
  status = process->Start(program, arguments, kUpgradeHelperSeconds, "");
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  int32_t exitCode = -1;
  std::string out;
  std::string err;
  status = WaitForMonitored(process, exitCode, out, err);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  if (exitCode == 0) {
    NV_LOG(LogInfo, "Upgrade helper succeeded with output %s", out.c_str());
    return StatusCode::Success;
  }
  NV_LOG(LogError,
         "Upgrade helper process with arguments %s failed. Exit code: %d StdOut: %s StdErr: %s",
         arguments.c_str(), exitCode, out.c_str(), err.c_str());
  if (exitCode == 3) NV_RETURN_TRACED(StatusCode::InvalidInput);
  NV_RETURN_TRACED(StatusCode::HelperProcessUsedByUpgradeExitedWithNonZeroExitCode);
}

StatusCode Upgrade(const std::string& packagePath, bool systemServices, bool globalArtifactsValid) {
  NV_LOG(LogInfo, "Attempting uninstall with preserved state for upgrade");
  std::filesystem::path program;
  std::filesystem::path directory;
  StatusCode status = RunningProgramPath(program);
  if (status == StatusCode::Success) status = GenericUtils::GetParentPath(program, directory);
  if (status == StatusCode::Success && directory.empty())
    status = StatusCode::InstallationUnableToLocateTheProvidedFileArchive;
  if (status != StatusCode::Success) {
    NV_LOG(LogError, "Building current directory path failed.  Unable to continue.");
    status = StatusCode::InstallationUnableToLocateTheProvidedFileArchive;
  }
  const std::string folder = (directory / "previous").string();
  const std::string copy = (directory / "previous" / kProgramName).string();
  bool copied = false;
  bool cleanupDue = false;
  std::string installed;
  if (status == StatusCode::Success)
    status = CurrentInstallConfig().GetInstalledFilePath(kProgramName, installed);
  if (status == StatusCode::Success) status = CopyPreviousProgram(installed, folder, copy);
  if (status == StatusCode::Success) copied = true;
  if (status == StatusCode::Success && !PreviousCopyIsIntact(folder, copy)) {
    NV_LOG(LogError, "The copy of the previous program at %s changed before it ran", copy.c_str());
    status = StatusCode::NotPermitted;
  }
  if (status == StatusCode::Success) {
    status = RunUpgradeHelper(copy, "uninstall --keepstate --log stdout");
    if (status == StatusCode::InvalidInput) {
      status = PreviousCopyIsIntact(folder, copy)
                   ? RunUpgradeHelper(copy, "uninstall --rollback --log stdout")
                   : StatusCode(StatusCode::NotPermitted);
      cleanupDue = status == StatusCode::Success;
    }
  }
  if (status != StatusCode::Success) {
    NV_LOG(LogInfo, "Failed to uninistall with preserved state, attempting full uninstall");
    Uninstall(false);
    NV_LOG(LogInfo, "Proceeding with install");
  }

  StatusCode result = Install(packagePath, "", systemServices, globalArtifactsValid);
  if (copied) {
    if (cleanupDue) {
      const StatusCode cleanup = PreviousCopyIsIntact(folder, copy)
                                     ? RunUpgradeHelper(copy, "uninstall --cleanup --log stdout")
                                     : StatusCode(StatusCode::NotPermitted);
      if (cleanup != StatusCode::Success) result = cleanup;
    }
    if (File::Remove(copy) != StatusCode::Success)
      NV_LOG(LogWarning, "Removal of temporary copy of previous install located at '%s' failed.",
             copy.c_str());
  }
  return result;
}

StatusCode VerifyInstallation() {
  std::string installed;
  if (CurrentInstallConfig().GetInstalledFilePath(kProgramName, installed) != StatusCode::Success) {
    NV_LOG(LogError, "Failed to determine where endpoint installs to");
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  }
  struct stat info {};
  if (::stat(installed.c_str(), &info) != 0) {
    NV_LOG(LogInfo, "Zivededi is not installed");
    NV_RETURN_TRACED(StatusCode::Undefined);
  }
  const char* arguments = "version --log stdout";
  NV_LOG(LogInfo, "Running [%s] [%s]", installed.c_str(), arguments);
  std::shared_ptr<MonitoredProcess> process;
  StatusCode status = MonitoredProcess::Create(process);
  if (status == StatusCode::Success)
    status = process->Start(installed, arguments, kVersionCheckSeconds, "");
  if (status != StatusCode::Success) {
    NV_LOG(LogError, "Unable to start endpoint to check version");
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  }
  int32_t exitCode = -1;
  std::string out;
  std::string err;
  status = WaitForMonitored(process, exitCode, out, err);
  if (status != StatusCode::Success || exitCode != 0) {
    NV_LOG(LogError, "'endpoint version' failed with exitcode: %d, stdout: [%s], stderr: [%s]",
           exitCode, out.c_str(), err.c_str());
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  }
  const std::string found = TrimmedText(out);
  const std::string expected = Environment::GetVersionBanner();
  if (found != expected) {
    NV_LOG(LogNotice, "Installed endpoint is a different version; found: [%s], expected: [%s]",
           found.c_str(), expected.c_str());
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  }
  NV_LOG(LogInfo, "Installed endpoint is expected version (%s)", expected.c_str());
  return StatusCode::Success;
}

}  // namespace InstallLib
