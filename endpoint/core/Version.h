#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "StatusCode.h"

// A version text of the form major.minor.patch[-prerelease][+build].
struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  std::optional<std::string> prerelease;
  std::optional<std::string> build;

  // The output is left unchanged on every failure.
  static StatusCode Parse(const std::string& text, Version& out);
  static std::string ToString(const Version& version);
};
