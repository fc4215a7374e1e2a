#pragma once

#include <string>

#include "YaraMatch.h"

// One model's verdict on a file.
struct FileScoreResult {
  float score = 0.0f;
  std::string identifier;
  std::string version;
  double threshold = 0.0;
  bool userBlocklisted = false;
  bool malicious = false;
  // Matched by the model's own blocklist.
  bool blocklisted = false;
  // A verdict is present.
  bool valid = false;
  YaraMatches signatures;
  // The model's, or the cached row's when the verdict came from cache.db.
  std::string artifactsHash;
};
