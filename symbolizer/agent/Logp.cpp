#include "Logp.h"

#include <atomic>

namespace agent::logp {

namespace {

std::shared_ptr<const Core>& Current() {
  static std::shared_ptr<const Core> core = std::make_shared<const Core>();
  return core;
}

}  // namespace

void StoreLogger(Core core) {
  std::atomic_store(&Current(), std::make_shared<const Core>(std::move(core)));
}

Logger NewLogger(const std::string& name) {
  Logger logger;
  logger.name_ = name;
  logger.core_ = std::atomic_load(&Current());
  return logger;
}

void Logger::Write(Level level, const std::string& message) const {
  if (core_ && *core_) (*core_)(level, name_, message);
}

}  // namespace agent::logp
