#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Trovex.h"
#include "Wrapper.h"

namespace proto {
class UnitExpectedConfig;
}

// The one configuration tree of the service: the input under "frame-symbolizer", the database
// output under "output.trovex".
namespace symbolizer::tvqconfig {

inline constexpr const char* kServiceName = "frame-symbolizer";
// Hosts ending with it default to port 443.
inline constexpr const char* kCloudDomain = ".cloud.norvane.io";

struct MetricsConfig {
  std::string PrometheusHost;
  std::string ExpvarHost;
};

struct SymbolizerInputConfig {
  std::string Host;
  std::string Zivededi;
  bool TLSPresent = false;            // an "ssl" section exists
  std::optional<bool> TLSEnabled;     // its "enabled" key
  std::optional<nlohmann::json> SSL;  // the section as the configuration holds it
  MetricsConfig Metrics;
  bool Verbose = false;
  std::string MemoryLimit;
  int64_t MaxConnections = 0;                // upload connections open at once; 0: the default
  std::chrono::nanoseconds ShutdownTimeout{0};  // flushing at exit; 0: the default
  static const char* ServiceName() { return kServiceName; }
};

struct Output {
  std::string Protocol;
  std::vector<std::string> Hosts;
  std::string Path;
  std::string ServiceToken;
  std::string ServiceTokenPath;
  std::optional<nlohmann::json> SSL;  // as the configuration holds it
  std::map<std::string, std::string> Headers;
  std::string ProxyURL;
  bool ProxyDisable = false;
  std::map<std::string, std::string> ProxyHeaders;
  std::string APIKey;
  std::string Username;
  std::string Password;
};

// Option name -> configuration path; values at these paths win over the agent's input.
using AgentOverwriteFlags = std::map<std::string, std::string>;

class Service {
 public:
  static trovex::Result<std::shared_ptr<Service>> NewService();

  // Registers -norvane, -c, -E and the override options on the set and parses the arguments;
  // a command-line error or a help request ends the process (2, 0).
  trovex::Result<bool> SourceConfigurations(agent::flags::FlagSet& set, const std::vector<std::string>& args,
                                            const AgentOverwriteFlags& overwrites);
  trovex::Error InputTo(SymbolizerInputConfig& out);
  trovex::Result<Output> GetOutput();
  // The management agent's units, merged in as they arrive; a failure leaves the tree as it was.
  // The input unit's source has the layout of the whole tree; values at the protected override
  // paths survive it.
  trovex::Error AcceptInputChanges(const proto::UnitExpectedConfig* config);
  trovex::Error AcceptOutputChanges(const proto::UnitExpectedConfig* config);
  // The input half as plain values, for the diagnostics.
  trovex::Result<nlohmann::json> InputMap();

 private:
  std::mutex mut_;
  kelvara::ConfigPtr config_;
  AgentOverwriteFlags agentOverwrites_;
};

// The two halves as YAML documents for the diagnostics archive, secrets masked.
inline constexpr const char* kSecretMask = "xxxxx";
trovex::Error InputToYAML(std::ostream& out, Service& service);
trovex::Error OutputToYAML(std::ostream& out, Service& service);

// "<scheme>://host:port[/path]" from one entry of "hosts".
trovex::Result<std::string> MakeURL(const std::string& protocol, const std::string& path, const std::string& host,
                                    int defaultPort);
trovex::Result<std::vector<std::string>> addresses(const Output& output);
// Kept when it reads as padded standard base64; otherwise base64-encoded.
std::string EncodeTvqAPIKey(const std::string& key);
// 500 ms times 2^(n-1), at most 10 s.
std::chrono::nanoseconds RetryBackoff(int attempt);
// None: no proxy; empty text: the environment's; else the proxy URL.
trovex::Result<std::optional<std::string>> httpProxyURL(const Output& output);

// The database client configuration of the output section.
trovex::Result<trovex::Config> NewTvqClientConfig(const std::string& serviceName, const Output& output);

}  // namespace symbolizer::tvqconfig
