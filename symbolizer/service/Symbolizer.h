#pragma once

#include <memory>
#include <string>

#include "ServiceConfig.h"

namespace symbolizer {

// Health reports to the management agent; stand-alone they go nowhere.
class Client {
 public:
  virtual ~Client() = default;
  virtual void StateConfiguring(const std::string& message) = 0;
  virtual void StateDegraded(const std::string& message) = 0;
  virtual void StateFailed(const std::string& message) = 0;
  virtual void StateHealthy(const std::string& message) = 0;
  virtual void StateStopping(const std::string& message) = 0;
  virtual void Stop() = 0;
};

// The client without a connection, for stand-alone runs.
class NvaClientV2 : public Client {
 public:
  void StateConfiguring(const std::string&) override {}
  void StateDegraded(const std::string&) override {}
  void StateFailed(const std::string&) override {}
  void StateHealthy(const std::string&) override {}
  void StateStopping(const std::string&) override {}
  void Stop() override {}
};

struct Service {
  std::shared_ptr<Client> nvaCon;
  std::shared_ptr<tvqconfig::Service> config;
};

// Report, then log the message at error level.
void stateFailed(Service& symbolizer, const std::string& message);
void stateDegraded(Service& symbolizer, const std::string& message);

}  // namespace symbolizer
