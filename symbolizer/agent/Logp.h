#pragma once

#include <functional>
#include <memory>
#include <string>

namespace agent::logp {

enum class Level { Debug, Info, Warning, Error };

// Where the library loggers write; the process starts with one that drops every record.
using Core = std::function<void(Level level, const std::string& logger, const std::string& message)>;

// Flushes nothing (the core keeps no buffer) and replaces the core; loggers made before keep
// the old one.
void StoreLogger(Core core);

class Logger {
 public:
  void Debugf(const std::string& message) const { Write(Level::Debug, message); }
  void Infof(const std::string& message) const { Write(Level::Info, message); }
  void Warnf(const std::string& message) const { Write(Level::Warning, message); }
  void Errorf(const std::string& message) const { Write(Level::Error, message); }
  const std::string& Name() const { return name_; }

 private:
  friend Logger NewLogger(const std::string& name);
  void Write(Level level, const std::string& message) const;
  std::string name_;
  std::shared_ptr<const Core> core_;
};

Logger NewLogger(const std::string& name);

}  // namespace agent::logp
