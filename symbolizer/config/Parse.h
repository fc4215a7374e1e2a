#pragma once

#include <string>

#include "Config.h"

// Reader of one command-line or environment value: null, boolean, number, text, list, dictionary.
namespace kelvara::parse {

struct Config {
  bool Array = true;
  bool Object = true;
  bool StringDQuote = true;
  bool StringSQuote = true;
  bool IgnoreCommas = false;
};

extern const Config ParseDefaults;
extern const Config ParseEnvDefaults;

Err Value(const std::string& text, Any& out);
Err ValueWithConfig(const std::string& text, const Config& cfg, Any& out);

}  // namespace kelvara::parse
