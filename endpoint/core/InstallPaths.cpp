#include "InstallPaths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Mutex.h"
#include "TraceStatus.h"

namespace InstallLib {
namespace {

constexpr const char* kDefaultInstallRoot = "/opt/Norvane/Zivededi/";

PlainMutex rootMutex;
std::string& OverrideRoot() {
  static auto* root = new std::string();
  return *root;
}

// Missing parents are made as well. The install directory itself stays world-readable; every
// other directory made here is owner-only and the target is given to root.
StatusCode CreateDirectory(const std::string& target, const std::string& installRoot) {
  std::string prefix;
  prefix.reserve(target.size());
  size_t position = 0;
  while (position < target.size()) {
    size_t next = target.find('/', position);
    if (next == std::string::npos) next = target.size();
    prefix.append(target, position, next - position);
    prefix.push_back('/');
    position = next + 1;
    if (prefix == "/") continue;
    struct stat info {};
    if (stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    const mode_t mode = prefix == installRoot ? 0755 : 0700;
    if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      NV_LOG(LogError, "Unable to create directory %s", prefix.c_str());
      NV_RETURN_SYSTEM(StatusCode::InstallationUnableToCreateRequiredDirectoriesToContinue,
                       errno);
    }
  }
  if (chmod(target.c_str(), 0700) != 0 || chown(target.c_str(), 0, 0) != 0) {
    NV_LOG(LogError, "Unable to set directory permission for %s", target.c_str());
    NV_RETURN_SYSTEM(StatusCode::InstallationUnableToCreateRequiredDirectoriesToContinue, errno);
  }
  return StatusCode::Success;
}

std::string EnsureDirectory(const char* name) {
  const std::string root = GetInstallDirectory();
  const std::string path = root + name;
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    const StatusCode status = CreateDirectory(path, root);
    if (status != StatusCode::Success) NV_TRACE_SET(status);
  }
  return path;
}

}  // namespace

std::string GetInstallDirectory() {
  ScopedLock locked(rootMutex);
  const std::string& root = OverrideRoot();
  return root.empty() ? std::string(kDefaultInstallRoot) : root;
}

std::string GetStateDirectory() { return EnsureDirectory("state/"); }

std::string GetCacheDirectory() { return EnsureDirectory("cache/"); }

std::string StateDirectoryPath() { return GetInstallDirectory() + "state/"; }

std::string CacheDirectoryPath() { return GetInstallDirectory() + "cache/"; }

void SetInstallRoot(const std::string& root) {
  ScopedLock locked(rootMutex);
  OverrideRoot() = root;
  if (!root.empty() && root.back() != '/') OverrideRoot().push_back('/');
}

}  // namespace InstallLib
