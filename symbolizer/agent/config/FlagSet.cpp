#include "FlagSet.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

namespace agent::flags {

namespace {

class StringValue : public Value {
 public:
  explicit StringValue(std::shared_ptr<std::string> target) : target_(std::move(target)) {}
  std::string Set(const std::string& text) override {
    *target_ = text;
    return {};
  }
  std::string String() const override { return *target_; }

 private:
  std::shared_ptr<std::string> target_;
};

class BoolValue : public Value {
 public:
  explicit BoolValue(std::shared_ptr<bool> target) : target_(std::move(target)) {}
  std::string Set(const std::string& text) override {
    static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (const char* t : kTrue) {
      if (text == t) return *target_ = true, std::string();
    }
    for (const char* f : kFalse) {
      if (text == f) return *target_ = false, std::string();
    }
    return "parse error";
  }
  std::string String() const override { return *target_ ? "true" : "false"; }
  bool IsBool() const override { return true; }

 private:
  std::shared_ptr<bool> target_;
};

}  // namespace

void FlagSet::Var(std::shared_ptr<Value> value, const std::string& name, const std::string& usage) {
  if (flags_.count(name) != 0) {
    std::fprintf(stderr, "%s flag redefined: %s\n", program_.c_str(), name.c_str());
    std::abort();
  }
  flags_[name] = Flag{std::move(value), usage};
}

std::shared_ptr<std::string> FlagSet::String(const std::string& name, const std::string& value,
                                             const std::string& usage) {
  auto target = std::make_shared<std::string>(value);
  Var(std::make_shared<StringValue>(target), name, usage);
  return target;
}

std::shared_ptr<bool> FlagSet::Bool(const std::string& name, bool value, const std::string& usage) {
  auto target = std::make_shared<bool>(value);
  Var(std::make_shared<BoolValue>(target), name, usage);
  return target;
}

void FlagSet::PrintDefaults(std::ostream& out) const {
  out << "Usage of " << program_ << ":\n";
  for (const auto& [name, flag] : flags_) {
    out << "  -" << name << (flag.value->IsBool() ? "" : " value") << "\n    \t" << flag.usage << "\n";
  }
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::ostream& out) {
  rest_.clear();
  auto fail = [&](const std::string& message) {
    out << message << "\n";
    PrintDefaults(out);
    return Outcome::Error;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      rest_.assign(args.begin() + static_cast<long>(i), args.end());
      return Outcome::Parsed;
    }
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {
      rest_.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      return Outcome::Parsed;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::optional<std::string> value;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto found = flags_.find(name);
    if (found == flags_.end()) {
      if (name == "h" || name == "help") {
        PrintDefaults(out);
        return Outcome::Help;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Value& flag = *found->second.value;
    if (flag.IsBool()) {
      if (std::string error = flag.Set(value.value_or("true")); !error.empty())
        return fail("invalid boolean value \"" + *value + "\" for -" + name + ": " + error);
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (std::string error = flag.Set(*value); !error.empty())
      return fail("invalid value \"" + *value + "\" for flag -" + name + ": " + error);
  }
  return Outcome::Parsed;
}

void FlagSet::ParseOrExit(const std::vector<std::string>& args) {
  switch (Parse(args, std::cerr)) {
    case Outcome::Parsed: return;
    case Outcome::Help: std::exit(0);
    case Outcome::Error: std::exit(2);
  }
}

}  // namespace agent::flags
