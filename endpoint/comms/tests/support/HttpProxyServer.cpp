#include "support/HttpProxyServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/HttpTestServer.h"

namespace {

// Appends what arrives within the poll interval; false once the peer closed or stop was asked.
bool Receive(int fd, std::string& buffer, const std::atomic<bool>& stopping) {
  while (!stopping.load()) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, 100);
    if (r < 0) return false;
    if (r == 0) continue;
    char chunk[16384];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }
  return false;
}

bool SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// One head and its Content-Length body off the front of buffer.
bool ReadMessage(int fd, std::string& buffer, std::string& head, std::string& body,
                 const std::atomic<bool>& stopping) {
  size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
    if (!Receive(fd, buffer, stopping)) return false;
  head = buffer.substr(0, end);
  buffer.erase(0, end + 4);
  std::string length = HeaderValue(head, "Content-Length");
  size_t n = length.empty() ? 0 : std::stoul(length);
  while (buffer.size() < n)
    if (!Receive(fd, buffer, stopping)) return false;
  body = buffer.substr(0, n);
  buffer.erase(0, n);
  return true;
}

// host:port of a loopback origin; -1 when it cannot be reached.
int ConnectTo(const std::string& authority) {
  size_t colon = authority.rfind(':');
  if (colon == std::string::npos) return -1;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(std::stoi(authority.substr(colon + 1))));
  if (inet_pton(AF_INET, authority.substr(0, colon).c_str(), &in.sin_addr) != 1) return -1;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void Tunnel(int a, int b, const std::atomic<bool>& stopping) {
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  while (!stopping.load()) {
    int r = poll(p, 2, 100);
    if (r < 0) return;
    for (int i = 0; i < 2; ++i) {
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char chunk[16384];
      ssize_t n = recv(p[i].fd, chunk, sizeof chunk, 0);
      if (n <= 0 || !SendAll(p[1 - i].fd, std::string(chunk, static_cast<size_t>(n)))) return;
    }
  }
}

}  // namespace

HttpProxyServer::HttpProxyServer() {
  server_ = std::make_unique<LoopbackServer>(
      [this](int fd, const std::atomic<bool>& stopping) { Serve(fd, stopping); });
}

HttpProxyServer::~HttpProxyServer() { server_.reset(); }

std::string HttpProxyServer::Url(const std::string& userInfo) const {
  return "http://" + (userInfo.empty() ? "" : userInfo + "@") + server_->Address();
}

std::vector<std::string> HttpProxyServer::Heads() {
  std::lock_guard<std::mutex> guard(mutex_);
  return heads_;
}

void HttpProxyServer::Serve(int fd, const std::atomic<bool>& stopping) {
  std::string buffer;
  std::string head, body;
  while (ReadMessage(fd, buffer, head, body, stopping)) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      heads_.push_back(head);
    }
    size_t sp1 = head.find(' ');
    size_t sp2 = head.find(' ', sp1 + 1);
    const std::string method = head.substr(0, sp1);
    const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    if (method == "CONNECT") {
      int origin = ConnectTo(target);
      if (origin < 0) {
        SendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        return;
      }
      if (SendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n") &&
          (buffer.empty() || SendAll(origin, buffer)))
        Tunnel(fd, origin, stopping);
      close(origin);
      return;
    }
    // Absolute form: http://host:port/path, sent on in origin form.
    size_t authorityStart = target.find("://");
    size_t pathStart = authorityStart == std::string::npos ? std::string::npos
                                                           : target.find('/', authorityStart + 3);
    if (pathStart == std::string::npos) return;
    int origin = ConnectTo(target.substr(authorityStart + 3, pathStart - authorityStart - 3));
    if (origin < 0) return;
    std::string forwarded = method + " " + target.substr(pathStart) + head.substr(sp2) +
                            "\r\n\r\n" + body;
    std::string answerBuffer, answerHead, answerBody;
    bool ok = SendAll(origin, forwarded) &&
              ReadMessage(origin, answerBuffer, answerHead, answerBody, stopping) &&
              SendAll(fd, answerHead + "\r\n\r\n" + answerBody);
    close(origin);
    if (!ok) return;
  }
}
