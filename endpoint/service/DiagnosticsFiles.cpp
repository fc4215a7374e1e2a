#include "DiagnosticsFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "SystemStatus.h"

namespace DiagnosticsFiles {

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

StatusCode ListRegularFiles(const std::string& directory, std::vector<std::string>& names) {
  DIR* folder = ::opendir(directory.c_str());
  if (folder == nullptr) {
    SystemStatus::Set(errno);
    return StatusCode::NotFound;
  }
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(::dirfd(folder), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode)) {
      names.push_back(name);
    }
  }
  ::closedir(folder);
  return StatusCode::Success;
}

std::vector<std::string> ListEntries(const std::string& directory) {
  std::vector<std::string> names;
  DIR* folder = ::opendir(directory.c_str());
  if (folder == nullptr) return names;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(folder);
  return names;
}

}  // namespace DiagnosticsFiles
