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

std::string WithoutTrailingSlash(const std::string& path) {
  std::string out = path;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

// Missing parents are made as well: the vendor root and the install directory world-readable,
// every other folder owner-only. The vendor root is never changed once there; any other target
// is given its mode and root as its owner.
StatusCode CreateDirectory(const std::string& target) {
  const std::string installRoot = WithoutTrailingSlash(GetInstallDirectory());
  const std::string vendorRoot = WithoutTrailingSlash(installRoot.substr(0, installRoot.rfind('/') + 1));
  const std::string resources = installRoot + "/cache/resources";
  std::string wanted;
  for (size_t position = 0; position < target.size();) {
    size_t next = target.find('/', position);
    if (next == std::string::npos) next = target.size();
    if (next > position) wanted += "/" + target.substr(position, next - position);
    position = next + 1;
  }
  if (wanted.empty()) {
    NV_LOG(LogError, "Unable to create directory %s", target.c_str());
    NV_RETURN_TRACED(StatusCode::InstallationUnableToCreateRequiredDirectoriesToContinue);
  }
  std::string prefix;
  for (size_t position = 1; position <= wanted.size();) {
    size_t next = wanted.find('/', position);
    if (next == std::string::npos) next = wanted.size();
    prefix = wanted.substr(0, next);
    position = next + 1;
    struct stat info {};
    if (stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    const mode_t mode = prefix == vendorRoot || prefix == installRoot ? 0755 : 0700;
    if (mkdir(prefix.c_str(), mode) != 0) {
      NV_LOG(LogError, "Unable to create directory %s", prefix.c_str());
      NV_RETURN_SYSTEM(StatusCode::InstallationUnableToCreateRequiredDirectoriesToContinue,
                       errno);
    }
  }
  if (wanted == vendorRoot) return StatusCode::Success;
  const mode_t mode = wanted == installRoot || wanted == resources ? 0755 : 0700;
  if (chmod(wanted.c_str(), mode) != 0 || chown(wanted.c_str(), 0, 0) != 0) {
    NV_LOG(LogError, "Unable to set directory permission for %s", wanted.c_str());
    NV_RETURN_SYSTEM(StatusCode::InstallationUnableToCreateRequiredDirectoriesToContinue, errno);
  }
  return StatusCode::Success;
}

namespace {

std::string EnsureDirectory(const char* name) {
  const std::string root = GetInstallDirectory();
  const std::string path = root + name;
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    const StatusCode status = CreateDirectory(path);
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
