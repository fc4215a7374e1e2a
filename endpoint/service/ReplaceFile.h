#pragma once

#include <string>
#include <sys/types.h>

#include "StatusCode.h"

namespace ServiceFiles {

// Writes a new file beside the path and renames it over the path: readers see the old content
// or the new, never a mix, and a failed write leaves the old file as it was.
StatusCode ReplaceFile(const std::string& path, const std::string& content, mode_t mode);

}  // namespace ServiceFiles
