#include "HttpServer.h"

#include <limits>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

namespace symbolizer::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol;

namespace {

// Shuts the socket down for reading and writing once the set time has passed.
class ReadDeadline {
 public:
  explicit ReadDeadline(int fd) : fd_(fd), thread_([this] { Watch(); }) {}
  ~ReadDeadline() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  void Set(std::chrono::milliseconds limit) {
    std::lock_guard lock(mutex_);
    at_ = std::chrono::steady_clock::now() + limit;
    changed_.notify_all();
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    at_.reset();
    changed_.notify_all();
  }

 private:
  void Watch() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      if (!at_) {
        changed_.wait(lock);
      } else if (std::chrono::steady_clock::now() >= *at_) {
        ::shutdown(fd_, SHUT_RDWR);
        at_.reset();
      } else {
        changed_.wait_until(lock, *at_);
      }
    }
  }

  const int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::optional<std::chrono::steady_clock::time_point> at_;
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

template <typename Socket>
class StreamedBody final : public BodyReader {
 public:
  using Parser = beast::http::request_parser<beast::http::buffer_body>;
  StreamedBody(Socket& socket, beast::flat_buffer& buffer, Parser& parser, ReadDeadline& deadline)
      : socket_(socket), buffer_(buffer), parser_(parser), deadline_(deadline) {}

  trovex::Result<size_t> Read(char* out, size_t size) override {
    if (failed_) return failed_;
    while (size != 0 && !parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = out;
      body.size = size;
      beast::error_code ec;
      beast::http::read_some(socket_, buffer_, parser_, ec);
      if (ec == beast::http::error::need_buffer) ec = {};
      if (ec) {
        failed_ = trovex::Error::New("reading request body: " + ec.message());
        return failed_;
      }
      size_t got = size - body.size;
      if (parser_.is_done()) deadline_.Clear();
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

 private:
  Socket& socket_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  ReadDeadline& deadline_;
  trovex::Error failed_;
};

}  // namespace

struct Server::Impl {
  Handler handler;
  Options options;
  asio::io_context io;
  std::optional<tcp::acceptor> tcpAcceptor;
  std::optional<unix_socket::acceptor> unixAcceptor;
  std::string unixPath;
  std::optional<asio::ssl::context> tls;
  std::atomic<bool> closed{false};
  std::mutex mutex;
  std::list<int> openFds;
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  std::list<Running> connections;

  // Finished connection threads are joined here so that their stacks do not pile up.
  void Reap() {
    for (auto it = connections.begin(); it != connections.end();) {
      if (*it->done) {
        it->thread.join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }

  Response Handle(const Request& request) {
    try {
      return handler(request);
    } catch (const std::exception& e) {
      return Response{500, {{"Content-Type", "text/plain; charset=utf-8"}}, std::string(e.what()) + "\n"};
    }
  }

  template <typename Socket>
  void Connection(Socket socket) {
    int fd = socket.native_handle();
    // Asio's blocking reads wait past SO_RCVTIMEO, so a watcher cuts the connection instead:
    // the headers must be in within the header time-out, the body within the read time-out.
    ReadDeadline deadline(fd);
    std::list<int>::iterator self;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      self = openFds.insert(openFds.end(), fd);
    }
    if (tls) {
      asio::ssl::stream<Socket&> stream(socket, *tls);
      beast::error_code ec;
      deadline.Set(options.readHeaderTimeout);
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) {
        Exchange(stream, deadline);
        // close_notify; a peer that does not answer it is cut after a second.
        deadline.Set(std::chrono::seconds(1));
        stream.shutdown(ec);
      }
    } else {
      Exchange(socket, deadline);
    }
    std::lock_guard lock(mutex);
    openFds.erase(self);
    beast::error_code ignored;
    socket.shutdown(Socket::shutdown_both, ignored);
  }

  template <typename Stream>
  void Exchange(Stream& socket, ReadDeadline& deadline) {
    auto bound = [&deadline](std::chrono::milliseconds limit) { deadline.Set(limit); };
    const auto bodyTimeout = options.readTimeout.count() ? options.readTimeout : options.readHeaderTimeout;
    beast::flat_buffer buffer;
    for (;;) {
      beast::http::request_parser<beast::http::empty_body> head;
      // The checker sees oversized lengths first; larger declared bodies are refused here.
      head.body_limit(options.checkHeaders ? std::numeric_limits<std::uint64_t>::max() : options.bodyLimit);
      beast::error_code ec;
      bound(options.readHeaderTimeout);
      beast::http::read_header(socket, buffer, head, ec);
      if (ec) break;
      Request request = FromBeast(head.get());
      const unsigned version = head.get().version();
      const bool keepAlive = head.get().keep_alive();
      std::optional<Response> early;
      if (options.checkHeaders) {
        early = options.checkHeaders(request);
        auto length = head.content_length();
        if (!early && length && *length > options.bodyLimit) {
          early = Response{413, {{"Content-Type", "text/plain; charset=utf-8"}}, "request body too large\n"};
        }
      }
      Response out;
      bool usable = !early;
      if (early) {
        out = std::move(*early);
      } else if (options.streamBody && options.streamBody(request)) {
        typename StreamedBody<Stream>::Parser parser(std::move(head));
        parser.body_limit(options.bodyLimit);
        bound(bodyTimeout);
        StreamedBody<Stream> body(socket, buffer, parser, deadline);
        request.bodyStream = &body;
        out = Handle(request);
        usable = body.Drain();
      } else {
        beast::http::request_parser<beast::http::string_body> parser(std::move(head));
        parser.body_limit(options.bodyLimit);
        if (!parser.is_done()) {
          bound(bodyTimeout);
          beast::http::read(socket, buffer, parser, ec);
          if (ec) break;
        }
        request.body = std::move(parser.get().body());
        deadline.Clear();
        out = Handle(request);
      }
      deadline.Clear();
      beast::http::response<beast::http::string_body> reply{static_cast<beast::http::status>(out.status), version};
      for (const auto& [k, v] : out.headers) reply.set(k, v);
      reply.body() = std::move(out.body);
      reply.keep_alive(keepAlive && usable);
      reply.prepare_payload();
      beast::http::write(socket, reply, ec);
      if (ec || !reply.keep_alive()) break;
    }
  }

  template <typename Acceptor>
  void Accept(Acceptor& acceptor) {
    acceptor.async_accept([this, &acceptor](beast::error_code ec, typename Acceptor::protocol_type::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      {
        std::lock_guard lock(mutex);
        if (closed) return;
        Reap();
        if (!ec) {
          auto& running = connections.emplace_back();
          running.thread = std::thread([this, done = running.done, s = std::move(socket)]() mutable {
            Connection(std::move(s));
            *done = true;
          });
        }
      }
      Accept(acceptor);
    });
  }
};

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

trovex::Error Server::Serve() {
  if (impl_->closed) return trovex::Error::New("http: Server closed");
  auto guard = asio::make_work_guard(impl_->io);
  if (impl_->tcpAcceptor) impl_->Accept(*impl_->tcpAcceptor);
  if (impl_->unixAcceptor) impl_->Accept(*impl_->unixAcceptor);
  beast::error_code ec;
  impl_->io.run(ec);
  if (ec && !impl_->closed) return trovex::Error::New(ec.message());
  return {};
}

void Server::Close() {
  std::list<Impl::Running> connections;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed.exchange(true)) return;
    for (int fd : impl_->openFds) ::shutdown(fd, SHUT_RDWR);
    connections.swap(impl_->connections);
  }
  // The acceptors belong to the serving thread; when none serves, they close with the server.
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ignored;
    if (impl->tcpAcceptor) impl->tcpAcceptor->close(ignored);
    if (impl->unixAcceptor) impl->unixAcceptor->close(ignored);
    impl->io.stop();
  });
  for (auto& c : connections) c.thread.join();
  if (!impl_->unixPath.empty()) ::unlink(impl_->unixPath.c_str());
}

}  // namespace symbolizer::http
