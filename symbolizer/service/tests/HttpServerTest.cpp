#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "HttpServer.h"
#include "Log.h"

// The sanitizers test memory through a pipe of their own, which fails while descriptors run out.
#if defined(__SANITIZE_ADDRESS__)
#define HTTP_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define HTTP_TEST_SANITIZED 1
#endif
#endif
#ifndef HTTP_TEST_SANITIZED
#define HTTP_TEST_SANITIZED 0
#endif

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

size_t ThreadsOfThisProcess() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string Ask(const std::string& address, const std::string& request) {
  const int fd = Connect(address);
  SendText(fd, request);
  std::string reply = ReadToClose(fd);
  close(fd);
  return reply;
}

const char kGet[] = "GET /ok HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";

// Idle connections wait on the serving thread, not each on threads of their own; over the cap
// a connection is told 503.
TEST(HttpServerTest, IdleConnectionsAreCappedAndHoldNoThreads) {
  Options options;
  options.maxConnections = 200;
  options.readHeaderTimeout = 20s;
  Serving s([](const Request&) { return Response{200, {}, "ok"}; }, options);
  ASSERT_EQ(Ask(s.server->Address(), kGet).rfind("HTTP/1.1 200", 0), 0u);  // serving, with its threads up
  const size_t threadsBefore = ThreadsOfThisProcess();
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(Connect(s.server->Address()));
  ASSERT_TRUE(WaitFor([&] { return s.server->Connections() == 200; })) << s.server->Connections();
  EXPECT_LE(ThreadsOfThisProcess(), threadsBefore + 2);

  const std::string refused = Ask(s.server->Address(), kGet);
  EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;

  close(idle.back());
  idle.pop_back();
  ASSERT_TRUE(WaitFor([&] { return s.server->Connections() == 199; }));
  const std::string served = Ask(s.server->Address(), kGet);
  EXPECT_EQ(served.rfind("HTTP/1.1 200", 0), 0u) << served;
  for (int fd : idle) close(fd);
}

// With every request thread taken, a quick route is still answered.
TEST(HttpServerTest, QuickRoutesAreAnsweredWhileWorkersAreBusy) {
  Options options;
  options.workers = 1;
  options.quick = [](const Request& r) { return r.path == "/health"; };
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Serving s(
      [released](const Request& r) {
        if (r.path == "/slow") released.wait();
        return Response{200, {}, "done " + r.path};
      },
      options);
  const int slow = Connect(s.server->Address());
  SendText(slow, "GET /slow HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(WaitFor([&] { return s.server->Connections() == 1; }));
  std::this_thread::sleep_for(50ms);  // lets the slow request reach its worker first
  auto health = std::async(std::launch::async, [&] { return Ask(s.server->Address(), "GET /health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"); });
  ASSERT_EQ(health.wait_for(5s), std::future_status::ready) << "the quick route waited for a worker";
  EXPECT_NE(health.get().find("done /health"), std::string::npos);
  release.set_value();
  EXPECT_NE(ReadToClose(slow).find("done /slow"), std::string::npos);
  close(slow);
}

// A body that stops arriving is cut after the idle time-out, long before the read time-out.
TEST(HttpServerTest, AStalledBodyIsCutAfterTheIdleTimeOut) {
  Options options;
  options.readTimeout = 30s;
  options.idleTimeout = 300ms;
  Serving s([](const Request& r) { return Response{200, {}, "got " + r.body}; }, options);
  const int fd = Connect(s.server->Address());
  SendText(fd, "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nab");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadToClose(fd), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  close(fd);
}

// Once the body is in, the handler may take longer than the idle time-out and still reply.
TEST(HttpServerTest, AHandlerThatWorksPastTheIdleTimeOutStillReplies) {
  Options options;
  options.idleTimeout = 200ms;
  options.streamBody = [](const Request&) { return true; };
  Serving s(
      [](const Request& r) {
        std::string all = ReadAllOf(*r.bodyStream);
        std::this_thread::sleep_for(700ms);
        return Response{200, {}, "worked on " + all};
      },
      options);
  const std::string reply = Ask(s.server->Address(), "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  EXPECT_NE(reply.find("worked on abc"), std::string::npos) << reply;
}

// A handler that works on the first part of a body before it reads the rest (a small compressed
// body that unpacks to much) is not taken for a client gone silent.
TEST(HttpServerTest, AHandlerWorkingBetweenReadsIsNotCutAsIdle) {
  Options options;
  options.idleTimeout = 200ms;
  options.streamBody = [](const Request&) { return true; };
  Serving s(
      [](const Request& r) {
        char first[2];
        auto got = r.bodyStream->Read(first, sizeof first);
        std::this_thread::sleep_for(700ms);
        std::string rest = ReadAllOf(*r.bodyStream, 65536);
        return Response{200, {}, got.ok() ? "read " + std::to_string(got.value() + rest.size()) : "failed"};
      },
      options);
  // Larger than what one read takes in: the rest waits in the socket while the handler works.
  const std::string body(1 << 20, 'x');
  const std::string reply = Ask(s.server->Address(), "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                                                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_NE(reply.find("read 1048576"), std::string::npos) << reply.substr(0, 300);
}

TEST(HttpServerTest, BadRequestsAreAnswered) {
  Serving s([](const Request&) { return Response{200, {{"Content-Type", "text/plain"}}, "hello"}; }, Options{});
  struct Case {
    std::string name, request, startsWith, absent;
  } cases[] = {
      {"headers over 8 KiB", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(9000, 'x') + "\r\n\r\n",
       "HTTP/1.1 431", "hello"},
      {"negative length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400", "hello"},
      {"no request line", "\x01\x02 nonsense\r\n\r\n", "HTTP/1.1 400", "hello"},
      {"head", "HEAD / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "HTTP/1.1 200", "hello"},
      {"get", kGet, "HTTP/1.1 200", "\x01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = Ask(s.server->Address(), c.request);
    EXPECT_EQ(reply.rfind(c.startsWith, 0), 0u) << reply;
    EXPECT_EQ(reply.find(c.absent), std::string::npos) << reply;
  }
  const std::string head = Ask(s.server->Address(), "HEAD / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos) << head;
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Out of descriptors, the accept loop waits between attempts and says so once; the waiting
// client is served when descriptors are free again.
TEST(HttpServerTest, AcceptBacksOffWhileDescriptorsRunOut) {
  if (HTTP_TEST_SANITIZED) GTEST_SKIP() << "the sanitizers need descriptors of their own; runs in plain builds";
  std::mutex logMutex;
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view line) {
    std::lock_guard lock(logMutex);
    lines.emplace_back(line);
  });
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  {
    Serving s([](const Request&) { return Response{200, {}, "served"}; }, Options{});
    ASSERT_NE(Ask(s.server->Address(), kGet).find("served"), std::string::npos);  // its threads are up
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, static_cast<rlim_t>(client) + 64);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int fd; (fd = dup(0)) >= 0;) filler.push_back(fd);
    const std::string address = s.server->Address();
    const auto colon = address.rfind(':');
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    SendText(client, kGet);

    const double cpuBefore = CpuSeconds();
    std::this_thread::sleep_for(600ms);
    const double cpuUsed = CpuSeconds() - cpuBefore;
    for (int fd : filler) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_LT(cpuUsed, 0.3) << "the accept loop spun while descriptors ran out";
    const std::string reply = ReadToClose(client);
    close(client);
    EXPECT_NE(reply.find("served"), std::string::npos) << reply;
  }
  setrlimit(RLIMIT_NOFILE, &saved);
  log::SetSink(nullptr);
  size_t told = 0;
  for (const auto& line : lines) told += line.find("accept error") != std::string::npos;
  EXPECT_EQ(told, 1u);
}

// A close from another thread can land between serving's start-up steps; whichever comes first,
// serving ends and the server goes without a thread left running (which would end the process).
TEST(HttpServerTest, ACloseRacingTheStartOfServingLeavesNoThreadRunning) {
  for (int round = 0; round < 300; ++round) {
    auto made = Server::ListenTCP("127.0.0.1:0", [](const Request&) { return Response{200, {}, "x"}; });
    ASSERT_TRUE(made.ok()) << made.error().Message();
    std::unique_ptr<Server> server = std::move(made.value());
    std::thread serving([&] { (void)server->Serve(); });
    if (round % 2) std::this_thread::yield();
    server->Close();
    serving.join();
    server.reset();
  }
}

}  // namespace
}  // namespace symbolizer::http
