#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Error.h"

struct ssl_ctx_st;

// The service's HTTP servers (metrics endpoints and uploads) over TCP or a Unix socket.
namespace symbolizer::http {

// The body of a request whose handler reads it as it arrives.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Zero bytes at the end of the body; an error when the connection failed or timed out.
  virtual trovex::Result<size_t> Read(char* buffer, size_t size) = 0;
  // From now on the rest of the body must come at bytesPerSecond or faster, counting only the
  // time spent waiting on the client, after grace; a slower one fails the read and is cut.
  virtual void RequireRate(uint64_t bytesPerSecond, std::chrono::milliseconds grace) {
    (void)bytesPerSecond;
    (void)grace;
  }
};

struct Request {
  std::string method;
  std::string target;  // as sent
  std::string path;    // target without the query
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  BodyReader* bodyStream = nullptr;  // set instead of body when the server streams it
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Cut the connection after the reply instead of reading the rest of a streamed body.
  bool close = false;
};

using Handler = std::function<Response(const Request&)>;

struct Options {
  std::chrono::milliseconds readHeaderTimeout{10000};
  std::chrono::milliseconds readTimeout{0};  // 0: the header time-out alone
  // A body that stalls this long is cut even within the read time-out; 0: no such limit.
  std::chrono::milliseconds idleTimeout{0};
  size_t bodyLimit = 8 << 20;
  // Connections open at once; more are answered 503 and closed.
  size_t maxConnections = 1024;
  // Threads that read bodies and run handlers; requests beyond them wait their turn.
  size_t workers = 16;
  // Requests with no body whose handler is quick (health checks) are answered on the serving
  // thread, so that busy workers never delay them.
  std::function<bool(const Request&)> quick;
  // Runs once the headers are in, before the body is read; a reply given here is sent at once
  // and the connection closed.
  std::function<std::optional<Response>(const Request&)> checkHeaders;
  // True: the handler reads the body itself through Request::bodyStream. What it leaves unread
  // is read and dropped before the reply, so the connection stays usable.
  std::function<bool(const Request&)> streamBody;
  // Called first in Close, before the open connections are cut.
  std::function<void()> onClose;
  // TCP servers only: connections speak TLS with this context (handshake within the header
  // time-out).
  std::shared_ptr<ssl_ctx_st> tls;
};

class Server {
 public:
  // "host:port"; an empty host is every interface, port 0 a free one.
  static trovex::Result<std::unique_ptr<Server>> ListenTCP(const std::string& address, Handler handler, Options options = {});
  // A stream socket at path; the caller clears the path first.
  static trovex::Result<std::unique_ptr<Server>> ListenUnix(const std::string& path, Handler handler, Options options = {});
  ~Server();

  // "127.0.0.1:port" or the socket path.
  std::string Address() const;
  // Open connections, for tests and metrics.
  size_t Connections() const;
  // Serves until Close; the error when serving failed, none after Close.
  trovex::Error Serve();
  // Stops accepting, cuts open connections and removes a Unix socket file; Serve then returns.
  void Close();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace symbolizer::http
