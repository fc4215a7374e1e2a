#include "SnapshotDate.h"

#include <ctime>

#include "AgentGlobals.h"
#include "TraceStatus.h"

namespace Cache {

StatusCode IsValidDate(const std::string& snapshot) {
  static constexpr char kShape[] = "dddd-dd-dd";
  if (snapshot.size() < sizeof kShape - 1) NV_RETURN_TRACED(StatusCode::InvalidInput);
  int fields[3] = {0, 0, 0};
  int field = 0;
  for (size_t i = 0; i < sizeof kShape - 1; ++i) {
    const char c = snapshot[i];
    if (kShape[i] == '-') {
      if (c != '-') NV_RETURN_TRACED(StatusCode::InvalidInput);
      ++field;
      continue;
    }
    if (c < '0' || c > '9') NV_RETURN_TRACED(StatusCode::InvalidInput);
    fields[field] = fields[field] * 10 + (c - '0');
  }
  std::tm date{};
  date.tm_year = fields[0] - 1900;
  date.tm_mon = fields[1] - 1;
  date.tm_mday = fields[2];
  date.tm_isdst = -1;
  const time_t seconds = mktime(&date);
  // mktime moves days past the month's end into the next month: 2024-02-30 is no date.
  if (seconds == static_cast<time_t>(-1) || date.tm_year != fields[0] - 1900 ||
      date.tm_mon != fields[1] - 1 || date.tm_mday != fields[2])
    NV_RETURN_TRACED(StatusCode::InvalidInput);
  AgentGlobals& globals = AgentGlobals::Instance();
  globals.SnapshotDate.Set(static_cast<int64_t>(seconds));
  globals.SnapshotDateKnown.Set(true);
  globals.TargetSnapshot.Set(snapshot);
  return StatusCode::Success;
}

}  // namespace Cache
