#pragma once

#include <string>

#include "StatusCode.h"

// The host id of last resort: where neither the root device nor /etc/machine-id tells the host
// apart (minimal roots, many containers), the service makes a random id once and keeps it in its
// state folder, so that the keys derived from it hold across restarts.
namespace KeptHostId {

// Where the id is kept; empty (the default) keeps none.
void SetPath(const std::string& path);

// The kept id as 32 hex digits and a line end, made first when the file is missing. A file that
// is no regular file of this user's alone, or holds anything else, is refused and left alone.
StatusCode Get(std::string& id);

}  // namespace KeptHostId
