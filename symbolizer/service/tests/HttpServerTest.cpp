#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "HttpServer.h"

namespace symbolizer::http {
namespace {

using namespace std::chrono_literals;

int Connect(const std::string& address) {
  const auto colon = address.rfind(':');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  return fd;
}

void SendText(int fd, const std::string& text) { ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size())); }

// Everything until the server closes, at most 10 s.
std::string ReadToClose(int fd) {
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string all;
  char chunk[4096];
  for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;) all.append(chunk, static_cast<size_t>(n));
  return all;
}

// A silent client is cut after the short header time-out; a slow body only needs to keep within
// the longer read time-out.
TEST(HttpServerTest, HeadersAndBodyHaveTheirOwnTimeOuts) {
  Options options;
  options.readHeaderTimeout = 300ms;
  options.readTimeout = 5s;
  auto made = Server::ListenTCP("127.0.0.1:0", [](const Request& r) { return Response{200, {}, "got " + r.body}; }, options);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto server = std::move(made.value());
  std::thread serving([&] { (void)server->Serve(); });

  const int silent = Connect(server->Address());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadToClose(silent), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << "cut after the header time-out, not the read time-out";
  close(silent);

  const int slow = Connect(server->Address());
  SendText(slow, "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
  std::this_thread::sleep_for(800ms);
  SendText(slow, "hello");
  const std::string reply = ReadToClose(slow);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_NE(reply.find("got hello"), std::string::npos) << reply;
  close(slow);

  server->Close();
  serving.join();
}

}  // namespace
}  // namespace symbolizer::http
