#pragma once

#include <cstdint>
#include <string>

#include "StatusCode.h"

// Whole reads of the small host files of this folder (procfs tables and release files report
// no size, so they are read to their end).
namespace HostFile {

// InvalidFile when the path cannot be opened, TooBig above the limit.
StatusCode ReadText(const std::string& path, uint64_t maxSize, std::string& content);

}  // namespace HostFile
