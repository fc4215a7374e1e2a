#include "Dir.h"

#include <sys/stat.h>

#include <cerrno>

#include "DirectoryWalker.h"
#include "Log.h"

namespace Dir {

StatusCode List(const std::string& path, std::vector<std::string>& list, bool regularFilesOnly) {
  DirectoryWalker walker;
  StatusCode status = PlatformDir::ReadDirectory(walker, path, 0);
  if (status != StatusCode::Success) return status;
  DirectoryEntry entry;
  while ((status = PlatformDir::Walk(walker, entry)) == StatusCode::Success) {
    if (regularFilesOnly && entry.type != EntryRegular) continue;
    list.push_back(entry.fullPath);
  }
  if (status == StatusCode::Completed) return StatusCode::Success;
  return status;
}

void GetTotalSize(const std::string& path, uint64_t& total) {
  total = 0;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return;
  std::vector<std::string> files;
  if (List(path, files, true) != StatusCode::Success) return;
  for (const std::string& file : files) {
    if (file.empty() || stat(file.c_str(), &st) != 0) {
      NV_LOG(LogDebug, "Failed to stat %s", file.c_str());
      continue;
    }
    total += static_cast<uint64_t>(st.st_size);
  }
}

}  // namespace Dir
