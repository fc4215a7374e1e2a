#include "LogRepeats.h"

#include <algorithm>

void LogRepeats::Configure(uint32_t lines, uint32_t seconds) {
  lines_ = seconds == 0 ? 0 : lines;
  windowMs_ = uint64_t{seconds} * 1000;
  nextSweepMs_ = UINT64_MAX;
  sites_.clear();
}

void LogRepeats::Sweep(uint64_t nowMs, std::vector<Summary>& due) {
  if (nowMs < nextSweepMs_) return;
  nextSweepMs_ = UINT64_MAX;
  for (auto& [key, site] : sites_) {
    if (site.held == 0) continue;
    if (nowMs - site.startMs < windowMs_) {
      nextSweepMs_ = std::min(nextSweepMs_, site.startMs + windowMs_);
      continue;
    }
    due.push_back({key.level, key.file, key.line, site.held, (nowMs - site.startMs + 500) / 1000});
    // Still quiet: a site that goes on repeating is only counted in the next window too.
    site.startMs = nowMs;
    site.held = 0;
  }
}

bool LogRepeats::Admit(int32_t level, const char* file, int32_t line, uint64_t nowMs,
                       std::vector<Summary>& due) {
  if (lines_ == 0) return true;
  Sweep(nowMs, due);
  const auto [at, fresh] = sites_.try_emplace(Key{file, line, level});
  Site& site = at->second;
  if (fresh || nowMs - site.startMs >= windowMs_) {
    // A whole window went by with nothing held back.
    site = Site{nowMs, 0, 0, false};
  }
  if (!site.quiet && site.written < lines_) {
    ++site.written;
    return true;
  }
  site.quiet = true;
  if (site.held++ == 0) nextSweepMs_ = std::min(nextSweepMs_, site.startMs + windowMs_);
  return false;
}
