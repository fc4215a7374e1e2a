#include "MountInfo.h"

#include "Log.h"
#include "TraceStatus.h"

namespace {

std::vector<std::string> SplitAtSpaces(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

}  // namespace

StatusCode MountInfo::Parse() {
  if (line.empty()) {
    NV_TRACE_SET(StatusCode::UnexpectedFailure);
    return StatusCode::UnexpectedFailure;
  }
  if (line.find(' ') == std::string::npos) {
    NV_TRACE_SET(StatusCode::InvalidFormat);
    return StatusCode::InvalidFormat;
  }
  const std::vector<std::string> fields = SplitAtSpaces(line);
  if (fields.size() < 6) {
    NV_TRACE_SET(StatusCode::InvalidState);
    return StatusCode::InvalidState;
  }
  mountId = fields[0];
  parentId = fields[1];
  majorMinor = fields[2];
  root = fields[3];
  mountPoint = fields[4];
  mountOptions = fields[5];
  optionalFields.clear();
  fsType.clear();
  source.clear();
  superOptions.clear();
  size_t i = 6;
  for (; i < fields.size() && fields[i] != "-"; ++i) optionalFields.push_back(fields[i]);
  if (i < fields.size()) {
    std::string* after[] = {&fsType, &source, &superOptions};
    for (size_t k = 0; k < 3 && i + 1 + k < fields.size(); ++k) *after[k] = fields[i + 1 + k];
  }
  parsed = true;
  return 0;
}

std::string MountInfo::GetMountPath() const {
  if (!parsed) {
    NV_TRACE_SET(StatusCode::UnexpectedFailure);
    return {};
  }
  std::string path = root;
  if (!path.empty() && path.back() == '/') path.pop_back();
  return path + mountPoint;
}

const std::set<std::string>& FilesystemLists::DefaultMonitored() {
  static const std::set<std::string> list = {"ext2", "ext3", "ext4", "overlay", "tmpfs",
                                             "vfat", "btrfs", "zfs",  "xfs"};
  return list;
}

const std::set<std::string>& FilesystemLists::DefaultIgnored() {
  static const std::set<std::string> list = {
      "cifs",       "lustre",      "nfs",      "nfs4",      "smbfs",           "autofs",
      "binfmt_misc", "bpf",        "cgroup",   "cgroup2",   "configfs",        "debugfs",
      "devpts",     "devtmpfs",    "efivarfs", "fuse.gvfsd-fuse", "fuse.portal", "fusectl",
      "hugetlbfs",  "inotifyfs",   "mqueue",   "nfsd",      "nsfs",            "proc",
      "pstore",     "rpc_pipefs",  "securityfs", "selinuxfs", "sysfs",         "tracefs"};
  return list;
}

bool FilesystemLists::IsIgnored(const std::string& type, bool useDefaultMonitored) const {
  const bool userMonitored = monitored.count(type) != 0;
  const bool userIgnored = ignored.count(type) != 0;
  bool ignore = ignoreUnknownFilesystems && !userMonitored &&
                !(useDefaultMonitored && DefaultMonitored().count(type) != 0);
  if (userIgnored) {
    ignore = true;
    if (userMonitored) {
      NV_LOG(LogDebug, "%s is in both the monitor and ignore lists; ignore overrides", type.c_str());
    }
  }
  if (DefaultIgnored().count(type) != 0) {
    if (userMonitored && !userIgnored) {
      NV_LOG(LogInfo, "%s is in both the monitor and default ignore lists; user monitor overrides",
             type.c_str());
      return false;
    }
    return true;
  }
  return ignore;
}
