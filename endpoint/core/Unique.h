#pragma once

#include <string>

namespace Unique {

// Names the file that carries the start stamp from one process of the agent to the next, so
// that ids stay ordered across restarts within one second and after the clock steps back.
// Takes effect only before the first id.
void SetStartStampFile(const std::string& path);

// 24 characters that sort as texts in the order the ids were made, also across restarts when
// a start stamp file is set. Lock-free after the first call; never fails.
std::string NextId();

}  // namespace Unique
