#include "Transport.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "Gzip.h"

namespace trovex::norvanetransport {

std::mutex* PoolMutex(ConnectionPool& pool);
// Nodes of a "/_nodes/http" answer, as connections with the given scheme.
Result<std::vector<ConnectionPtr>> ParseNodesInfo(const std::string& body, const std::string& scheme);

namespace {

class StdoutDebugLogger : public DebuggingLogger {
 public:
  Error Logf(std::string_view text) override {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) return Error::New("short write");
    return {};
  }
};

std::string Base64(std::string_view in) {
  static const char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kTable[v >> 18];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += kTable[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kTable[v >> 18];
    out += kTable[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kTable[v >> 18];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string BasicAuth(const std::string& user, const std::string& password) {
  return "Basic " + Base64(user + ":" + password);
}

}  // namespace

struct Client::State : std::enable_shared_from_this<Client::State> {
  std::mutex mutex;
  std::string userAgent;
  std::vector<Url> urls;
  std::string username;
  std::string password;
  std::string apikey;
  std::string servicetoken;
  Header header;
  std::vector<int> retryOnStatus;
  bool disableRetry = false;
  int maxRetries = 0;
  std::function<bool(HttpRequest&, const Error&)> retryOnError;
  std::function<std::chrono::nanoseconds(int)> retryBackoff;
  std::chrono::nanoseconds discoverNodesInterval{0};
  std::shared_ptr<Timer> discoverNodesTimer;
  bool compressRequestBody = false;
  int compressRequestBodyLevel = 0;
  std::unique_ptr<GzipCompressor> gzipCompressor;
  std::shared_ptr<norvanetransport::Instrumentation> instrumentation;
  std::shared_ptr<Metrics> metrics;
  std::shared_ptr<RoundTripper> transport;
  std::shared_ptr<norvanetransport::Logger> logger;
  std::shared_ptr<norvanetransport::Selector> selector;
  std::shared_ptr<ConnectionPool> pool;
  std::function<std::shared_ptr<ConnectionPool>(std::vector<ConnectionPtr>, std::shared_ptr<norvanetransport::Selector>)>
      poolFunc;
  std::shared_ptr<trovex::Clock> clock;

  // Discovery tasks; joined when the owning Client goes away.
  std::mutex tasksMutex;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> tasks;
  bool closed = false;

  Reply Perform(HttpRequest& request);
  Error DiscoverNodes();
  Result<std::vector<ConnectionPtr>> getNodesInfo();
  void scheduleDiscoverNodes();
  void StartTask(std::function<void(State&)> fn);

  void setReqURL(const Url& connectionUrl, HttpRequest& request) {
    request.url.scheme = connectionUrl.scheme;
    request.url.host = connectionUrl.host;
    if (!connectionUrl.path.empty()) request.url.PrefixPath(connectionUrl.path);
  }

  void setReqAuth(const Url& connectionUrl, HttpRequest& request) {
    if (request.header.Has("Authorization")) return;
    if (connectionUrl.hasUser) {
      request.header.Set("Authorization", BasicAuth(connectionUrl.username, connectionUrl.password));
    } else if (!apikey.empty()) {
      request.header.Set("Authorization", "APIKey " + apikey);
    } else if (!servicetoken.empty()) {
      request.header.Set("Authorization", "Bearer " + servicetoken);
    } else if (!username.empty() && !password.empty()) {
      request.header.Set("Authorization", BasicAuth(username, password));
    }
  }

  void setReqUserAgent(HttpRequest& request) {
    std::string configured = header.Get("User-Agent");
    request.header.Set("User-Agent", configured.empty() ? userAgent : configured);
  }

  void setReqGlobalHeader(HttpRequest& request) {
    for (const auto& [name, values] : header) {
      // The user agent has its own rule; appending it again would send two.
      if (name == "User-Agent") continue;
      for (const auto& value : values) request.header.Add(name, value);
    }
  }

  void logRoundTrip(HttpRequest& request, const std::shared_ptr<HttpResponse>& response, const Error& error,
                    Clock::TimePoint start, std::chrono::nanoseconds duration) {
    HttpResponse copy;
    if (response) {
      copy.statusCode = response->statusCode;
      copy.header = response->header;
      if (logger->ResponseBodyEnabled() && response->body) {
        auto all = ReadAll(*response->body);
        response->body->Close();
        auto data = std::make_shared<const std::string>(all.ok() ? std::move(all.value()) : std::string());
        copy.body = std::make_shared<BytesBody>(data);
        response->body = std::make_shared<BytesBody>(data);
      } else {
        copy.body = response->body;
      }
    }
    (void)logger->LogRoundTrip(request, copy, error, start, duration);
  }
};

Reply Client::State::Perform(HttpRequest& request) {
  if (metrics) {
    std::lock_guard lock(metrics->mutex);
    ++metrics->requests;
  }
  setReqUserAgent(request);
  setReqGlobalHeader(request);

  std::shared_ptr<std::string> compressed;
  struct Collect {
    GzipCompressor* compressor;
    std::shared_ptr<std::string>& buffer;
    ~Collect() {
      if (buffer) compressor->collectBuffer(std::move(buffer));
    }
  } collect{gzipCompressor.get(), compressed};

  if (request.body) {
    if (compressRequestBody) {
      auto out = gzipCompressor->compress(*request.body);
      if (!out.ok()) return {nullptr, out.error()};
      compressed = out.value();
      std::shared_ptr<const std::string> bytes = compressed;
      request.getBody = [bytes]() -> Result<std::shared_ptr<Body>> { return std::shared_ptr<Body>(std::make_shared<BytesBody>(bytes)); };
      request.body = std::make_shared<BytesBody>(bytes);
      request.header.Set("Content-Encoding", "gzip");
      request.contentLength = static_cast<int64_t>(bytes->size());
    } else if (!request.getBody && (!disableRetry || (logger && logger->RequestBodyEnabled()))) {
      auto all = ReadAll(*request.body);
      if (!all.ok()) return {nullptr, Error::Wrap(all.error(), "cannot read request body")};
      auto bytes = std::make_shared<const std::string>(std::move(all.value()));
      request.getBody = [bytes]() -> Result<std::shared_ptr<Body>> { return std::shared_ptr<Body>(std::make_shared<BytesBody>(bytes)); };
      request.body = std::make_shared<BytesBody>(bytes);
      request.contentLength = static_cast<int64_t>(bytes->size());
    }
  }

  const std::string originalPath = request.url.path;
  const std::string originalRawPath = request.url.rawPath;
  Reply last;
  for (int i = 0; i <= maxRetries; ++i) {
    ConnectionPtr connection;
    {
      std::unique_lock lock(mutex);
      auto next = pool->Next();
      lock.unlock();
      if (!next.ok()) {
        if (logger) logRoundTrip(request, nullptr, next.error(), Clock::TimePoint{}, std::chrono::nanoseconds(0));
        return {nullptr, Error::Wrap(next.error(), "cannot get connection")};
      }
      connection = next.value();
    }
    setReqURL(connection->URL, request);
    setReqAuth(connection->URL, request);

    if (!disableRetry && i > 0 && request.body) {
      auto body = request.getBody();
      if (!body.ok()) return {nullptr, Error::Wrap(body.error(), "cannot get request body")};
      request.body = body.value();
    }

    auto start = std::chrono::system_clock::now();
    auto startSteady = std::chrono::steady_clock::now();
    Reply reply = transport->RoundTrip(request);
    auto duration = std::chrono::steady_clock::now() - startSteady;

    if (logger) {
      if (logger->RequestBodyEnabled() && request.body && request.getBody) {
        if (auto body = request.getBody(); body.ok()) request.body = body.value();
      }
      logRoundTrip(request, reply.response, reply.error, start, duration);
    }

    bool shouldRetry = false;
    bool shouldCloseBody = false;
    if (reply.error) {
      if (metrics) {
        std::lock_guard lock(metrics->mutex);
        ++metrics->failures;
      }
      {
        std::lock_guard lock(mutex);
        (void)pool->OnFailure(connection);
      }
      if (!disableRetry && (!retryOnError || retryOnError(request, reply.error))) shouldRetry = true;
    } else {
      std::lock_guard lock(mutex);
      (void)pool->OnSuccess(connection);
    }

    if (reply.response) {
      if (metrics) {
        std::lock_guard lock(metrics->mutex);
        ++metrics->responses[reply.response->statusCode];
      }
      if (instrumentation) {
        instrumentation->AfterResponse(request.ctx ? request.ctx : Context::Background(), *reply.response);
      }
      if (!disableRetry &&
          std::find(retryOnStatus.begin(), retryOnStatus.end(), reply.response->statusCode) != retryOnStatus.end()) {
        shouldRetry = true;
        shouldCloseBody = true;
      }
    }

    last = reply;
    if (!shouldRetry) return reply;

    if (shouldCloseBody && i < maxRetries && reply.response->body) {
      (void)ReadAll(*reply.response->body);
      reply.response->body->Close();
    }

    if (retryBackoff) {
      ContextPtr ctx = request.ctx ? request.ctx : Context::Background();
      if (Error err = ctx->WaitFor(retryBackoff(i + 1))) return {last.response, err};
    }
    request.url.path = originalPath;
    request.url.rawPath = originalRawPath;
  }
  return last;
}

Result<std::vector<ConnectionPtr>> Client::State::getNodesInfo() {
  std::string scheme = urls.empty() ? "http" : urls.front().scheme;
  HttpRequest request;
  request.method = "GET";
  request.url.path = "/_nodes/http";
  request.ctx = Context::Background();
  ConnectionPtr connection;
  {
    std::lock_guard lock(mutex);
    auto next = pool->Next();
    if (!next.ok()) return next.error();
    connection = next.value();
  }
  setReqURL(connection->URL, request);
  setReqAuth(connection->URL, request);
  setReqUserAgent(request);
  Reply reply = transport->RoundTrip(request);
  if (reply.error) return reply.error;
  std::string body;
  if (reply.response->body) {
    auto all = ReadAll(*reply.response->body);
    reply.response->body->Close();
    if (!all.ok()) return all.error();
    body = std::move(all.value());
  }
  if (reply.response->statusCode > 200) {
    return Error::New("server error: " + std::to_string(reply.response->statusCode) + " " +
                      std::string(StatusText(reply.response->statusCode)) + ": " + body);
  }
  return ParseNodesInfo(body, scheme);
}

Error Client::State::DiscoverNodes() {
  auto found = getNodesInfo();
  if (!found.ok()) {
    if (auto debug = SharedDebugLogger()) (void)debug->Logf("Error getting nodes info: " + found.error().Message() + "\n");
    return Error::Wrap(found.error(), "discovery: get nodes");
  }
  std::vector<ConnectionPtr> connections;
  for (auto& node : found.value()) {
    bool masterOnly = node->Roles.size() == 1 && node->Roles.front() == "master";
    if (auto debug = SharedDebugLogger()) {
      std::string roles;
      for (const auto& role : node->Roles) roles += (roles.empty() ? "" : " ") + role;
      (void)debug->Logf("Discovered node [" + node->Name + "]; " + node->URL.Redacted() + "; roles=[" + roles + "]" +
                        (masterOnly ? "; [SKIP]" : "") + "\n");
    }
    if (!masterOnly) connections.push_back(node);
  }
  std::lock_guard lock(mutex);
  std::mutex* poolMutex = PoolMutex(*pool);
  std::unique_lock<std::mutex> poolLock;
  if (poolMutex) poolLock = std::unique_lock<std::mutex>(*poolMutex);
  std::shared_ptr<ConnectionPool> replacement;
  if (poolFunc) {
    replacement = poolFunc(connections, selector);
  } else if (connections.size() == 1) {
    replacement = NewSingleConnectionPool(connections.front(), nullptr);
  } else {
    replacement = NewStatusConnectionPool(connections, selector ? selector : NewRoundRobinSelector(), nullptr, clock);
  }
  auto old = pool;
  pool = std::move(replacement);
  if (poolLock) poolLock.unlock();
  return {};
}

void Client::State::StartTask(std::function<void(State&)> fn) {
  std::lock_guard lock(tasksMutex);
  if (closed) return;
  for (auto it = tasks.begin(); it != tasks.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks.erase(it);
    } else {
      ++it;
    }
  }
  auto self = shared_from_this();
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks.push_back({std::thread([self, done, fn = std::move(fn)] {
                     fn(*self);
                     done->store(true);
                   }),
                   done});
}

void Client::State::scheduleDiscoverNodes() {
  StartTask([](State& state) { (void)state.DiscoverNodes(); });
  std::lock_guard lock(mutex);
  if (discoverNodesTimer) discoverNodesTimer->Stop();
  std::weak_ptr<State> weak = shared_from_this();
  discoverNodesTimer = clock->AfterFunc(discoverNodesInterval, [weak] {
    if (auto state = weak.lock()) state->scheduleDiscoverNodes();
  });
}

Client::Client(std::shared_ptr<State> state) : state_(std::move(state)) {}

Client::~Client() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->discoverNodesTimer) state_->discoverNodesTimer->Stop();
  }
  std::vector<State::Task> tasks;
  {
    std::lock_guard lock(state_->tasksMutex);
    state_->closed = true;
    tasks.swap(state_->tasks);
  }
  for (auto& task : tasks) task.thread.join();
}

Reply Client::Perform(HttpRequest& request) { return state_->Perform(request); }
Error Client::DiscoverNodes() { return state_->DiscoverNodes(); }
std::shared_ptr<Instrumentation> Client::InstrumentationEnabled() { return state_->instrumentation; }

std::shared_ptr<ConnectionPool> Client::Pool() {
  std::lock_guard lock(state_->mutex);
  return state_->pool;
}

std::shared_ptr<Metrics> Client::GetMetrics() { return state_->metrics; }

Result<std::shared_ptr<Client>> New(Config cfg) {
  std::shared_ptr<RoundTripper> transport = cfg.Transport;
  if (!transport) {
    auto fallback = DefaultTransport();
    auto* standard = dynamic_cast<HttpTransport*>(fallback.get());
    if (!standard) {
      return Error::New("unable to clone the default transport: it is of type " + fallback->TypeName());
    }
    transport = standard->Clone();
  }
  if (auto* standard = dynamic_cast<HttpTransport*>(transport.get()); standard && !cfg.CertificateFingerprint.empty()) {
    auto clone = standard->Clone();
    clone->settings().fingerprint = cfg.CertificateFingerprint;
    transport = clone;
  }
  if (cfg.CACert) {
    auto* standard = dynamic_cast<HttpTransport*>(transport.get());
    if (!standard) return Error::New("unable to set CA certificate for transport of type " + transport->TypeName());
    if (!PemHoldsCertificate(*cfg.CACert)) return Error::New("unable to add CA certificate");
    auto clone = standard->Clone();
    clone->settings().caPem = *cfg.CACert;
    transport = clone;
  }
  if (cfg.RetryOnStatus.empty()) cfg.RetryOnStatus = {502, 503, 504};
  if (cfg.MaxRetries == 0) cfg.MaxRetries = 3;

  std::vector<ConnectionPtr> connections;
  for (const auto& url : cfg.URLs) {
    auto connection = std::make_shared<Connection>();
    connection->URL = url;
    connections.push_back(connection);
  }

  auto state = std::make_shared<Client::State>();
  state->userAgent = cfg.UserAgent;
  state->urls = cfg.URLs;
  state->username = cfg.Username;
  state->password = cfg.Password;
  state->apikey = cfg.APIKey;
  state->servicetoken = cfg.ServiceToken;
  state->header = cfg.GlobalHeader;
  state->retryOnStatus = cfg.RetryOnStatus;
  state->disableRetry = cfg.DisableRetry;
  state->maxRetries = cfg.MaxRetries;
  state->retryOnError = cfg.RetryOnError;
  state->retryBackoff = cfg.RetryBackoff;
  state->discoverNodesInterval = cfg.DiscoverNodesInterval;
  state->compressRequestBody = cfg.CompressRequestBody;
  state->instrumentation = cfg.Instrumentation;
  state->transport = transport;
  state->logger = cfg.Logger;
  state->selector = cfg.Selector;
  state->poolFunc = cfg.ConnectionPoolFunc;
  state->clock = cfg.Clock ? cfg.Clock : Clock::System();

  if (cfg.EnableMetrics) state->metrics = std::make_shared<Metrics>();
  if (state->poolFunc) {
    state->pool = state->poolFunc(connections, cfg.Selector);
  } else if (connections.size() == 1) {
    state->pool = NewSingleConnectionPool(connections.front(), state->metrics);
  } else {
    state->pool = NewStatusConnectionPool(connections, cfg.Selector ? cfg.Selector : NewRoundRobinSelector(),
                                          state->metrics, state->clock);
  }
  if (cfg.EnableDebugLogger && !SharedDebugLogger()) SetSharedDebugLogger(std::make_shared<StdoutDebugLogger>());

  state->compressRequestBodyLevel = cfg.CompressRequestBodyLevel == 0 ? -1 : cfg.CompressRequestBodyLevel;
  state->gzipCompressor = cfg.PoolCompressor ? NewPooledGzipCompressor(state->compressRequestBodyLevel)
                                             : NewSimpleGzipCompressor(state->compressRequestBodyLevel);
  auto client = std::make_shared<Client>(state);
  if (cfg.DiscoverNodesInterval > std::chrono::nanoseconds(0)) {
    std::weak_ptr<Client::State> weak = state;
    std::lock_guard lock(state->mutex);
    state->discoverNodesTimer = state->clock->AfterFunc(cfg.DiscoverNodesInterval, [weak] {
      if (auto s = weak.lock()) s->scheduleDiscoverNodes();
    });
  }
  return client;
}

}  // namespace trovex::norvanetransport
