#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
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


struct Serving {
  std::unique_ptr<Server> server;
  std::thread thread;
  explicit Serving(Handler handler, Options options) {
    auto made = Server::ListenTCP("127.0.0.1:0", std::move(handler), std::move(options));
    EXPECT_TRUE(made.ok()) << made.error().Message();
    server = std::move(made.value());
    thread = std::thread([this] { (void)server->Serve(); });
  }
  ~Serving() {
    server->Close();
    thread.join();
  }
};

std::string ReadAllOf(BodyReader& body, size_t chunk = 4) {
  std::string out(chunk, '\0'), all;
  for (;;) {
    auto got = body.Read(out.data(), out.size());
    if (!got.ok()) return all + "<" + got.error().Message() + ">";
    if (got.value() == 0) return all;
    all.append(out.data(), got.value());
  }
}

// The handler sees the first bytes before the client has sent the rest.
TEST(HttpServerTest, AStreamedBodyReachesTheHandlerAsItArrives) {
  std::promise<std::string> firstBytes;
  Options options;
  options.streamBody = [](const Request& r) { return r.path == "/stream"; };
  Serving s(
      [&](const Request& r) {
        if (!r.bodyStream) return Response{500, {}, "not streamed"};
        char head[5];
        size_t got = 0;
        while (got < sizeof head) {
          auto n = r.bodyStream->Read(head + got, sizeof head - got);
          if (!n.ok() || n.value() == 0) return Response{500, {}, "short"};
          got += n.value();
        }
        firstBytes.set_value(std::string(head, got));
        return Response{200, {}, "got " + std::string(head, got) + ReadAllOf(*r.bodyStream)};
      },
      options);
  const int fd = Connect(s.server->Address());
  SendText(fd, "POST /stream HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\nConnection: close\r\n\r\nhello");
  auto first = firstBytes.get_future();
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready) << "the handler waited for the whole body";
  EXPECT_EQ(first.get(), "hello");
  SendText(fd, " world");
  const std::string reply = ReadToClose(fd);
  EXPECT_NE(reply.find("got hello world"), std::string::npos) << reply;
  close(fd);
}

TEST(HttpServerTest, StreamedBodiesLeftUnreadAreDroppedAndTheConnectionKept) {
  Options options;
  options.bodyLimit = 64;
  options.streamBody = [](const Request&) { return true; };
  Serving s(
      [](const Request& r) {
        if (r.path == "/skip") return Response{200, {}, "skipped"};
        return Response{200, {}, "[" + ReadAllOf(*r.bodyStream) + "]"};
      },
      options);
  const int fd = Connect(s.server->Address());
  // Two requests on one connection: the unread body of the first must not be read as the second.
  SendText(fd, "POST /skip HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nGET / HTTP"
               "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
               "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  std::string replies = ReadToClose(fd);
  close(fd);
  EXPECT_NE(replies.find("skipped"), std::string::npos) << replies;
  EXPECT_NE(replies.find("[abcde]"), std::string::npos) << replies;

  // A chunked body beyond the limit fails the handler's read.
  const int big = Connect(s.server->Address());
  SendText(big, "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                "50\r\n" + std::string(80, 'x') + "\r\n0\r\n\r\n");
  replies = ReadToClose(big);
  close(big);
  EXPECT_NE(replies.find("<reading request body: body limit exceeded>"), std::string::npos) << replies;
}

}  // namespace
}  // namespace symbolizer::http
