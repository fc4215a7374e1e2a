#include "Wrapper.h"

#include <cstdio>
#include <cstdlib>

#include "Options.h"
#include "Yaml.h"

namespace agent::config {

namespace {

kelvara::OptionList WithSource(const std::string& source) {
  kelvara::OptionList opts = {kelvara::MetaData(source)};
  opts.insert(opts.end(), DefaultOptions().begin(), DefaultOptions().end());
  return opts;
}

std::string Text(const Err& err) { return err ? err->Text() : std::string(); }

[[noreturn]] void Fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

}  // namespace

const kelvara::OptionList& DefaultOptions() {
  static const kelvara::OptionList opts = {kelvara::PathSep("."), kelvara::doResolveEnv, kelvara::doVarExp};
  return opts;
}

Err NewConfigFrom(const std::string& yaml, ConfigPtr& out) {
  return kelvara::yaml::NewConfig(yaml, DefaultOptions(), out);
}

Err NewConfigFrom(const Any& value, ConfigPtr& out) { return kelvara::NewFrom(value, DefaultOptions(), out); }

Err MergeConfigs(const std::vector<ConfigPtr>& configs, ConfigPtr& out) {
  out = kelvara::Config::New();
  for (const auto& c : configs) {
    if (Err e = out->Merge(c, DefaultOptions())) return e;
  }
  return nullptr;
}

Err NewConfigWithYAML(const std::string& bytes, const std::string& source, ConfigPtr& out) {
  return kelvara::yaml::NewConfig(bytes, WithSource(source), out);
}

std::string Path(const ConfigPtr& config) { return config->ctx.path("."); }

Err SetChild(const ConfigPtr& config, const std::string& name, int index, ConfigPtr child) {
  return config->SetChild(name, index, std::move(child), DefaultOptions());
}

SettingsFlag::SettingsFlag(ConfigPtr config)
    : value_(kelvara::flag::NewFlagKeyValue(config ? config : kelvara::Config::New(), true,
                                            WithSource("command line flag"))) {}

std::string SettingsFlag::Set(const std::string& text) { return Text(value_.Set(text)); }

std::shared_ptr<SettingsFlag> NewSettingsFlag(ConfigPtr config) {
  return std::make_shared<SettingsFlag>(std::move(config));
}

std::string OverwriteFlag::Set(const std::string& text) {
  if (Err e = config_->SetString(path_, -1, text, WithSource("command line flag"))) return Text(e);
  value_ = text;
  return {};
}

std::shared_ptr<OverwriteFlag> ConfigOverwriteFlag(flags::FlagSet& set, ConfigPtr config, const std::string& name,
                                                   const std::string& path, const std::string& defaultValue,
                                                   const std::string& usage) {
  if (!config) Fatal("Missing configuration");
  if (path.empty()) Fatal("empty path");
  if (!defaultValue.empty()) {
    if (Err e = config->SetString(path, -1, defaultValue, DefaultOptions())) Fatal(Text(e));
  }
  auto flag = std::make_shared<OverwriteFlag>(std::move(config), path, defaultValue);
  set.Var(flag, name, usage);
  return flag;
}

}  // namespace agent::config
