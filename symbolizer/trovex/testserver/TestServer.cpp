#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>

#include "ServerState.h"
#include "TrovexTagline.h"

namespace trovex::testserver {

const char* const kTagline = Comms::kTrovexTagline;

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PercentDecode(std::string_view text, bool plusIsBlank) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else if (plusIsBlank && text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

namespace {

// Plain or TLS byte stream over one accepted socket.
class Stream {
 public:
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Stream() {
    if (ssl_) SSL_free(ssl_);
  }
  ssize_t Read(char* buffer, size_t size) {
    if (ssl_) {
      int n = SSL_read(ssl_, buffer, static_cast<int>(size));
      return n > 0 ? n : -1;
    }
    return ::recv(fd_, buffer, size, 0);
  }
  bool Write(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ssl_ ? SSL_write(ssl_, data.data() + done, static_cast<int>(data.size() - done))
                       : ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Buffered reads of header lines and bodies.
class Reader {
 public:
  explicit Reader(Stream& stream) : stream_(stream) {}
  bool Fill() {
    char chunk[65536];
    ssize_t n = stream_.Read(chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  std::optional<std::string> Line() {
    for (;;) {
      auto end = buffer_.find("\r\n", pos_);
      if (end != std::string::npos) {
        std::string line = buffer_.substr(pos_, end - pos_);
        pos_ = end + 2;
        return line;
      }
      if (buffer_.size() - pos_ > 1 << 20) return std::nullopt;
      Compact();
      if (!Fill()) return std::nullopt;
    }
  }
  std::optional<std::string> Bytes(size_t count) {
    while (buffer_.size() - pos_ < count) {
      Compact();
      if (!Fill()) return std::nullopt;
    }
    std::string out = buffer_.substr(pos_, count);
    pos_ += count;
    return out;
  }

 private:
  void Compact() {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  Stream& stream_;
  std::string buffer_;
  size_t pos_ = 0;
};

std::optional<RecordedRequest> ReadRequest(Reader& reader, bool tls) {
  auto line = reader.Line();
  if (!line) return std::nullopt;
  RecordedRequest request;
  request.tls = tls;
  auto sp1 = line->find(' ');
  auto sp2 = line->rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
  request.method = line->substr(0, sp1);
  std::string target = line->substr(sp1 + 1, sp2 - sp1 - 1);
  auto q = target.find('?');
  request.rawPath = target.substr(0, q);
  request.path = PercentDecode(request.rawPath, false);
  if (q != std::string::npos) {
    request.rawQuery = target.substr(q + 1);
    std::string_view rest = request.rawQuery;
    while (!rest.empty()) {
      auto amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      auto eq = pair.find('=');
      request.query[PercentDecode(pair.substr(0, eq), true)] =
          eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true);
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  for (;;) {
    auto header = reader.Line();
    if (!header) return std::nullopt;
    if (header->empty()) break;
    auto colon = header->find(':');
    if (colon == std::string::npos) continue;
    std::string value = header->substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    while (!value.empty() && value.back() == ' ') value.pop_back();
    request.headers.emplace_back(header->substr(0, colon), value);
  }
  std::string wire;
  if (Lower(request.Header("Transfer-Encoding")) == "chunked") {
    for (;;) {
      auto size = reader.Line();
      if (!size) return std::nullopt;
      size_t n = std::strtoul(size->c_str(), nullptr, 16);
      if (n == 0) {
        while (auto trailer = reader.Line()) {
          if (trailer->empty()) break;
        }
        break;
      }
      auto chunk = reader.Bytes(n + 2);
      if (!chunk) return std::nullopt;
      wire += chunk->substr(0, n);
    }
  } else if (auto length = request.Header("Content-Length"); !length.empty()) {
    auto body = reader.Bytes(std::strtoull(length.c_str(), nullptr, 10));
    if (!body) return std::nullopt;
    wire = std::move(*body);
  }
  request.wireBodySize = wire.size();
  if (Lower(request.Header("Content-Encoding")) == "gzip") {
    auto plain = GzipDecompress(wire);
    request.body = plain ? std::move(*plain) : std::string();
  } else {
    request.body = std::move(wire);
  }
  return request;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

std::string ErrorDocument(int status, const std::string& type, const std::string& reason) {
  return "{\"error\":{\"root_cause\":[{\"type\":\"" + type + "\",\"reason\":\"" + reason + "\"}],\"type\":\"" + type +
         "\",\"reason\":\"" + reason + "\"},\"status\":" + std::to_string(status) + "}";
}

bool Authorized(const Options& options, const RecordedRequest& request) {
  if (options.apiKeys.empty() && options.users.empty() && options.bearerTokens.empty()) return true;
  std::string auth = request.Header("Authorization");
  auto space = auth.find(' ');
  if (space == std::string::npos) return false;
  std::string scheme = Lower(auth.substr(0, space));
  std::string value = auth.substr(space + 1);
  if (scheme == "apikey") {
    for (const auto& key : options.apiKeys) {
      if (key == value) return true;
    }
  } else if (scheme == "bearer") {
    for (const auto& token : options.bearerTokens) {
      if (token == value) return true;
    }
  } else if (scheme == "basic") {
    unsigned char decoded[1024];
    int n = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
    if (n < 0) return false;
    std::string text(reinterpret_cast<char*>(decoded), static_cast<size_t>(n));
    while (!text.empty() && text.back() == '\0') text.pop_back();
    for (const auto& [user, password] : options.users) {
      if (text == user + ":" + password) return true;
    }
  }
  return false;
}

}  // namespace

Fault Fault::Status(int status, int times, std::string body) {
  Fault fault;
  fault.status = status;
  fault.times = times;
  fault.body = std::move(body);
  return fault;
}

Fault Fault::Drop(int times) {
  Fault fault;
  fault.drop = true;
  fault.times = times;
  return fault;
}

Fault Fault::Delay(std::chrono::milliseconds delay, int times) {
  Fault fault;
  fault.delay = delay;
  fault.times = times;
  return fault;
}

Fault Fault::ShortBulk(int items, int times) {
  Fault fault;
  fault.bulkItems = items;
  fault.times = times;
  return fault;
}

Fault& Fault::On(std::string m, std::string prefix) {
  method = std::move(m);
  pathPrefix = std::move(prefix);
  return *this;
}

std::string RecordedRequest::Header(std::string_view name) const {
  std::string wanted = Lower(name);
  for (const auto& [key, value] : headers) {
    if (Lower(key) == wanted) return value;
  }
  return {};
}

size_t RecordedRequest::HeaderCount(std::string_view name) const {
  std::string wanted = Lower(name);
  size_t count = 0;
  for (const auto& header : headers) count += Lower(header.first) == wanted;
  return count;
}

void Server::Impl::AcceptLoop() {
  while (!stopping) {
    pollfd pfd{listenFd, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++accepted;
    std::lock_guard lock(connectionsMutex);
    if (stopping) {
      ::close(fd);
      break;
    }
    for (auto& thread : finished) thread.join();
    finished.clear();
    connections.emplace(fd, std::thread([this, fd] { Serve(fd); }));
  }
}

void Server::Impl::Serve(int fd) {
  SSL* ssl = nullptr;
  bool handshakeOk = true;
  if (sslCtx) {
    ssl = SSL_new(static_cast<SSL_CTX*>(sslCtx));
    SSL_set_fd(ssl, fd);
    handshakeOk = SSL_accept(ssl) == 1;
    ERR_clear_error();
  }
  {
    Stream stream(fd, ssl);
    Reader reader(stream);
    while (handshakeOk && !stopping) {
      auto request = ReadRequest(reader, ssl != nullptr);
      if (!request) break;

      std::optional<Fault> fault;
      bool product;
      {
        std::lock_guard lock(mutex);
        ++requestCount;
        if (options.recordRequests) {
          RecordedRequest kept = *request;
          if (!options.recordBodies) kept.body.clear();
          requests.push_back(std::move(kept));
        }
        for (auto it = faults.begin(); it != faults.end(); ++it) {
          if ((!it->method.empty() && it->method != request->method) ||
              (!it->pathPrefix.empty() && !request->path.starts_with(it->pathPrefix))) {
            continue;
          }
          fault = *it;
          if (it->times > 0 && --it->times == 0) faults.erase(it);
          break;
        }
        product = productHeader;
      }

      Answer answer;
      if (fault && fault->delay.count() > 0) std::this_thread::sleep_for(fault->delay);
      if (fault && fault->drop) break;
      if (fault && fault->status) {
        answer.status = fault->status;
        answer.body = fault->body.empty() ? ErrorDocument(fault->status, "test_fault", "injected failure") : fault->body;
      } else if (!Authorized(options, *request)) {
        answer.status = 401;
        answer.body = ErrorDocument(401, "security_exception", "unable to authenticate with provided credentials");
        answer.headers.emplace_back("WWW-Authenticate", "ApiKey, Basic realm=\"security\" charset=\"UTF-8\"");
      } else {
        answer = Route(*this, *request);
        if (fault && fault->bulkItems >= 0) answer.body = TruncateBulkItems(answer.body, fault->bulkItems);
      }

      std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + Reason(answer.status) + "\r\n";
      head += "Content-Type: " + answer.contentType + "\r\n";
      head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
      if (product && answer.status >= 200 && answer.status < 300) head += "X-Norvane-Product: Trovex\r\n";
      for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
      head += "\r\n";
      if (request->method != "HEAD") head += answer.body;
      if (!stream.Write(head)) break;
      if (Lower(request->Header("Connection")) == "close") break;
    }
    if (ssl) SSL_shutdown(ssl);
  }
  std::lock_guard lock(connectionsMutex);
  auto it = connections.find(fd);
  if (it != connections.end()) {
    finished.push_back(std::move(it->second));
    connections.erase(it);
  }
  ::close(fd);
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Server> Server::Start(Options options) {
  // OpenSSL writes to the socket without MSG_NOSIGNAL: a client that hangs up mid-answer must
  // not end the process that hosts the server.
  signal(SIGPIPE, SIG_IGN);
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (!impl->options.certChainPem.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* bio = BIO_new_mem_buf(impl->options.certChainPem.data(), static_cast<int>(impl->options.certChainPem.size()));
    bool first = true;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      if (first) {
        SSL_CTX_use_certificate(ctx, cert);
        X509_free(cert);
        first = false;
      } else {
        SSL_CTX_add_extra_chain_cert(ctx, cert);
      }
    }
    BIO_free(bio);
    bio = BIO_new_mem_buf(impl->options.keyPem.data(), static_cast<int>(impl->options.keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!key || SSL_CTX_use_PrivateKey(ctx, key) != 1) throw std::runtime_error("test server: unusable TLS key");
    EVP_PKEY_free(key);
    ERR_clear_error();
    impl->sslCtx = ctx;
  }
  impl->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(impl->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(impl->options.port));
  if (::bind(impl->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(impl->listenFd, 128) != 0) {
    throw std::runtime_error(std::string("test server: cannot listen: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(impl->listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl->port = ntohs(addr.sin_port);
  Impl* raw = impl.get();
  impl->acceptThread = std::thread([raw] { raw->AcceptLoop(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() { Stop(); }

void Server::Stop() {
  if (impl_->stopping.exchange(true)) return;
  ::shutdown(impl_->listenFd, SHUT_RDWR);
  impl_->acceptThread.join();
  ::close(impl_->listenFd);
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(impl_->connectionsMutex);
    for (auto& [fd, thread] : impl_->connections) ::shutdown(fd, SHUT_RDWR);
  }
  for (;;) {
    {
      std::lock_guard lock(impl_->connectionsMutex);
      for (auto& thread : impl_->finished) finished.push_back(std::move(thread));
      impl_->finished.clear();
      if (impl_->connections.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& thread : finished) thread.join();
  if (impl_->sslCtx) SSL_CTX_free(static_cast<SSL_CTX*>(impl_->sslCtx));
  impl_->sslCtx = nullptr;
}

int Server::Port() const { return impl_->port; }

std::string Server::Url() const {
  return std::string(impl_->sslCtx ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

void Server::InjectFault(Fault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.push_back(std::move(fault));
}

void Server::ClearFaults() {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.clear();
}

void Server::SetProductHeader(bool send) {
  std::lock_guard lock(impl_->mutex);
  impl_->productHeader = send;
}

void Server::SetNodes(std::vector<Node> nodes) {
  std::lock_guard lock(impl_->mutex);
  impl_->nodes = std::move(nodes);
}

void Server::SetAlias(const std::string& alias, const std::string& index) {
  std::lock_guard lock(impl_->mutex);
  impl_->aliases[alias] = index;
}

std::vector<RecordedRequest> Server::Requests() {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

size_t Server::RequestCount() {
  std::lock_guard lock(impl_->mutex);
  return impl_->requestCount;
}

void Server::ClearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

size_t Server::ConnectionsAccepted() { return impl_->accepted; }

std::optional<std::string> Server::Document(const std::string& index, const std::string& id) {
  std::lock_guard lock(impl_->mutex);
  auto i = impl_->indices.find(index);
  if (i == impl_->indices.end()) return std::nullopt;
  auto d = i->second.find(id);
  if (d == i->second.end()) return std::nullopt;
  return d->second.source;
}

void Server::PutDocument(const std::string& index, const std::string& id, const std::string& json) {
  std::lock_guard lock(impl_->mutex);
  auto& doc = impl_->indices[index][id];
  doc.source = json;
  doc.seqNo = impl_->nextSeqNo++;
}

size_t Server::DocumentCount(const std::string& index) {
  std::lock_guard lock(impl_->mutex);
  auto i = impl_->indices.find(index);
  return i == impl_->indices.end() ? 0 : i->second.size();
}

std::string GzipCompress(const std::string& data) {
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, data.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::optional<std::string> GzipDecompress(const std::string& data) {
  z_stream stream{};
  if (inflateInit2(&stream, 31) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[65536];
  int code = Z_OK;
  while (code == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    code = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - stream.avail_out);
    if (code == Z_BUF_ERROR && stream.avail_in == 0) break;
  }
  inflateEnd(&stream);
  if (code != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace trovex::testserver
