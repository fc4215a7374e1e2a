#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "Condition.h"
#include "LocalSocket.h"
#include "support/LogCapture.h"
#include "support/ScratchDir.h"

namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

NetworkAddress UnixAddress(const std::string& path) {
  NetworkAddress address;
  EXPECT_EQ(Socket::MakeUnixAddress(address, path), 0);
  address.family = NetworkAddress::Unix;
  address.type = NetworkAddress::Stream;
  return address;
}

NetworkAddress Ipv4Loopback(uint16_t port) {
  NetworkAddress address;
  address.family = NetworkAddress::Ipv4;
  address.type = NetworkAddress::Stream;
  const uint8_t loopback[4] = {127, 0, 0, 1};
  memcpy(address.address, loopback, 4);
  address.port = port;
  return address;
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

bool Exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

class LocalSocketTest : public ::testing::Test {
 protected:
  void TearDown() override { StopEvent.Reset(); }

  // A listening server and a connected non-blocking client on the path or abstract name.
  void Pair(const std::string& path) {
    ASSERT_EQ(server_.Create(UnixAddress(path), true), 0);
    ASSERT_EQ(listen(server_.fd, 4), 0);
    server_.listening = 0;
    ASSERT_EQ(client_.Create(UnixAddress(path), false), 0);
    ASSERT_EQ(client_.Connect(UnixAddress(path)), 0);
    ASSERT_EQ(server_.Accept(accepted_), 0);
    SetNonBlocking(client_.fd);
  }

  ScratchDir dir_;
  Socket server_;
  Socket client_;
  Socket accepted_;
};

TEST_F(LocalSocketTest, UnixPathLimits) {
  std::string name = dir_.Path() + "/";
  name += std::string(106 - name.size(), 's');
  ASSERT_EQ(name.size(), 106u);
  NetworkAddress address;
  EXPECT_EQ(Socket::MakeUnixAddress(address, name), 0);
  EXPECT_EQ(Socket::MakeUnixAddress(address, name + "x"), StatusCode::InvalidParameter);
  EXPECT_EQ(Socket::MakeUnixAddress(address, ""), StatusCode::InvalidParameter);

  {
    Socket bound;
    ASSERT_EQ(bound.Create(UnixAddress(name), true), 0);
    EXPECT_TRUE(bound.ownsPath);
    EXPECT_TRUE(Exists(name));
    EXPECT_EQ(bound.Describe(), "local:TCP(" + name + "),remote:TCP(" + name + ")");
  }
  EXPECT_FALSE(Exists(name)) << "the socket file goes with its socket";

  Socket unbound;
  ASSERT_EQ(unbound.Create(UnixAddress(dir_ / "client-only"), false), 0);
  EXPECT_FALSE(unbound.ownsPath);
}

TEST_F(LocalSocketTest, AbstractNames) {
  const std::string name = std::string(1, '\0') + "norvane-test-" + std::to_string(getpid());
  Pair(name);
  EXPECT_TRUE(server_.abstract);
  EXPECT_FALSE(server_.ownsPath);
  EXPECT_EQ(server_.path, name.substr(1));
  const NetworkAddress address = UnixAddress(name);
  EXPECT_EQ(FormatAddress(NetworkAddress::Unix, address.address), "@" + name.substr(1));
  EXPECT_EQ(address.Describe(), "[NULL]" + name.substr(1));

  alignas(sockaddr_un) uint8_t buffer[NetworkAddress::kSockaddrBytes];
  uint32_t length = 0;
  ASSERT_EQ(address.ToSockaddr(reinterpret_cast<sockaddr*>(buffer), &length), 0);
  EXPECT_EQ(length, 110u);
  NetworkAddress back;
  ASSERT_EQ(NetworkAddress::FromSockaddr(reinterpret_cast<sockaddr*>(buffer), length, back), 0);
  EXPECT_EQ(FormatAddress(NetworkAddress::Unix, back.address), "@" + name.substr(1));
  EXPECT_EQ(NetworkAddress::FromSockaddr(reinterpret_cast<sockaddr*>(buffer), 15, back),
            StatusCode::InvalidInput);

  EXPECT_EQ(client_.Write("ping", 4), 4);
  char got[4];
  EXPECT_EQ(accepted_.Read(got, 4), 4);
  EXPECT_EQ(std::string(got, 4), "ping");
}

TEST_F(LocalSocketTest, CreateRefusesWhatItCannotMake) {
  NetworkAddress v6 = Ipv4Loopback(1);
  v6.family = NetworkAddress::Ipv6;
  NetworkAddress untyped = UnixAddress(dir_ / "untyped");
  untyped.type = NetworkAddress::UnknownType;
  NetworkAddress twoNuls = UnixAddress(dir_ / "x");
  twoNuls.address[0] = 0;
  twoNuls.address[1] = 0;
  struct Case {
    const char* name;
    NetworkAddress address;
    int32_t status;
  } cases[] = {
      {"IPv6", v6, StatusCode::NotImplemented},
      {"no type", untyped, StatusCode::NotImplemented},
      {"two leading NULs", twoNuls, StatusCode::InvalidInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Socket socket;
    EXPECT_EQ(socket.Create(c.address, false), c.status);
    EXPECT_EQ(socket.fd, -1);
  }
  Socket socket;
  EXPECT_EQ(socket.Connect(UnixAddress(dir_ / "x")), StatusCode::InvalidState);
  ASSERT_EQ(socket.Create(UnixAddress(dir_ / "x"), false), 0);
  EXPECT_EQ(socket.Connect(Ipv4Loopback(1)), StatusCode::InvalidInput);
}

TEST_F(LocalSocketTest, ConnectStates) {
  Socket nobody;
  ASSERT_EQ(nobody.Create(UnixAddress(dir_ / "nobody"), false), 0);
  EXPECT_EQ(nobody.Connect(UnixAddress(dir_ / "nobody")), StatusCode::Denied);

  // A listener whose one-place queue is taken leaves the next connect pending.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof in;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&in), length), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  getsockname(listener, reinterpret_cast<sockaddr*>(&in), &length);
  const uint16_t port = ntohs(in.sin_port);
  Socket first;
  ASSERT_EQ(first.Create(Ipv4Loopback(port), false), 0);
  ASSERT_EQ(first.Connect(Ipv4Loopback(port)), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  Socket pending;
  ASSERT_EQ(pending.Create(Ipv4Loopback(port), false), 0);
  SetNonBlocking(pending.fd);
  EXPECT_EQ(pending.Connect(Ipv4Loopback(port)), StatusCode::Pending);
  EXPECT_EQ(pending.CheckConnection(), StatusCode::NotConnected);
  int taken = accept(listener, nullptr, nullptr);
  ASSERT_GE(taken, 0);
  StatusCode status = StatusCode::NotConnected;
  const auto start = Clock::now();
  while (status == StatusCode::NotConnected && MsSince(start) < 5000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    status = pending.CheckConnection();
  }
  EXPECT_EQ(status, 0);
  EXPECT_NE(pending.Describe().find("remote:TCP(127.0.0.1:" + std::to_string(port) + ")"),
            std::string::npos)
      << pending.Describe();
  close(taken);
  close(listener);
}

TEST_F(LocalSocketTest, ReadsEndOnIdleStopAndPeerLoss) {
  Pair(dir_ / "reads");
  EXPECT_EQ(accepted_.listening, 0);
  EXPECT_NE(fcntl(accepted_.fd, F_GETFL) & O_NONBLOCK, O_NONBLOCK)
      << "the accepted socket keeps the blocking listener's mode";
  char buffer[16];
  auto start = Clock::now();
  EXPECT_EQ(client_.Read(buffer, sizeof buffer), 0);
  EXPECT_GE(MsSince(start), 900);
  EXPECT_LT(MsSince(start), 2500);

  Clock::time_point stopped;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stopped = Clock::now();
    StopEvent.SignalStop();
  });
  LogCapture log({LogTrace});
  EXPECT_EQ(client_.Read(buffer, sizeof buffer), -1);
  const long afterStop = MsSince(stopped);
  stopper.join();
  EXPECT_LT(afterStop, 250);
  EXPECT_EQ(log.Count("Cleanup status (Shutting Down)"), 1u);
  StopEvent.Reset();

  EXPECT_EQ(accepted_.Write("bye", 3), 3);
  EXPECT_EQ(client_.Read(buffer, 3), 3);
  close(accepted_.fd);
  accepted_.fd = -1;
  EXPECT_EQ(client_.Read(buffer, sizeof buffer), 0) << "end of stream";
  log.Clear();
  EXPECT_EQ(client_.Write("lost", 4), -1);
  EXPECT_EQ(log.Count("Cleanup status (I/O error)"), 1u);
  EXPECT_EQ(client_.Read(nullptr, 1), -1);
}

}  // namespace
