#pragma once

#include <string>

#include "StatusCode.h"

namespace Software {

// The distribution's normalised name ("debian", "centosstream", "redhat", ...) and version from
// the first release file under /etc that a known pattern decides; NotFound when none does.
StatusCode DetectOs(std::string& name, std::string& version);

}  // namespace Software
