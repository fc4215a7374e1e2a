#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Condition.h"
#include "Log.h"
#include "LogHandlers.h"
#include "ServiceComms.h"
#include "support/Child.h"
#include "support/FakePeer.h"

namespace {

using Clock = std::chrono::steady_clock;

StatusCode Ok() { return StatusCode(StatusCode::Success); }

class CommandServerLimits : public testing::Test {
 protected:
  void TearDown() override {
    release_ = true;
    ServiceComms::Shutdown();
    ServiceComms::SetLimits(0, 0);
    StopEvent.Reset();
  }

  StatusCode Send(uint8_t command, const std::string& payload = "", uint32_t timeoutMs = 5000) {
    return ServiceComms::SendCommand(socket_, timeoutMs, command, payload, status_, reply_);
  }

  // A handler that holds its thread until the test ends.
  void RegisterSlow(uint8_t command) {
    ASSERT_EQ(ServiceComms::RegisterHandler(command,
                                            [this](const std::string&, std::string&) {
                                              ++running_;
                                              while (!release_) std::this_thread::yield();
                                              return Ok();
                                            }),
              0);
  }

  void RegisterHealthCheck() {
    ASSERT_EQ(ServiceComms::RegisterHandler(ServiceComms::HealthCheck,
                                            [](const std::string&, std::string&) { return Ok(); }),
              0);
  }

  // False when the handlers did not all start within the time.
  bool WaitRunning(int count) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (running_ < count && Clock::now() < end) std::this_thread::yield();
    return running_ >= count;
  }

  // Memory dump and diagnostics hold their threads; the health check answers.
  void StartWithTwoSlowHandlers() {
    RegisterSlow(ServiceComms::MemoryDump);
    RegisterSlow(ServiceComms::Diagnostics);
    RegisterHealthCheck();
    ASSERT_EQ(ServiceComms::StartAt(socket_), 0);
  }

  int Connect() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  }

  TempDir dir_;
  std::string socket_ = dir_ / "comms";
  int32_t status_ = 12345;
  std::string reply_;
  std::atomic<bool> release_{false};
  std::atomic<int> running_{0};
};

TEST_F(CommandServerLimits, RepliesForWhatNoHandlerAnswers) {
  ASSERT_EQ(ServiceComms::RegisterHandler(ServiceComms::Status,
                                          [](const std::string&, std::string& reply) {
                                            reply.assign(ServiceComms::kMaxReplyPayload + 1, 'r');
                                            return Ok();
                                          }),
            0);
  RegisterHealthCheck();
  ASSERT_EQ(ServiceComms::StartAt(socket_), 0);
  const struct {
    const char* what;
    uint8_t command;
    StatusCode status;
  } cases[] = {
      {"unused id 6", 6, StatusCode::NotFound},
      {"a reply the client could not take", ServiceComms::Status, StatusCode::TooBig},
      {"a handler", ServiceComms::HealthCheck, StatusCode::Success},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Send(c.command), 0);
    EXPECT_EQ(status_, c.status);
    EXPECT_EQ(reply_, "");
  }
  // Once the service is asked to stop, requests are only told so.
  StopEvent.SignalStop();
  ASSERT_EQ(Send(ServiceComms::HealthCheck), 0);
  EXPECT_EQ(status_, StatusCode::Canceled);
}

TEST_F(CommandServerLimits, HandlersBeyondTheLimitAreRefusedAndTheRestAnswered) {
  ServiceComms::SetLimits(2, 0);
  StartWithTwoSlowHandlers();
  std::vector<std::thread> slow;
  StatusCode slowSent[2];
  int32_t slowStatus[2] = {-1, -1};
  for (int i = 0; i < 2; ++i) {
    slow.emplace_back([&, i] {
      std::string reply;
      slowSent[i] = ServiceComms::SendCommand(
          socket_, 10000, i == 0 ? ServiceComms::MemoryDump : ServiceComms::Diagnostics, "",
          slowStatus[i], reply);
    });
  }
  if (!WaitRunning(2)) {
    release_ = true;
    for (auto& t : slow) t.join();
    FAIL() << running_ << " of the two slow handlers started";
  }
  // Both slow handlers run at once; a third request finds no free handler and is told at once.
  const auto start = Clock::now();
  ASSERT_EQ(Send(ServiceComms::HealthCheck), 0);
  EXPECT_EQ(status_, StatusCode::CreateThreadFailed);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  release_ = true;
  for (auto& t : slow) t.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(slowSent[i], 0);
    EXPECT_EQ(slowStatus[i], 0);
  }
  ASSERT_EQ(Send(ServiceComms::HealthCheck), 0);
  EXPECT_EQ(status_, 0);
}

TEST_F(CommandServerLimits, TwoSlowHandlersRunWhileAThirdIsAnswered) {
  StartWithTwoSlowHandlers();
  std::thread a([&] {
    int32_t s;
    std::string r;
    ServiceComms::SendCommand(socket_, 10000, ServiceComms::MemoryDump, "", s, r);
  });
  std::thread b([&] {
    int32_t s;
    std::string r;
    ServiceComms::SendCommand(socket_, 10000, ServiceComms::Diagnostics, "", s, r);
  });
  const bool started = WaitRunning(2);
  EXPECT_TRUE(started) << running_ << " of the two slow handlers started";
  if (started) {
    EXPECT_EQ(Send(ServiceComms::HealthCheck), 0);
    EXPECT_EQ(status_, 0);
  }
  release_ = true;
  a.join();
  b.join();
}

TEST_F(CommandServerLimits, SlowAndIdleClientsHoldNobodyElse) {
  ServiceComms::SetLimits(0, 300);
  RegisterHealthCheck();
  ASSERT_EQ(ServiceComms::StartAt(socket_), 0);
  // One idle, one that sent half a header, one that announced more payload than it sent.
  std::vector<int> stalled = {Connect(), Connect(), Connect()};
  ASSERT_EQ(::send(stalled[1], "\x01\x00", 2, 0), 2);
  ASSERT_EQ(::send(stalled[2], "\x01\x05\x00\x0c\x01", 5, 0), 5);
  const auto start = Clock::now();
  ASSERT_EQ(Send(ServiceComms::HealthCheck), 0);
  EXPECT_EQ(status_, 0);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(250));
  // After the deadline each is closed without a reply.
  for (int fd : stalled) {
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
    ::close(fd);
  }
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(250));
}

TEST_F(CommandServerLimits, NothingIsSentToAListenerOfAnotherUser) {
  ASSERT_EQ(geteuid(), 0u) << "needs root to listen as another user";
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0777), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    // Ends the child should the client never connect.
    ::alarm(20);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(90);
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0)
      _exit(91);
    ::chmod(socket_.c_str(), 0777);
    if (::write(ready[1], "r", 1) != 1) _exit(92);
    int fd = ::accept(listener, nullptr, nullptr);
    char bytes[64];
    // The exit status counts what the client sent.
    ssize_t got = ::recv(fd, bytes, sizeof bytes, 0);
    _exit(got < 0 ? 93 : static_cast<int>(got));
  }
  // Only the child holds the writing end: a child that ends before it listens ends the read.
  ::close(ready[1]);
  char byte;
  const ssize_t told = ::read(ready[0], &byte, 1);
  ::close(ready[0]);
  int wstatus = 0;
  if (told != 1) {
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    FAIL() << "the listener of user 65534 never listened at " << socket_ << ": exit status "
           << (WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1)
           << " (90 setuid, 91 bind or listen: can that user reach the folder?)";
  }
  EXPECT_EQ(Send(ServiceComms::StopService, R"({"uninstall":false})"), StatusCode::NotPermitted);
  EXPECT_EQ(status_, 12345);
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus)) << "wait status " << wstatus;
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}

TEST_F(CommandServerLimits, AHandlerCallingItsOwnServiceAtTheLimitIsToldAtOnce) {
  ServiceComms::SetLimits(1, 0);
  ASSERT_EQ(ServiceComms::RegisterHandler(ServiceComms::WriteMetrics,
                                          [](const std::string&, std::string&) { return Ok(); }),
            0);
  const std::string socket = socket_;
  ASSERT_EQ(ServiceComms::RegisterHandler(
                ServiceComms::Diagnostics,
                [socket](const std::string&, std::string&) -> StatusCode {
                  int32_t status = -1;
                  std::string reply;
                  const StatusCode sent = ServiceComms::SendCommand(
                      socket, 5000, ServiceComms::WriteMetrics, "", status, reply);
                  return sent != 0 ? sent : StatusCode(status);
                }),
            0);
  ASSERT_EQ(ServiceComms::StartAt(socket_), 0);
  const auto start = Clock::now();
  ASSERT_EQ(Send(ServiceComms::Diagnostics, std::string(1, '\0')), 0);
  EXPECT_EQ(status_, StatusCode::CreateThreadFailed);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
}

size_t ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

uint64_t CpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  uint64_t ticks = 0;
  // utime and stime are fields 14 and 15; the state (field 3) comes first.
  for (int number = 3; number <= 15 && (fields >> field); ++number) {
    if (number >= 14) ticks += std::stoull(field);
  }
  return ticks;
}

TEST_F(CommandServerLimits, ThousandsOfIdleConnectionsNeedNoThreads) {
  constexpr int kIdle = 3000;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max < 2 * kIdle + 100) GTEST_SKIP() << "descriptor limit too low";
  const rlimit saved = files;
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  RegisterHealthCheck();
  ASSERT_EQ(ServiceComms::StartAt(socket_), 0);
  const size_t threadsBefore = ThreadCount();
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) idle.push_back(Connect());
  // A full backlog is refused at once (Pending): the client tries again.
  const auto start = Clock::now();
  StatusCode sent = Send(ServiceComms::HealthCheck);
  while (sent == StatusCode::Pending && Clock::now() - start < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sent = Send(ServiceComms::HealthCheck);
  }
  ASSERT_EQ(sent, 0);
  EXPECT_EQ(status_, 0);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(ServiceComms::kDefaultReadDeadlineMs));
  EXPECT_LE(ThreadCount(), threadsBefore + ServiceComms::kDefaultMaxHandlers);
  for (int fd : idle) ::close(fd);
  ServiceComms::Shutdown();
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(CommandServerLimits, OutOfDescriptorsTheServerRestsAndRecovers) {
  Child service([this] {
    Log::AddHandler(LogError, &Logging::StdoutHandler);
    if (ServiceComms::RegisterHandler(ServiceComms::HealthCheck, [](const std::string&,
                                                                   std::string&) {
          return Ok();
        }) != 0 ||
        ServiceComms::StartAt(socket_) != 0)
      return 1;
    std::vector<int> filler;
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      filler.push_back(fd);
    }
    std::printf("full\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (int fd : filler) ::close(fd);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return 0;
  });
  ASSERT_TRUE(service.WaitForText("full")) << service.Output();
  std::thread client([this] { Send(ServiceComms::HealthCheck, "", 5000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const uint64_t before = CpuTicks(service.Pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const uint64_t used = CpuTicks(service.Pid()) - before;
  const long perSecond = ::sysconf(_SC_CLK_TCK);
  EXPECT_LT(used * 10, static_cast<uint64_t>(perSecond)) << used << " ticks in one second";
  client.join();
  EXPECT_EQ(status_, 0);
  service.Signal(SIGKILL);
  service.Finish();
  EXPECT_NE(service.Find("Unable to accept local commands for now"), std::string::npos)
      << service.Output();
}

}  // namespace
