#include <google/protobuf/struct.pb.h>

#include "ServiceConfig.h"
#include "norvane-agent-client.pb.h"

namespace symbolizer::tvqconfig {

namespace {

kelvara::Any FromValue(const google::protobuf::Value& value);

kelvara::Any::Dict FromStruct(const google::protobuf::Struct& s) {
  kelvara::Any::Dict out;
  for (const auto& [key, value] : s.fields()) out[key] = FromValue(value);
  return out;
}

kelvara::Any FromValue(const google::protobuf::Value& value) {
  switch (value.kind_case()) {
    case google::protobuf::Value::kBoolValue: return value.bool_value();
    case google::protobuf::Value::kNumberValue: {
      // Struct numbers are doubles; whole ones are read back as integers, as YAML would give them.
      double d = value.number_value();
      if (d == static_cast<double>(static_cast<int64_t>(d)) && d > -9.2e18 && d < 9.2e18) return static_cast<int64_t>(d);
      return d;
    }
    case google::protobuf::Value::kStringValue: return value.string_value();
    case google::protobuf::Value::kStructValue: return FromStruct(value.struct_value());
    case google::protobuf::Value::kListValue: {
      kelvara::Any::List list;
      for (const auto& e : value.list_value().values()) list.push_back(FromValue(e));
      return list;
    }
    default: return kelvara::Any();
  }
}

trovex::Error Wrap(const std::string& context, const kelvara::Err& err) {
  return trovex::Error::New(context + ": " + (err ? err->Text() : std::string("<nil>")));
}

}  // namespace

trovex::Error Service::AcceptInputChanges(const proto::UnitExpectedConfig* config) {
  std::string type = config ? config->type() : "";
  if (type != kServiceName) {
    return trovex::Error::New(std::string("received wrong input: expected component ") + kServiceName + ", but got " + type);
  }
  kelvara::ConfigPtr agent;
  if (auto err = agent::config::NewConfigFrom(kelvara::Any(FromStruct(config->source())), agent)) {
    return Wrap("creating new config from Norvane Agent input", err);
  }
  std::lock_guard lock(mut_);
  const auto& opts = agent::config::DefaultOptions();
  auto protectedTree = kelvara::Config::New();
  for (const auto& [name, path] : agentOverwrites_) {
    (void)name;
    // A path missing from the tree holds nothing to protect.
    bool has = false;
    if (config_->Has(path, -1, has, opts) || !has) continue;
    std::string text;
    if (auto err = config_->String(path, -1, text, opts)) {
      return trovex::Error::New("merging Norvane Agent unit: reading string from key " + path + ": " + err->Text());
    }
    if (auto err = protectedTree->SetString(path, -1, text, opts)) {
      return trovex::Error::New("merging Norvane Agent unit: setting string to key " + path + ": " + err->Text());
    }
  }
  kelvara::ConfigPtr merged;
  if (auto err = agent::config::MergeConfigs({agent, protectedTree}, merged)) return Wrap("merging Norvane Agent unit", err);
  kelvara::ConfigPtr next;
  if (auto err = agent::config::MergeConfigs({config_, merged}, next)) return Wrap("merging Norvane Agent unit", err);
  config_ = next;
  return {};
}

trovex::Error Service::AcceptOutputChanges(const proto::UnitExpectedConfig* config) {
  std::string type = config ? config->type() : "";
  if (type != "trovex") return trovex::Error::New("unexpected output configuration, it is not of type trovex: " + type);
  kelvara::ConfigPtr output;
  if (auto err = agent::config::NewConfigFrom(kelvara::Any(FromStruct(config->source())), output)) {
    return Wrap("creating new config from Norvane Agent output", err);
  }
  std::lock_guard lock(mut_);
  const auto& opts = agent::config::DefaultOptions();
  bool has = false;
  (void)config_->Has("output.trovex", -1, has, opts);
  kelvara::ConfigPtr next;
  if (has) {
    kelvara::ConfigPtr current;
    if (auto err = config_->Child("output.trovex", -1, current, opts)) return Wrap("merging Norvane Agent output", err);
    kelvara::ConfigPtr merged;
    if (auto err = agent::config::MergeConfigs({current, output}, merged)) return Wrap("merging Norvane Agent output", err);
    output = merged;
  }
  // The new half replaces the old one in a copy, so that a failure leaves the tree unchanged.
  if (auto err = agent::config::MergeConfigs({config_}, next)) return Wrap("merging Norvane Agent output", err);
  if (auto err = next->SetChild("output.trovex", -1, output, opts)) return Wrap("merging Norvane Agent output", err);
  config_ = next;
  return {};
}

}  // namespace symbolizer::tvqconfig
