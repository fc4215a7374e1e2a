#pragma once

#include <string>

#include "StatusCode.h"

// What the watchdog logs about the file a stalled sync callback is working on: its descriptor's
// fdinfo, the mount table, and the file system the file lives on.
namespace FanotifyDiagnosis {

// Logs the diagnosis from the texts of the fdinfo file and of the mount table; `type` is the
// file system found, "unknown" without one. InvalidFormat when a text cannot be read as such.
StatusCode FromText(const std::string& path, const std::string& fdinfo,
                    const std::string& mountinfo, std::string& type);

// Reads the texts for the descriptor `fd` of this process.
StatusCode Run(int fd, const std::string& path);

}  // namespace FanotifyDiagnosis
