#pragma once

#include <string>
#include <vector>

// Collects the error-level log lines written while it lives.
class ErrorLines {
 public:
  ErrorLines();
  ~ErrorLines();
  ErrorLines(const ErrorLines&) = delete;
  ErrorLines& operator=(const ErrorLines&) = delete;

  const std::vector<std::string>& Lines() const;
  bool Contains(const std::string& text) const;
  void Clear();
};
