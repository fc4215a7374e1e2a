#pragma once

#include <cstdint>
#include <string>

#include "StatusCode.h"

namespace System {

// The five fields of uname; the outputs are untouched on failure.
StatusCode GetKernelInfo(std::string& systemName, std::string& nodeName, std::string& release,
                         std::string& version, std::string& machine);

StatusCode GetUptimeSeconds(uint64_t& seconds);

}  // namespace System
