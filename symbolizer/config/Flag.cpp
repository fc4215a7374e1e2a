#include "Flag.h"

#include "Parse.h"
#include "Types.h"

namespace kelvara::cfgutil {

Collector::Collector(ConfigPtr cfg, OptionList opts)
    : config_(cfg ? std::move(cfg) : Config::New()), opts_(std::move(opts)) {}

Collector NewCollector(ConfigPtr cfg, OptionList opts) { return Collector(std::move(cfg), std::move(opts)); }

Err Collector::Add(const ConfigPtr& cfg, Err err) {
  if (err_) return err_;
  if (err) {
    err_ = err;
    return err;
  }
  if (!cfg) return nullptr;
  Err e = config_->Merge(cfg, opts_);
  if (e) err_ = e;
  return e;
}

}  // namespace kelvara::cfgutil

namespace kelvara::flag {

FlagValue::FlagValue(ConfigPtr cfg, Loader loader)
    : collector_(cfgutil::NewCollector(std::move(cfg))), loader_(std::move(loader)) {}

Err FlagValue::Set(const std::string& arg) {
  ConfigPtr cfg;
  Err err, fatal;
  loader_(arg, cfg, err, fatal);
  (void)collector_.Add(cfg, err);
  return fatal;
}

FlagValue newFlagValue(ConfigPtr cfg, Loader loader) { return FlagValue(std::move(cfg), std::move(loader)); }

FlagValue NewFlagKeyValue(ConfigPtr cfg, bool autoTrue, OptionList opts) {
  return newFlagValue(std::move(cfg), [autoTrue, opts](const std::string& arg, ConfigPtr& out, Err& err, Err& fatal) {
    std::string key = arg;
    Any value;
    size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      key = arg.substr(0, eq);
      std::string text = arg.substr(eq + 1);
      if (text.empty()) return;
      if (Err e = parse::Value(text, value)) {
        err = fatal = e;
        return;
      }
    } else if (autoTrue) {
      value = true;
    } else {
      err = fatal = MakeError("argument '" + arg + "' is empty ");
      return;
    }
    if (Err e = NewFrom(Any(Any::Dict{{key, std::move(value)}}), opts, out)) err = fatal = e;
  });
}

}  // namespace kelvara::flag
