#pragma once

#include <functional>
#include <memory>
#include <iosfwd>
#include <string>
#include <utility>

#include "ServiceConfig.h"

namespace agent {
class Unit;
}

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

// The management agent's connection as the service holds it; default-made it has none and
// every operation does nothing (stand-alone runs).
class NvaClientV2 : public Client {
 public:
  NvaClientV2();
  ~NvaClientV2() override;
  void StateConfiguring(const std::string& message) override;
  void StateDegraded(const std::string& message) override;
  void StateFailed(const std::string& message) override;
  void StateHealthy(const std::string& message) override;
  void StateStopping(const std::string& message) override;
  // Asks for the connection to close; returns at once.
  void Stop() override;

  // Connects through the start-up data on the stream and starts the agent client.
  static trovex::Result<std::shared_ptr<NvaClientV2>> NewClient(const trovex::ContextPtr& ctx, std::istream& startUp,
                                                                const std::string& name);
  // Applies the agent's input and output unit once each; returns once both were accepted, or
  // with an error when the connection closed first.
  trovex::Error Start(const trovex::ContextPtr& ctx, std::shared_ptr<tvqconfig::Service> service);
  void UpdateUnit(std::shared_ptr<agent::Unit> unit);
  // The agent's identifier; empty until the agent has sent it.
  std::string AgentID();
  // Forwarded to the agent client; stand-alone nothing happens.
  void RegisterDiagnosticHook(const std::string& name, const std::string& description, const std::string& filename,
                              const std::string& contentType, std::function<std::string()> hook);
  // Waits until the connection is closed and its tasks have ended.
  void Wait();

 private:
  struct Connection;
  std::shared_ptr<Connection> connection_;
};

// NewClient, then Start, then waits for the agent's identity. The client comes back with an
// error too once it exists.
std::pair<std::shared_ptr<NvaClientV2>, trovex::Error> StartClientWithRegisteredHooks(
    const trovex::ContextPtr& ctx, std::shared_ptr<tvqconfig::Service> service, std::istream& startUp);

struct Service {
  std::shared_ptr<Client> nvaCon;
  std::shared_ptr<tvqconfig::Service> config;
};

// Report, then log the message at error level.
void stateFailed(Service& symbolizer, const std::string& message);
void stateDegraded(Service& symbolizer, const std::string& message);

}  // namespace symbolizer
