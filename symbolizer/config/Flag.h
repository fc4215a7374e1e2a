#pragma once

#include <functional>
#include <string>

#include "Config.h"

namespace kelvara::cfgutil {

// Merges every configuration added into one; the first error stays.
class Collector {
 public:
  Collector(ConfigPtr cfg, OptionList opts);
  Err Add(const ConfigPtr& cfg, Err err);
  const ConfigPtr& Config() const { return config_; }
  const Err& Error() const { return err_; }

 private:
  ConfigPtr config_;
  Err err_;
  OptionList opts_;
};

Collector NewCollector(ConfigPtr cfg, OptionList opts = {});

}  // namespace kelvara::cfgutil

namespace kelvara::flag {

// Loads one argument: a configuration or none, an error, and an error that stops the command line.
using Loader = std::function<void(const std::string& arg, ConfigPtr& cfg, Err& err, Err& fatal)>;

class FlagValue {
 public:
  FlagValue(ConfigPtr cfg, Loader loader);
  // Called for every occurrence of the flag; returns the fatal error.
  Err Set(const std::string& arg);
  const ConfigPtr& Config() const { return collector_.Config(); }
  const Err& Error() const { return collector_.Error(); }

 private:
  cfgutil::Collector collector_;
  Loader loader_;
};

FlagValue newFlagValue(ConfigPtr cfg, Loader loader);
// "key=value" arguments; without "=", autoTrue makes the whole argument a key set to true.
FlagValue NewFlagKeyValue(ConfigPtr cfg, bool autoTrue, OptionList opts);

}  // namespace kelvara::flag
