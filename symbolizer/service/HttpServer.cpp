#include "HttpServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "Log.h"

namespace symbolizer::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol;

namespace {

constexpr size_t kHttpHeaderLimit = 8 << 10;

// One thread cuts every connection whose read deadline has passed: asio's blocking reads wait
// past SO_RCVTIMEO, so a shut-down socket is what ends them.
class HttpDeadlines {
 public:
  ~HttpDeadlines() { Stop(); }
  void Start() { thread_ = std::thread([this] { Watch(); }); }
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void Set(int fd, std::chrono::steady_clock::time_point at) {
    std::lock_guard lock(mutex_);
    at_[fd] = at;
    changed_.notify_all();
  }
  // Before the descriptor closes, so that a reused number is never cut.
  void Clear(int fd) {
    std::lock_guard lock(mutex_);
    at_.erase(fd);
  }

 private:
  void Watch() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      if (at_.empty()) {
        changed_.wait(lock);
        continue;
      }
      auto first = at_.begin();
      for (auto it = at_.begin(); it != at_.end(); ++it) {
        if (it->second < first->second) first = it;
      }
      if (std::chrono::steady_clock::now() >= first->second) {
        ::shutdown(first->first, SHUT_RDWR);
        at_.erase(first);
      } else {
        const auto at = first->second;  // the entry may go while this waits
        changed_.wait_until(lock, at);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::map<int, std::chrono::steady_clock::time_point> at_;
  std::thread thread_;
};

std::string Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() &&
               std::isxdigit(static_cast<unsigned char>(text[i + 1])) && std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

Request FromBeast(const beast::http::request_header<>& in) {
  Request r;
  r.method = std::string(in.method_string());
  r.target = std::string(in.target());
  auto q = r.target.find('?');
  r.path = Unescape(std::string_view(r.target).substr(0, q));
  if (q != std::string::npos) {
    std::string_view rest = std::string_view(r.target).substr(q + 1);
    while (!rest.empty()) {
      auto amp = rest.find('&');
      auto part = rest.substr(0, amp);
      auto eq = part.find('=');
      r.query.emplace(Unescape(part.substr(0, eq)), eq == std::string_view::npos ? "" : Unescape(part.substr(eq + 1)));
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  for (const auto& field : in) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = std::string(field.value());
  }
  return r;
}

Response PlainReply(int status, const std::string& text) {
  return Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, text + "\n"};
}

// The reply to a request head the parser refused; none when the client only went away.
std::optional<Response> RefusedHead(const beast::error_code& ec) {
  if (ec == beast::http::error::header_limit) return PlainReply(431, "request header fields too large");
  if (ec == beast::http::error::body_limit) return PlainReply(413, "request body too large");
  if (ec == beast::http::error::end_of_stream || ec == beast::http::error::partial_message) return std::nullopt;
  if (ec.category() == beast::http::make_error_code(beast::http::error::bad_method).category()) return PlainReply(400, "bad request: " + ec.message());
  return std::nullopt;
}

template <typename Stream>
bool WriteReply(Stream& stream, Response out, unsigned version, bool keepAlive, bool headOnly) {
  beast::error_code ec;
  if (headOnly) {
    beast::http::response<beast::http::empty_body> reply{static_cast<beast::http::status>(out.status), version};
    for (const auto& [k, v] : out.headers) reply.set(k, v);
    reply.keep_alive(keepAlive);
    reply.content_length(out.body.size());
    beast::http::response_serializer<beast::http::empty_body> serializer(reply);
    beast::http::write_header(stream, serializer, ec);
    return !ec;
  }
  beast::http::response<beast::http::string_body> reply{static_cast<beast::http::status>(out.status), version};
  for (const auto& [k, v] : out.headers) reply.set(k, v);
  reply.body() = std::move(out.body);
  reply.keep_alive(keepAlive);
  reply.prepare_payload();
  beast::http::write(stream, reply, ec);
  return !ec;
}

using HeadParser = beast::http::request_parser<beast::http::empty_body>;

template <typename Stream>
class StreamedBody final : public BodyReader {
 public:
  using Parser = beast::http::request_parser<beast::http::buffer_body>;
  using Clock = std::chrono::steady_clock;
  // renew: called before each read, with the time it must end by at the latest; between: after a
  // read, while the handler works on what it got (its silence is not the client's); finished:
  // once the body has been read.
  StreamedBody(Stream& stream, beast::flat_buffer& buffer, Parser& parser, std::function<void(Clock::time_point)> renew,
               std::function<void()> between, std::function<void()> finished)
      : stream_(stream), buffer_(buffer), parser_(parser), renew_(std::move(renew)), between_(std::move(between)),
        finished_(std::move(finished)) {}

  void RequireRate(uint64_t bytesPerSecond, std::chrono::milliseconds grace) override {
    rate_ = bytesPerSecond;
    allowance_ = grace;
  }

  trovex::Result<size_t> Read(char* out, size_t size) override {
    if (failed_) return failed_;
    while (size != 0 && !parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = out;
      body.size = size;
      if (rate_ && allowance_.count() <= 0) return Slow();
      renew_(rate_ ? Clock::now() + allowance_ : Clock::time_point::max());
      const auto before = Clock::now();
      beast::error_code ec;
      beast::http::read_some(stream_, buffer_, parser_, ec);
      if (ec == beast::http::error::need_buffer) ec = {};
      const size_t got = size - body.size;
      if (rate_) {
        allowance_ -= Clock::now() - before;
        allowance_ += std::chrono::nanoseconds(int64_t(got) * 1000000000 / int64_t(rate_));
      }
      if (ec) {
        if (rate_ && allowance_.count() <= 0) return Slow();
        failed_ = trovex::Error::New("reading request body: " + ec.message());
        return failed_;
      }
      // Once the body is in, the handler may work long before it replies.
      if (parser_.is_done()) {
        finished_();
      } else {
        between_();
      }
      if (got != 0) return got;
    }
    return size_t{0};
  }

  // False when the connection failed on the way.
  bool Drain() {
    char scratch[16384];
    for (;;) {
      auto got = Read(scratch, sizeof scratch);
      if (!got.ok()) return false;
      if (got.value() == 0) return true;
    }
  }
  bool Done() const { return parser_.is_done(); }

 private:
  trovex::Error Slow() {
    failed_ = trovex::Error::New("reading request body: it came slower than " + std::to_string(rate_) + " bytes/s");
    return failed_;
  }

  Stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  std::function<void(Clock::time_point)> renew_;
  std::function<void()> between_, finished_;
  trovex::Error failed_;
  uint64_t rate_ = 0;
  std::chrono::nanoseconds allowance_{0};
};

}  // namespace

struct Server::Impl {
  Handler handler;
  Options options;
  std::string unixPath;
  std::atomic<bool> closed{false};

  std::mutex mutex;
  std::set<int> openFds;
  HttpDeadlines deadlines;

  // Work for the request threads: each job reads one body, runs the handler and replies.
  std::mutex jobsMutex;
  std::condition_variable jobsChanged;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  std::mutex threadsMutex;  // the start and the stop of the threads below
  std::vector<std::thread> workers;

  // Serving thread only.
  bool acceptFailing = false;
  std::chrono::milliseconds acceptBackOff{0};
  std::optional<asio::ssl::context> tls;
  // Declared after what the connections use, so that handlers still queued at its end find
  // those alive.
  asio::io_context io;
  std::optional<tcp::acceptor> tcpAcceptor;
  std::optional<unix_socket::acceptor> unixAcceptor;
  std::optional<asio::steady_timer> acceptPause;

  ~Impl() {
    StopThreads();
    tcpAcceptor.reset();
    unixAcceptor.reset();
    acceptPause.reset();
  }

  Response Handle(const Request& request) {
    try {
      return handler(request);
    } catch (const std::exception& e) {
      return PlainReply(500, e.what());
    }
  }

  bool Register(int fd) {
    std::lock_guard lock(mutex);
    if (closed || openFds.size() >= options.maxConnections) return false;
    openFds.insert(fd);
    return true;
  }
  void Forget(int fd) {
    deadlines.Clear(fd);
    std::lock_guard lock(mutex);
    openFds.erase(fd);
  }

  void Post(std::function<void()> job) {
    {
      std::lock_guard lock(jobsMutex);
      if (stopping) return;
      jobs.push_back(std::move(job));
    }
    jobsChanged.notify_one();
  }
  void Work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(jobsMutex);
        jobsChanged.wait(lock, [&] { return stopping || !jobs.empty(); });
        if (stopping) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }
  // A Close on another thread can come between Serve's check and this start: the start then
  // leaves nothing running that the close would have had to join.
  trovex::Error StartThreads() {
    std::lock_guard threadsLock(threadsMutex);
    {
      std::lock_guard lock(jobsMutex);
      if (stopping) return trovex::Error::New("http: Server closed");
    }
    try {
      deadlines.Start();
      for (size_t i = 0; i < std::max<size_t>(1, options.workers); ++i) workers.emplace_back([this] { Work(); });
    } catch (const std::system_error& e) {
      StopThreadsLocked();
      return trovex::Error::New(std::string("http: starting request threads: ") + e.what());
    }
    return {};
  }
  void StopThreads() {
    std::lock_guard threadsLock(threadsMutex);
    StopThreadsLocked();
  }
  void StopThreadsLocked() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(jobsMutex);
      stopping = true;
      dropped.swap(jobs);
    }
    jobsChanged.notify_all();
    for (auto& w : workers) w.join();
    workers.clear();
    deadlines.Stop();
  }

  template <typename Acceptor>
  void Accept(Acceptor& acceptor);
  template <typename Acceptor>
  void PauseAccepting(Acceptor& acceptor, std::chrono::milliseconds pause);
};

namespace {

template <typename Socket>
class HttpConnection : public std::enable_shared_from_this<HttpConnection<Socket>> {
 public:
  // counted: the connection holds a place under the cap.
  HttpConnection(Server::Impl& server, Socket socket, bool counted)
      : server_(server), socket_(std::move(socket)), fd_(socket_.native_handle()), counted_(counted), timer_(server.io) {}
  ~HttpConnection() {
    if (counted_) server_.Forget(fd_);
    beast::error_code ignored;
    socket_.shutdown(Socket::shutdown_both, ignored);
  }

  // Over the connection cap: a short answer that fits the socket's buffer, then close.
  void Busy() {
    static const char kBusy[] =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 21\r\n"
        "Connection: close\r\n\r\ntoo many connections\n";
    (void)::send(fd_, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    Linger();
  }

  void Start() {
    if (server_.tls) {
      tls_.emplace(socket_, *server_.tls);
      Arm(server_.options.readHeaderTimeout);
      tls_->async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        self->Disarm();
        if (!ec) self->ReadHead();
      });
      return;
    }
    ReadHead();
  }

 private:
  template <typename F>
  void WithStream(F&& f) {
    if (tls_) {
      f(*tls_);
    } else {
      f(socket_);
    }
  }

  // The serving thread's own deadline: it cuts the socket so that the pending read ends.
  void Arm(std::chrono::milliseconds limit) {
    const uint64_t generation = ++generation_;
    timer_.expires_after(limit);
    timer_.async_wait([self = this->shared_from_this(), generation](beast::error_code ec) {
      if (!ec && self->generation_ == generation) ::shutdown(self->fd_, SHUT_RDWR);
    });
  }
  void Disarm() {
    ++generation_;
    timer_.cancel();
  }

  // Stops sending and reads what the client still sends, for a second at most, so that closing
  // does not reset the connection before the client has read the reply.
  void Linger() {
    ::shutdown(fd_, SHUT_WR);
    Arm(std::chrono::seconds(1));
    scratch_ = std::make_unique<char[]>(kLingerChunk);
    LingerRead(0);
  }
  void LingerRead(size_t drained) {
    if (drained > 16 * kLingerChunk) return;
    socket_.async_read_some(asio::buffer(scratch_.get(), kLingerChunk),
                            [self = this->shared_from_this(), drained](beast::error_code ec, size_t n) {
                              if (!ec) self->LingerRead(drained + n);
                            });
  }

  void ReadHead() {
    if (server_.closed) return;
    head_.emplace();
    head_->header_limit(kHttpHeaderLimit);
    // The header check sees oversized lengths first; larger declared bodies are refused there.
    head_->body_limit(server_.options.checkHeaders ? std::numeric_limits<std::uint64_t>::max() : server_.options.bodyLimit);
    Arm(server_.options.readHeaderTimeout);
    auto done = [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnHead(ec); };
    WithStream([&](auto& stream) { beast::http::async_read_header(stream, buffer_, *head_, std::move(done)); });
  }

  void OnHead(beast::error_code ec) {
    Disarm();
    if (ec) {
      if (auto reply = RefusedHead(ec)) {
        WithStream([&](auto& stream) { (void)WriteReply(stream, std::move(*reply), 11, false, false); });
        Linger();
      }
      return;
    }
    Request request = FromBeast(head_->get());
    const unsigned version = head_->get().version();
    const bool keepAlive = head_->get().keep_alive();
    const bool headOnly = head_->get().method() == beast::http::verb::head;
    std::optional<Response> early;
    if (server_.options.checkHeaders) {
      early = server_.options.checkHeaders(request);
      auto length = head_->content_length();
      if (!early && length && *length > server_.options.bodyLimit) early = PlainReply(413, "request body too large");
    }
    if (early) {
      WithStream([&](auto& stream) { (void)WriteReply(stream, std::move(*early), version, false, headOnly); });
      Linger();
      return;
    }
    if (head_->is_done() && server_.options.quick && server_.options.quick(request)) {
      bool written = false;
      Response out = server_.Handle(request);
      WithStream([&](auto& stream) { written = WriteReply(stream, std::move(out), version, keepAlive, headOnly); });
      if (written && keepAlive) ReadHead();
      return;
    }
    server_.Post([self = this->shared_from_this(), request = std::move(request), version, keepAlive, headOnly]() mutable {
      self->WithStream([&](auto& stream) { self->Exchange(stream, std::move(request), version, keepAlive, headOnly); });
    });
  }

  // On a request thread: the body, the handler and the reply, then back to the serving thread
  // for the next request head.
  template <typename Stream>
  void Exchange(Stream& stream, Request request, unsigned version, bool keepAlive, bool headOnly) {
    const auto& options = server_.options;
    const auto bodyTimeout = options.readTimeout.count() ? options.readTimeout : options.readHeaderTimeout;
    const auto bodyEnd = std::chrono::steady_clock::now() + bodyTimeout;
    auto renew = [this, bodyEnd, &options](std::chrono::steady_clock::time_point cap) {
      auto at = std::min(bodyEnd, cap);
      if (options.idleTimeout.count()) at = std::min(at, std::chrono::steady_clock::now() + options.idleTimeout);
      server_.deadlines.Set(fd_, at);
    };
    Response out;
    bool usable = true;
    if (options.streamBody && options.streamBody(request)) {
      typename StreamedBody<Stream>::Parser parser(std::move(*head_));
      parser.body_limit(options.bodyLimit);
      auto between = [this, bodyEnd] { server_.deadlines.Set(fd_, bodyEnd); };
      between();
      StreamedBody<Stream> body(stream, buffer_, parser, renew, between, [this] { server_.deadlines.Clear(fd_); });
      request.bodyStream = &body;
      out = server_.Handle(request);
      if (out.close && !body.Done()) {
        usable = false;
      } else {
        usable = body.Drain();
      }
    } else {
      beast::http::request_parser<beast::http::string_body> parser(std::move(*head_));
      parser.body_limit(options.bodyLimit);
      if (!parser.is_done()) {
        renew(std::chrono::steady_clock::time_point::max());
        beast::error_code ec;
        beast::http::read(stream, buffer_, parser, ec);
        if (ec) {
          server_.deadlines.Clear(fd_);
          if (auto reply = RefusedHead(ec)) (void)WriteReply(stream, std::move(*reply), version, false, false);
          return;
        }
      }
      server_.deadlines.Clear(fd_);
      request.body = std::move(parser.get().body());
      out = server_.Handle(request);
    }
    server_.deadlines.Clear(fd_);
    head_.reset();
    const bool again = keepAlive && usable && !out.close;
    if (!WriteReply(stream, std::move(out), version, again, headOnly)) return;
    if (again) {
      asio::post(server_.io, [self = this->shared_from_this()] { self->ReadHead(); });
      return;
    }
    if (!usable) {
      // The client may still be sending: stop reading without resetting the connection, so
      // that the reply is not lost.
      ::shutdown(fd_, SHUT_WR);
      server_.deadlines.Set(fd_, std::chrono::steady_clock::now() + std::chrono::seconds(1));
      char scratch[4096];
      for (int i = 0; i < 256 && ::recv(fd_, scratch, sizeof scratch, 0) > 0; ++i) {
      }
      server_.deadlines.Clear(fd_);
    } else if (tls_) {
      // close_notify; a peer that does not answer it is cut after a second.
      server_.deadlines.Set(fd_, std::chrono::steady_clock::now() + std::chrono::seconds(1));
      beast::error_code ec;
      tls_->shutdown(ec);
      server_.deadlines.Clear(fd_);
    }
  }

  static constexpr size_t kLingerChunk = 4096;

  Server::Impl& server_;
  Socket socket_;
  const int fd_;
  const bool counted_;
  std::optional<asio::ssl::stream<Socket&>> tls_;
  std::unique_ptr<char[]> scratch_;
  beast::flat_buffer buffer_;
  std::optional<HeadParser> head_;
  asio::steady_timer timer_;
  uint64_t generation_ = 0;
};

bool HttpDescriptorsExhausted(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory;
}

}  // namespace

template <typename Acceptor>
void Server::Impl::PauseAccepting(Acceptor& acceptor, std::chrono::milliseconds pause) {
  if (!acceptPause) acceptPause.emplace(io);
  acceptPause->expires_after(pause);
  acceptPause->async_wait([this, &acceptor](beast::error_code ec) {
    if (!ec && !closed) Accept(acceptor);
  });
}

template <typename Acceptor>
void Server::Impl::Accept(Acceptor& acceptor) {
  acceptor.async_accept([this, &acceptor](beast::error_code ec, typename Acceptor::protocol_type::socket socket) {
    if (ec == asio::error::operation_aborted || closed) return;
    if (ec) {
      if (HttpDescriptorsExhausted(ec)) {
        acceptBackOff = acceptBackOff.count() ? std::min(acceptBackOff * 2, std::chrono::milliseconds(1000))
                                              : std::chrono::milliseconds(5);
        if (!acceptFailing) log::Errorf("http: accept error: %s; retrying in %lldms", ec.message().c_str(),
                                        static_cast<long long>(acceptBackOff.count()));
        acceptFailing = true;
        PauseAccepting(acceptor, acceptBackOff);
        return;
      }
      Accept(acceptor);
      return;
    }
    if (acceptFailing) log::Infof("http: accepting connections again");
    acceptFailing = false;
    acceptBackOff = std::chrono::milliseconds(0);
    using Connection = HttpConnection<typename Acceptor::protocol_type::socket>;
    const bool counted = Register(socket.native_handle());
    auto connection = std::make_shared<Connection>(*this, std::move(socket), counted);
    if (counted) {
      connection->Start();
    } else {
      connection->Busy();
    }
    Accept(acceptor);
  });
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Close(); }

trovex::Result<std::unique_ptr<Server>> Server::ListenTCP(const std::string& address, Handler handler, Options options) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->options = options;
  if (options.tls) {
    // The wrapper frees the context it holds; the caller keeps its own reference.
    SSL_CTX_up_ref(options.tls.get());
    impl->tls.emplace(options.tls.get());
  }
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return trovex::Error::New("listen tcp " + address + ": missing port in address");
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  beast::error_code ec;
  tcp::resolver resolver(impl->io);
  auto found = host.empty() ? resolver.resolve(tcp::v4(), "", port, tcp::resolver::passive, ec)
                            : resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) return trovex::Error::New("listen tcp " + address + ": " + ec.message());
  auto endpoint = found.begin()->endpoint();
  impl->tcpAcceptor.emplace(impl->io);
  auto& a = *impl->tcpAcceptor;
  if (!a.open(endpoint.protocol(), ec) && !a.set_option(tcp::acceptor::reuse_address(true), ec) && !a.bind(endpoint, ec) &&
      !a.listen(asio::socket_base::max_listen_connections, ec)) {
    return std::unique_ptr<Server>(new Server(std::move(impl)));
  }
  return trovex::Error::New("listen tcp " + address + ": " + ec.message());
}

trovex::Result<std::unique_ptr<Server>> Server::ListenUnix(const std::string& path, Handler handler, Options options) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->options = options;
  impl->unixAcceptor.emplace(impl->io);
  auto& a = *impl->unixAcceptor;
  beast::error_code ec;
  unix_socket::endpoint endpoint(path);
  if (!a.open(endpoint.protocol(), ec) && !a.bind(endpoint, ec) && !a.listen(asio::socket_base::max_listen_connections, ec)) {
    impl->unixPath = path;
    return std::unique_ptr<Server>(new Server(std::move(impl)));
  }
  return trovex::Error::New("listen unix " + path + ": " + ec.message());
}

std::string Server::Address() const {
  if (impl_->tcpAcceptor) {
    beast::error_code ec;
    auto e = impl_->tcpAcceptor->local_endpoint(ec);
    if (ec) return "";
    std::string host = e.address().to_string();
    if (e.address().is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(e.port());
  }
  return impl_->unixPath;
}

size_t Server::Connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->openFds.size();
}

trovex::Error Server::Serve() {
  if (impl_->closed) return trovex::Error::New("http: Server closed");
  if (trovex::Error err = impl_->StartThreads()) return err;
  auto guard = asio::make_work_guard(impl_->io);
  if (impl_->tcpAcceptor) impl_->Accept(*impl_->tcpAcceptor);
  if (impl_->unixAcceptor) impl_->Accept(*impl_->unixAcceptor);
  beast::error_code ec;
  impl_->io.run(ec);
  if (ec && !impl_->closed) return trovex::Error::New(ec.message());
  return {};
}

void Server::Close() {
  if (impl_->options.onClose && !impl_->closed) impl_->options.onClose();
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed.exchange(true)) return;
    for (int fd : impl_->openFds) ::shutdown(fd, SHUT_RDWR);
  }
  // The acceptors belong to the serving thread; when none serves, they close with the server.
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ignored;
    if (impl->tcpAcceptor) impl->tcpAcceptor->close(ignored);
    if (impl->unixAcceptor) impl->unixAcceptor->close(ignored);
    if (impl->acceptPause) impl->acceptPause->cancel();
    impl->io.stop();
  });
  impl_->StopThreads();
  if (!impl_->unixPath.empty()) ::unlink(impl_->unixPath.c_str());
}

}  // namespace symbolizer::http
