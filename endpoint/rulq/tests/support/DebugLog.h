#pragma once

#include <string>
#include <vector>

namespace RulqTest {

// Collects the debug lines logged while it lives, without the "File.cpp:N " prefix.
class DebugLog {
 public:
  DebugLog();
  ~DebugLog();
  DebugLog(const DebugLog&) = delete;
  DebugLog& operator=(const DebugLog&) = delete;

  std::vector<std::string> Lines() const;
};

}  // namespace RulqTest
