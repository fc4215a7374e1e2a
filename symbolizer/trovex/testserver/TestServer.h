#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A loopback stand-in for the database, for tests: it answers the HTTP API as far as the
// symbolizer calls it, records every request, and fails on demand.
namespace trovex::testserver {

// The greeting of the root endpoint, the one the agent's output checks for.
extern const char* const kTagline;

// Applied to the next requests that match; a fault with several effects applies them all
// (delay first, then drop or status).
struct Fault {
  std::string method;      // empty: any
  std::string pathPrefix;  // empty: any
  int status = 0;          // answer with this status instead of serving
  std::string body;        // body of that answer; empty: an error document
  std::chrono::milliseconds delay{0};
  bool drop = false;  // close the connection without an answer
  int bulkItems = -1;  // serve a bulk request but answer with only this many items
  int times = 1;       // requests it applies to; -1: all

  static Fault Status(int status, int times = 1, std::string body = {});
  static Fault Drop(int times = 1);
  static Fault Delay(std::chrono::milliseconds delay, int times = 1);
  static Fault ShortBulk(int items, int times = 1);
  Fault& On(std::string method, std::string pathPrefix = {});
};

struct RecordedRequest {
  std::string method;
  std::string path;  // decoded
  std::string rawPath;
  std::string rawQuery;
  std::map<std::string, std::string> query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // after gzip decoding
  size_t wireBodySize = 0;
  bool tls = false;

  std::string Header(std::string_view name) const;
  size_t HeaderCount(std::string_view name) const;
};

struct Node {
  std::string id;
  std::string name;
  std::vector<std::string> roles;
  std::string publishAddress;
};

struct Options {
  int port = 0;  // on 127.0.0.1; 0: a free one
  // TLS mode: the PEM chain the server presents (leaf first) and its key.
  std::string certChainPem;
  std::string keyPem;
  // Credentials; when all are empty, requests need none.
  std::vector<std::string> apiKeys;  // the encoded form sent after "APIKey "
  std::vector<std::pair<std::string, std::string>> users;
  std::vector<std::string> bearerTokens;
  std::string clusterName = "trovex-test";
  bool recordBodies = true;
  bool recordRequests = true;  // off for long runs: only the count is kept
  // GET /symbols/<path> serves the file <symbolsDir>/<path>; empty: no such route.
  std::string symbolsDir;
};

class Server {
 public:
  // Listens on 127.0.0.1, on a free port unless one is given.
  static std::unique_ptr<Server> Start(Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Stop();
  int Port() const;
  std::string Url() const;  // http://127.0.0.1:port or https://...

  void InjectFault(Fault fault);
  void ClearFaults();
  void SetProductHeader(bool send);
  // The answer of /_nodes/http; by default this server alone.
  void SetNodes(std::vector<Node> nodes);
  void SetAlias(const std::string& alias, const std::string& index);
  // Answers of the next bulk items, one per item in order: 201 serves the item, any other
  // status answers it with an error of that status and stores nothing.
  void SetBulkItemStatuses(std::vector<int> statuses);
  // The "status" of /_cluster/health ("green" until set).
  void SetHealthStatus(std::string status);

  std::vector<RecordedRequest> Requests();
  size_t RequestCount();
  void ClearRequests();
  size_t ConnectionsAccepted();

  // Stored documents as JSON text.
  std::optional<std::string> Document(const std::string& index, const std::string& id);
  void PutDocument(const std::string& index, const std::string& id, const std::string& json);
  size_t DocumentCount(const std::string& index);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A throw-away PKI made at run time: a CA and a leaf for 127.0.0.1 and localhost.
struct Pki {
  std::string caCertPem;
  std::string caKeyPem;
  std::string leafCertPem;
  std::string leafKeyPem;
  std::string caDer;
  std::string leafDer;
};
Pki MakePki(const std::string& caName = "trovex test CA");

std::string GzipCompress(const std::string& data);
std::optional<std::string> GzipDecompress(const std::string& data);

}  // namespace trovex::testserver
