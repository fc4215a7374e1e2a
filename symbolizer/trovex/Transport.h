#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Clock.h"
#include "Http.h"
#include "HttpTransport.h"

// The HTTP layer under the database client: node pools, credentials, retries, compression.
namespace trovex::norvanetransport {

inline constexpr const char* kVersion = "8.5.0";

// Tracing hooks; the service configures none, and every caller skips them when absent.
class Instrumentation {
 public:
  virtual ~Instrumentation() = default;
  virtual void AfterRequest(HttpRequest& request, std::string_view system, std::string_view endpoint) = 0;
  virtual void AfterResponse(const ContextPtr& ctx, HttpResponse& response) = 0;
  virtual void BeforeRequest(HttpRequest& request, std::string_view endpoint) = 0;
  virtual void Close(const ContextPtr& ctx) = 0;
  virtual void RecordError(const ContextPtr& ctx, const Error& error) = 0;
  virtual void RecordPathPart(const ContextPtr& ctx, std::string_view name, std::string_view value) = 0;
  // A replacement body, or none.
  virtual std::shared_ptr<Body> RecordRequestBody(const ContextPtr& ctx, std::string_view endpoint,
                                                  const std::shared_ptr<Body>& body) = 0;
  virtual ContextPtr Start(const ContextPtr& ctx, std::string_view name) = 0;
};

class Logger {
 public:
  virtual ~Logger() = default;
  // The result is ignored by the transport.
  virtual Error LogRoundTrip(HttpRequest& request, HttpResponse& response, const Error& error,
                             Clock::TimePoint start, std::chrono::nanoseconds duration) = 0;
  virtual bool RequestBodyEnabled() = 0;
  virtual bool ResponseBodyEnabled() = 0;
};

class DebuggingLogger {
 public:
  virtual ~DebuggingLogger() = default;
  virtual Error Logf(std::string_view text) = 0;
};
// Process-wide; once set it stays set. Pools and discovery write their debug lines through it.
std::shared_ptr<DebuggingLogger> SharedDebugLogger();
void SetSharedDebugLogger(std::shared_ptr<DebuggingLogger> logger);

// One database node.
struct Connection {
  std::mutex mutex;
  Url URL;
  bool IsDead = false;
  Clock::TimePoint DeadSince{};
  int Failures = 0;
  std::string ID;
  std::string Name;
  std::vector<std::string> Roles;
  std::map<std::string, std::string> Attributes;  // values as JSON text

  // The caller holds mutex for these three.
  void markAsDead(Clock::TimePoint now);
  void markAsLive();
  void markAsHealthy();
  // "<url> dead=false failures=0", the password masked.
  std::string String();
};
using ConnectionPtr = std::shared_ptr<Connection>;

class Selector {
 public:
  virtual ~Selector() = default;
  virtual Result<ConnectionPtr> Select(const std::vector<ConnectionPtr>& connections) = 0;
};

class ConnectionPool {
 public:
  virtual ~ConnectionPool() = default;
  virtual Result<ConnectionPtr> Next() = 0;
  virtual Error OnFailure(const ConnectionPtr& connection) = 0;
  virtual Error OnSuccess(const ConnectionPtr& connection) = 0;
  virtual std::vector<Url> URLs() = 0;
};

struct Metrics {
  std::mutex mutex;
  int64_t requests = 0;
  int64_t failures = 0;
  std::map<int, int64_t> responses;
};

struct Config {
  std::string UserAgent;
  std::vector<Url> URLs;
  std::string Username;
  std::string Password;
  std::string APIKey;
  std::string ServiceToken;
  Header GlobalHeader;
  std::optional<std::string> CACert;
  bool DisableRetry = false;
  std::vector<int> RetryOnStatus;
  std::function<bool(HttpRequest&, const Error&)> RetryOnError;
  int MaxRetries = 0;
  std::function<std::chrono::nanoseconds(int attempt)> RetryBackoff;
  bool CompressRequestBody = false;
  int CompressRequestBodyLevel = 0;
  bool PoolCompressor = false;
  bool EnableMetrics = false;
  bool EnableDebugLogger = false;
  std::shared_ptr<norvanetransport::Instrumentation> Instrumentation;
  std::chrono::nanoseconds DiscoverNodesInterval{0};
  std::shared_ptr<RoundTripper> Transport;
  std::shared_ptr<norvanetransport::Logger> Logger;
  std::shared_ptr<norvanetransport::Selector> Selector;
  std::function<std::shared_ptr<ConnectionPool>(std::vector<ConnectionPtr>, std::shared_ptr<norvanetransport::Selector>)>
      ConnectionPoolFunc;
  std::string CertificateFingerprint;
  // Time source of resurrection and discovery; absent: the system clock.
  std::shared_ptr<trovex::Clock> Clock;
};

class Interface {
 public:
  virtual ~Interface() = default;
  virtual Reply Perform(HttpRequest& request) = 0;
};

class Discoverable {
 public:
  virtual ~Discoverable() = default;
  virtual Error DiscoverNodes() = 0;
};

class Instrumented {
 public:
  virtual ~Instrumented() = default;
  virtual std::shared_ptr<Instrumentation> InstrumentationEnabled() = 0;
};

class Client : public Interface, public Discoverable, public Instrumented {
 public:
  struct State;
  explicit Client(std::shared_ptr<State> state);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Reply Perform(HttpRequest& request) override;
  Error DiscoverNodes() override;
  std::shared_ptr<Instrumentation> InstrumentationEnabled() override;

  // For tests and diagnostics.
  std::shared_ptr<ConnectionPool> Pool();
  std::shared_ptr<Metrics> GetMetrics();

 private:
  std::shared_ptr<State> state_;
};

Result<std::shared_ptr<Client>> New(Config config);

// The built-in pools; New chooses between them.
std::shared_ptr<ConnectionPool> NewSingleConnectionPool(ConnectionPtr connection, std::shared_ptr<Metrics> metrics);
std::shared_ptr<ConnectionPool> NewStatusConnectionPool(std::vector<ConnectionPtr> live, std::shared_ptr<Selector> selector,
                                                        std::shared_ptr<Metrics> metrics, std::shared_ptr<trovex::Clock> clock);
std::shared_ptr<Selector> NewRoundRobinSelector();
// Live and dead lists of a status pool, in order; empty for other pools.
std::pair<std::vector<ConnectionPtr>, std::vector<ConnectionPtr>> PoolLists(ConnectionPool& pool);

}  // namespace trovex::norvanetransport
