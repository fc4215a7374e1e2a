#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

// What keeps one call site that repeats from flooding the log: in each window a site writes up
// to a number of lines; the lines beyond are held back and counted, and the count is written
// once the window has ended, every window for as long as the site keeps repeating. A site is
// known by its file name (the same text object at every call) and line. Not locked: the log
// registry calls it under its dispatch lock.
class LogRepeats {
 public:
  struct Summary {
    int32_t level;
    const char* file;
    int32_t line;
    uint64_t held;
    uint64_t seconds;
  };

  // 0 lines: every line is written.
  void Configure(uint32_t lines, uint32_t seconds);
  bool Enabled() const { return lines_ > 0; }

  // Whether the line is written. The counts of sites whose window has ended go to `due` first.
  bool Admit(int32_t level, const char* file, int32_t line, uint64_t nowMs,
             std::vector<Summary>& due);

 private:
  struct Key {
    const char* file;
    int32_t line;
    int32_t level;
    bool operator==(const Key& other) const {
      return file == other.file && line == other.line && level == other.level;
    }
  };
  struct KeyHash {
    size_t operator()(const Key& key) const {
      return std::hash<const void*>()(key.file) ^ (static_cast<size_t>(key.line) << 8) ^
             static_cast<size_t>(key.level);
    }
  };
  struct Site {
    uint64_t startMs = 0;
    uint32_t written = 0;
    uint64_t held = 0;
    bool quiet = false;
  };

  void Sweep(uint64_t nowMs, std::vector<Summary>& due);

  uint32_t lines_ = 0;
  uint64_t windowMs_ = 0;
  // The earliest end of a window with lines held; UINT64_MAX when none are.
  uint64_t nextSweepMs_ = UINT64_MAX;
  std::unordered_map<Key, Site, KeyHash> sites_;
};

namespace Log {

// Per call site, at info and the levels above: at most `lines` lines in `seconds`; the lines
// beyond are counted, and the count is written with the site's file, line and level once the
// window ends. 0 lines (the default) writes every line.
void SetRepeatLimit(uint32_t lines, uint32_t seconds);

}  // namespace Log
