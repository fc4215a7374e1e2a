#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Chan.h"
#include "Clock.h"
#include "Context.h"
#include "Diagnostics.h"
#include "Error.h"
#include "Unit.h"

namespace agent {

using trovex::Error;

struct AgentInfo {
  std::string id;
  std::string version;
  bool snapshot = false;
  bool operator==(const AgentInfo&) const = default;
};

struct VersionInfo {
  std::string name;
  std::map<std::string, std::string> meta;
  std::string buildHash;
};

// A value of the protocol's ConnInfoServices.
using Service = int32_t;

// PEM material of a mutual-TLS connection to the agent.
struct TransportCredentials {
  std::string rootCertificates;
  std::string certificateChain;
  std::string privateKey;
  std::string serverName;  // the name the agent's certificate is checked against
};

struct DialOption {
  std::optional<TransportCredentials> credentials;
};
DialOption WithTransportCredentials(TransportCredentials credentials);

struct V2Options {
  size_t maxMessageSize = 4194304;
  bool chunkingAllowed = false;
  std::vector<DialOption> dialOptions;
  std::optional<AgentInfo> agentInfo;
  std::shared_ptr<trovex::Clock> clock;  // the system clock when unset
};

using V2ClientOption = std::function<void(V2Options&)>;
V2ClientOption WithAgentInfo(AgentInfo info);
V2ClientOption WithChunking(bool allowed);
V2ClientOption WithMaxMessageSize(size_t bytes);
V2ClientOption WithGRPCDialOptions(std::vector<DialOption> options);
V2ClientOption WithClock(std::shared_ptr<trovex::Clock> clock);

// The agent-control client as the service holds it. Both queues have no room: the user keeps
// taking from them for as long as the client runs, Stop included.
class V2 {
 public:
  virtual ~V2() = default;
  // Call once.
  virtual Error Start(const trovex::ContextPtr& ctx) = 0;
  virtual void Stop() = 0;
  virtual Chan<UnitChanged>& UnitChanges() = 0;
  virtual Chan<Error>& Errors() = 0;
  virtual std::optional<AgentInfo> GetAgentInfo() = 0;
  // A request sees the hooks registered when it arrives; a name registered again is replaced.
  virtual void RegisterDiagnosticHook(const std::string& name, const std::string& description,
                                      const std::string& filename, const std::string& contentType,
                                      DiagnosticHook hook) = 0;
  // Runs only when the request's additional_metrics names paramTag.
  virtual void RegisterOptionalDiagnosticHook(const std::string& paramTag, const std::string& name,
                                              const std::string& description, const std::string& filename,
                                              const std::string& contentType, DiagnosticHook hook) = 0;
};

std::shared_ptr<V2> NewV2(std::string target, std::string token, std::string name,
                          std::map<std::string, std::string> meta, std::string buildHash,
                          std::vector<V2ClientOption> options = {});

struct NewV2Result {
  std::shared_ptr<V2> client;  // none on error
  std::vector<Service> services;
  Error error;
};

// Reads the agent's start-up message from the reader, to its end, and builds the client it
// describes. The caller's options come before those taken from the message.
NewV2Result NewV2FromReader(std::istream& reader, std::string name,
                            std::map<std::string, std::string> meta, std::string buildHash,
                            std::vector<V2ClientOption> options = {});

}  // namespace agent
