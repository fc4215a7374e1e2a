#pragma once

#include <string>
#include <vector>

#include "StatusCode.h"

// Folder listings of the diagnostics bundle: names only, in the file system's order.
namespace DiagnosticsFiles {

bool IsDirectory(const std::string& path);
// The regular files directly in the folder; links are not followed.
StatusCode ListRegularFiles(const std::string& directory, std::vector<std::string>& names);
// Every entry directly in the folder but "." and ".."; a missing folder gives none.
std::vector<std::string> ListEntries(const std::string& directory);

}  // namespace DiagnosticsFiles
