#include "EventTime.h"

#include <unistd.h>

#include <algorithm>

#include "PlatformTime.h"

namespace EventTime {

bool BootToTicks(uint64_t sinceBootNs, uint64_t& ticks) {
  uint64_t wall = 0;
  if (TimeUtils::BootRelativeToWallClock(wall, sinceBootNs) != StatusCode::Success) return false;
  ticks = wall / 100 + kEpochTicks;
  return true;
}

uint64_t ClockTickNs() {
  static const uint64_t tick = [] {
    const long rate = sysconf(_SC_CLK_TCK);
    return rate > 0 ? 1000000000ull / static_cast<uint64_t>(rate) : 10000000ull;
  }();
  return tick;
}

int32_t OwnPid() {
  static const int32_t pid = static_cast<int32_t>(getpid());
  return pid;
}

}  // namespace EventTime

std::vector<std::string> FilterEnvironment(const char* block, size_t length,
                                           const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  size_t start = 0;
  while (block != nullptr && start < length) {
    size_t end = start;
    while (end < length && block[end] != '\0') ++end;
    const std::string entry(block + start, end - start);
    const size_t equals = entry.find('=');
    if (equals != std::string::npos &&
        std::find(names.begin(), names.end(), entry.substr(0, equals)) != names.end()) {
      kept.push_back(entry);
    }
    start = end + 1;
  }
  return kept;
}

std::string FileNamePart(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
