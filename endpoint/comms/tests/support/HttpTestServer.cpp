#include "support/HttpTestServer.h"
#include "support/TlsServer.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <chrono>
#include <thread>

HttpTestServer::HttpTestServer(Script script, const std::string& certChainPem,
                               const std::string& keyPem, uint16_t port)
    : script_(std::move(script)) {
  if (!certChainPem.empty()) tls_ = NewServerContext(certChainPem, keyPem);
  server_ = std::make_unique<LoopbackServer>(
      [this](int fd, const std::atomic<bool>& stopping) { Serve(fd, stopping); }, false, 16, port);
}

HttpTestServer::~HttpTestServer() {
  server_.reset();
  SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

std::vector<HttpSeen> HttpTestServer::Seen() {
  std::lock_guard<std::mutex> guard(mutex_);
  return seen_;
}

namespace {

bool ReadMore(int fd, SSL* ssl, std::string& buffer, const std::atomic<bool>& stopping) {
  while (!stopping.load()) {
    char chunk[16384];
    if (ssl != nullptr && SSL_pending(ssl) > 0) {
      int n = SSL_read(ssl, chunk, sizeof(chunk));
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, 100);
    if (r < 0) return false;
    if (r == 0) continue;
    ssize_t n = ssl != nullptr ? SSL_read(ssl, chunk, sizeof(chunk)) : recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }
  return false;
}

}  // namespace

void HttpTestServer::Serve(int fd, const std::atomic<bool>& stopping) {
  SSL* ssl = nullptr;
  if (tls_ != nullptr) {
    ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return;
    }
  }
  Exchange(fd, ssl, stopping);
  if (ssl != nullptr) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
}

void HttpTestServer::Exchange(int fd, ssl_st* ssl, const std::atomic<bool>& stopping) {
  std::string buffer;
  while (true) {
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
      if (!ReadMore(fd, ssl, buffer, stopping)) return;
    HttpSeen seen;
    seen.head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    size_t length = 0;
    std::string cl = HeaderValue(seen.head, "Content-Length");
    if (!cl.empty()) length = std::stoul(cl);
    // As an HTTP/1.1 server does; otherwise the client waits a second before each large body.
    if (buffer.size() < length &&
        strcasecmp(HeaderValue(seen.head, "Expect").c_str(), "100-continue") == 0) {
      static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      const ssize_t sent = ssl != nullptr ? SSL_write(ssl, kContinue, sizeof kContinue - 1)
                                          : send(fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL);
      if (sent != static_cast<ssize_t>(sizeof kContinue - 1)) return;
    }
    while (buffer.size() < length)
      if (!ReadMore(fd, ssl, buffer, stopping)) return;
    seen.body = buffer.substr(0, length);
    buffer.erase(0, length);
    size_t sp1 = seen.head.find(' ');
    size_t sp2 = seen.head.find(' ', sp1 + 1);
    seen.method = seen.head.substr(0, sp1);
    seen.target = seen.head.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t index;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      index = answered_++;
      if (recording_.load()) seen_.push_back(seen);
    }
    HttpReply reply = script_(seen, index);
    const bool drip = reply.dripMs > 0 && seen.method != "HEAD";
    std::string out = "HTTP/1.1 " + std::to_string(reply.code) + " X\r\nContent-Length: " +
                      std::to_string(reply.body.size()) + "\r\n" + reply.extraHeaders + "\r\n" +
                      (seen.method == "HEAD" || drip ? "" : reply.body);
    const auto write = [&](const char* data, size_t size) {
      const ssize_t sent = ssl != nullptr ? SSL_write(ssl, data, static_cast<int>(size))
                                          : send(fd, data, size, MSG_NOSIGNAL);
      return sent == static_cast<ssize_t>(size);
    };
    if (!write(out.data(), out.size())) return;
    for (size_t at = 0; drip && at < reply.body.size(); ++at) {
      for (uint32_t waited = 0; waited < reply.dripMs; waited += 10) {
        if (stopping.load()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!write(reply.body.data() + at, 1)) return;
    }
  }
}

std::string HeaderValue(const std::string& head, const std::string& name) {
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    size_t colon = head.find(':', pos);
    size_t eol = head.find("\r\n", pos);
    if (colon == std::string::npos || (eol != std::string::npos && colon > eol)) continue;
    if (colon - pos == name.size() && strncasecmp(head.c_str() + pos, name.c_str(), name.size()) == 0) {
      size_t v = colon + 1;
      while (v < head.size() && head[v] == ' ') ++v;
      return head.substr(v, (eol == std::string::npos ? head.size() : eol) - v);
    }
  }
  return {};
}

std::string Gunzip(const std::string& data) {
  z_stream s{};
  if (inflateInit2(&s, 31) != Z_OK) return {};
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[16384];
  int rc;
  do {
    s.next_out = reinterpret_cast<Bytef*>(chunk);
    s.avail_out = sizeof(chunk);
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(chunk, sizeof(chunk) - s.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&s);
  return rc == Z_STREAM_END ? out : std::string("<bad gzip>");
}
