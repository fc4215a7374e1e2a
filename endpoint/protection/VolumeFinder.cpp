#include "VolumeFinder.h"

#include <sys/statfs.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "GenericUtils.h"
#include "HostPaths.h"
#include "SystemLib.h"
#include "TraceStatus.h"

namespace {

bool SameVolumeFigures(const struct statfs& a, const struct statfs& b) {
  return a.f_type == b.f_type && a.f_bsize == b.f_bsize && a.f_blocks == b.f_blocks &&
         a.f_fsid.__val[0] == b.f_fsid.__val[0] && a.f_fsid.__val[1] == b.f_fsid.__val[1] &&
         a.f_namelen == b.f_namelen && a.f_frsize == b.f_frsize && a.f_flags == b.f_flags;
}

}  // namespace

StatusCode VolumeFinder::ListMountPoints(std::vector<std::string>& mountPoints) {
  std::vector<SystemLib::MountEntry> entries;
  StatusCode status = SystemLib::GetMountPoints(entries);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  for (const auto& entry : entries)
    if (!entry.mountPoint.empty()) mountPoints.push_back(entry.mountPoint);
  return StatusCode::Success;
}

StatusCode VolumeFinder::FindVolume(const std::string& path, std::string& mountPath) {
  std::filesystem::path absolute(path);
  if (!absolute.is_absolute()) {
    if (path.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
    std::error_code error;
    absolute = std::filesystem::absolute(absolute, error);
    if (error) NV_RETURN_TRACED(StatusCode::ExternalFailure);
    absolute = std::filesystem::weakly_canonical(absolute, error);
    if (error) NV_RETURN_TRACED(StatusCode::ExternalFailure);
  }
  std::filesystem::path current;
  StatusCode status = GenericUtils::GetParentPath(absolute, current);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  if (current.empty()) {
    mountPath = "/";
    return StatusCode::Success;
  }
  struct statfs figures;
  if (statfs(current.c_str(), &figures) != 0) NV_RETURN_SYSTEM(StatusCode::NotFound, errno);
  for (;;) {
    std::filesystem::path parent;
    status = GenericUtils::GetParentPath(current, parent);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
    if (parent.empty()) {
      // Only the root remains above; when it still matches, the root is the volume.
      struct statfs root;
      if (statfs("/", &root) != 0) NV_RETURN_SYSTEM(StatusCode::NotFound, errno);
      if (SameVolumeFigures(root, figures)) {
        mountPath = "/";
        return StatusCode::Success;
      }
      break;
    }
    struct statfs above;
    if (statfs(parent.c_str(), &above) != 0) NV_RETURN_SYSTEM(StatusCode::NotFound, errno);
    if (!SameVolumeFigures(above, figures)) break;
    current = std::move(parent);
  }

  std::vector<SystemLib::MountEntry> table;
  status = SystemLib::ReadMountFile(HostPaths::Get("/proc/mounts"), false, table);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  if (table.empty()) NV_RETURN_TRACED(StatusCode::NotFound);
  for (const auto& entry : table) {
    if (entry.mountPoint.empty() || entry.type == "overlay") continue;
    if (std::filesystem::path(entry.mountPoint) == current) {
      mountPath = current.string();
      return StatusCode::Success;
    }
  }
  NV_RETURN_TRACED(StatusCode::NotFound);
}
