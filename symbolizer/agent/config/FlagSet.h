#pragma once

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace agent::flags {

// A flag's value: Set returns the error text, empty on success.
class Value {
 public:
  virtual ~Value() = default;
  virtual std::string Set(const std::string& text) = 0;
  virtual std::string String() const = 0;
  // A bool flag takes no separate argument: -name means true, -name=false false.
  virtual bool IsBool() const { return false; }
};

// A set of command-line flags: -name, --name, -name=value and -name value (not for bool
// flags); parsing stops at the first argument that is no flag, or after "--".
class FlagSet {
 public:
  enum class Outcome { Parsed, Help, Error };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}
  void Var(std::shared_ptr<Value> value, const std::string& name, const std::string& usage);
  std::shared_ptr<std::string> String(const std::string& name, const std::string& value, const std::string& usage);
  std::shared_ptr<bool> Bool(const std::string& name, bool value, const std::string& usage);

  // Errors and the help text go to out; -h and -help ask for help unless defined as flags.
  Outcome Parse(const std::vector<std::string>& args, std::ostream& out);
  // Parse, then end the program: 0 after help, 2 after an error.
  void ParseOrExit(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return rest_; }
  void PrintDefaults(std::ostream& out) const;

 private:
  struct Flag {
    std::shared_ptr<Value> value;
    std::string usage;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace agent::flags
