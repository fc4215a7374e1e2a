#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "Transport.h"
#include "Tvqapi.h"

// The database client: configuration, the compatibility and meta headers, the product check,
// and the request table.
namespace trovex {

inline constexpr const char* kClientVersion = "8.13.0";

struct Config {
  std::vector<std::string> Addresses;
  std::string Username;
  std::string Password;
  std::string CloudID;
  std::string APIKey;
  std::string ServiceToken;
  std::string CertificateFingerprint;
  ::trovex::Header Header;
  std::optional<std::string> CACert;
  std::vector<int> RetryOnStatus;
  bool DisableRetry = false;
  int MaxRetries = 0;
  std::function<bool(HttpRequest&, const Error&)> RetryOnError;
  bool CompressRequestBody = false;
  int CompressRequestBodyLevel = 0;
  bool DiscoverNodesOnStart = false;
  std::chrono::nanoseconds DiscoverNodesInterval{0};
  bool EnableMetrics = false;
  bool EnableDebugLogger = false;
  bool EnableCompatibilityMode = false;
  bool DisableMetaHeader = false;
  std::function<std::chrono::nanoseconds(int attempt)> RetryBackoff;
  std::shared_ptr<RoundTripper> Transport;
  std::shared_ptr<norvanetransport::Logger> Logger;
  std::shared_ptr<norvanetransport::Selector> Selector;
  std::function<std::shared_ptr<norvanetransport::ConnectionPool>(std::vector<norvanetransport::ConnectionPtr>,
                                                                  std::shared_ptr<norvanetransport::Selector>)>
      ConnectionPoolFunc;
  std::shared_ptr<norvanetransport::Instrumentation> Instrumentation;
  // Time source of resurrection and discovery; absent: the system clock.
  std::shared_ptr<trovex::Clock> Clock;
};

class BaseClient : public tvqapi::Transport, public tvqapi::Instrumented {
 public:
  BaseClient(std::shared_ptr<norvanetransport::Interface> transport, std::string metaHeader, bool compatibility,
             bool disableMetaHeader);
  ~BaseClient() override;
  BaseClient(const BaseClient&) = delete;
  BaseClient& operator=(const BaseClient&) = delete;

  Reply Perform(HttpRequest& request) override;
  Error DiscoverNodes();
  std::shared_ptr<norvanetransport::Instrumentation> InstrumentationEnabled() override;

  const std::shared_ptr<norvanetransport::Interface>& GetTransport() const { return transport_; }
  const std::string& MetaHeader() const { return metaHeader_; }
  bool CompatibilityMode() const { return compatibilityHeader_; }

 protected:
  std::thread discoverOnStart_;

 private:
  Error doProductCheck(const std::function<Error()>& test);

  std::shared_ptr<norvanetransport::Interface> transport_;
  std::string metaHeader_;
  bool compatibilityHeader_;
  bool disableMetaHeader_;
  std::shared_mutex productCheckMu_;
  bool productCheckSuccess_ = false;
};

class Client : public BaseClient, public tvqapi::API {
 public:
  using BaseClient::BaseClient;
  friend Result<std::shared_ptr<Client>> NewClient(Config config);
};

Result<std::shared_ptr<Client>> NewClient(Config config);

// Exposed for tests.
std::string UserAgent();
std::string buildStrippedVersion(std::string_view version);
Result<std::string> addrFromCloudID(std::string_view input);

}  // namespace trovex
