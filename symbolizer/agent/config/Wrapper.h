#pragma once

#include <memory>
#include <string>

#include "Config.h"
#include "Flag.h"
#include "FlagSet.h"
#include "Types.h"

namespace agent::config {

using kelvara::Any;
using kelvara::ConfigPtr;
using kelvara::Err;

// Dotted paths, environment references and variable expansion, for every operation here.
const kelvara::OptionList& DefaultOptions();

// A text is read as YAML; any other value is converted.
Err NewConfigFrom(const std::string& yaml, ConfigPtr& out);
Err NewConfigFrom(const Any& value, ConfigPtr& out);
Err MergeConfigs(const std::vector<ConfigPtr>& configs, ConfigPtr& out);
Err NewConfigWithYAML(const std::string& bytes, const std::string& source, ConfigPtr& out);
std::string Path(const ConfigPtr& config);
Err SetChild(const ConfigPtr& config, const std::string& name, int index, ConfigPtr child);

template <class T>
Err Unpack(const ConfigPtr& config, T* target) {
  return kelvara::Unpack(config, target, DefaultOptions());
}

// key=value settings into the configuration (a new one when none is given); key alone is true
// and key= is ignored. The first failure stays and later arguments are not merged.
class SettingsFlag : public flags::Value {
 public:
  explicit SettingsFlag(ConfigPtr config = nullptr);
  std::string Set(const std::string& text) override;
  std::string String() const override { return {}; }
  const ConfigPtr& Config() const { return value_.Config(); }
  const Err& Error() const { return value_.Error(); }

 private:
  kelvara::flag::FlagValue value_;
};
std::shared_ptr<SettingsFlag> NewSettingsFlag(ConfigPtr config = nullptr);

// A flag that writes one fixed path of the configuration; a missing configuration or an empty
// path is a programming error that stops the program.
class OverwriteFlag : public flags::Value {
 public:
  OverwriteFlag(ConfigPtr config, std::string path, std::string value)
      : config_(std::move(config)), path_(std::move(path)), value_(std::move(value)) {}
  std::string Set(const std::string& text) override;
  std::string String() const override { return value_; }
  const std::string& Get() const { return value_; }
  std::string Type() const { return "string"; }

 private:
  ConfigPtr config_;
  std::string path_;
  std::string value_;
};
std::shared_ptr<OverwriteFlag> ConfigOverwriteFlag(flags::FlagSet& set, ConfigPtr config, const std::string& name,
                                                   const std::string& path, const std::string& defaultValue,
                                                   const std::string& usage);

}  // namespace agent::config
