#pragma once

#include <string>

#include "StatusCode.h"

namespace Cache {

// A snapshot text that starts with a valid date YYYY-MM-DD becomes the target snapshot, and its
// date (midnight of the local calendar) the known snapshot date. Any other text: InvalidInput,
// and nothing changes.
StatusCode IsValidDate(const std::string& snapshot);

}  // namespace Cache
