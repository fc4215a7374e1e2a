#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "StatusCode.h"

namespace Dir {

// Appends the paths of the entries of one directory (not below it) to list, which is not
// cleared first. With regularFilesOnly, links to regular files are left out too. On failure the
// paths appended so far stay.
StatusCode List(const std::string& path, std::vector<std::string>& list, bool regularFilesOnly);

// The sizes of the regular files of one directory added up; 0 for a missing or unreadable
// directory. Files that cannot be stat'ed are logged and left out.
void GetTotalSize(const std::string& path, uint64_t& total);

}  // namespace Dir
