#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>

#include "ServiceComms.h"
#include "support/FakePeer.h"

namespace {

using Clock = std::chrono::steady_clock;

class ServiceCommsTest : public testing::Test {
 protected:
  void TearDown() override {
    ServiceComms::Shutdown();
    ServiceComms::RemoveAllHandlers();
  }

  StatusCode Send(uint32_t timeoutMs, uint8_t command, const std::string& payload) {
    return ServiceComms::SendCommand(socket_, timeoutMs, command, payload, status_, reply_);
  }

  TempDir dir_;
  std::string socket_ = dir_ / "comms";
  int32_t status_ = 12345;
  std::string reply_ = "untouched";
};

TEST_F(ServiceCommsTest, HandlersAnswerWithTheirStatusAndReply) {
  std::mutex mutex;
  std::string seen;
  ASSERT_EQ(ServiceComms::RegisterHandler(
                ServiceComms::Status,
                [&](const std::string& request, std::string& reply) -> StatusCode {
                  std::lock_guard<std::mutex> lock(mutex);
                  seen = request;
                  reply = "reply to " + std::to_string(request.size());
                  return StatusCode::Timeout;
                }),
            0);
  ASSERT_EQ(ServiceComms::RegisterHandler(ServiceComms::WriteMetrics,
                                          [](const std::string&, std::string& reply) {
                                            reply.assign(ServiceComms::kMaxReplyPayload, 'r');
                                            return StatusCode(StatusCode::Success);
                                          }),
            0);
  ASSERT_EQ(ServiceComms::StartAt(socket_), 0);

  struct stat info;
  ASSERT_EQ(::stat(socket_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  for (size_t size : {size_t{0}, size_t{1}, ServiceComms::kMaxRequestPayload}) {
    SCOPED_TRACE(size);
    std::string payload(size, 'p');
    if (size > 0) payload[size - 1] = 'e';
    ASSERT_EQ(Send(1000, ServiceComms::Status, payload), 0);
    {
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_EQ(seen, payload);
    }
    EXPECT_EQ(status_, StatusCode::Timeout);
    EXPECT_EQ(reply_, "reply to " + std::to_string(size));
  }
  ASSERT_EQ(Send(1000, ServiceComms::WriteMetrics, ""), 0);
  EXPECT_EQ(status_, 0);
  EXPECT_EQ(reply_.size(), ServiceComms::kMaxReplyPayload);

  // An id without a handler, the liveness probe included, is answered "not found".
  ASSERT_EQ(Send(0, ServiceComms::Probe, ""), 0);
  EXPECT_EQ(status_, StatusCode::NotFound);
  EXPECT_EQ(reply_, "");
}

TEST_F(ServiceCommsTest, TooBigRequestIsRefusedBeforeConnecting) {
  std::atomic<bool> connected{false};
  FakePeer peer(socket_, [&](int) { connected = true; });
  EXPECT_EQ(Send(1000, ServiceComms::Status, std::string(ServiceComms::kMaxRequestPayload + 1, 'x')),
            StatusCode::TooBig);
  EXPECT_EQ(ServiceComms::SendCommand(std::string(200, 'a'), 1000, ServiceComms::Status, "",
                                      status_, reply_),
            StatusCode::NameTooBig);
  EXPECT_FALSE(connected);
  EXPECT_EQ(status_, 12345);
}

TEST_F(ServiceCommsTest, NoServiceIsDeniedAtOnce) {
  auto start = Clock::now();
  EXPECT_EQ(Send(60000, ServiceComms::Status, ""), StatusCode::Denied);
  // A socket file that nobody listens on any more.
  ASSERT_EQ(ServiceComms::StartAt(socket_), 0);
  ServiceComms::Shutdown();
  EXPECT_EQ(::access(socket_.c_str(), F_OK), -1);
  { FakePeer stale(socket_, [](int) {}); }
  EXPECT_EQ(::access(socket_.c_str(), F_OK), 0);
  EXPECT_EQ(Send(60000, ServiceComms::Status, ""), StatusCode::Denied);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(status_, 12345);
  EXPECT_EQ(reply_, "untouched");
}

TEST_F(ServiceCommsTest, BadRepliesFromAPeer) {
  const struct {
    const char* what;
    std::string bytes;
    StatusCode expected;
  } cases[] = {
      {"version 2", FakePeer::Reply(2, 0, 0, ""), StatusCode::CommandIsInvalid},
      {"65529 bytes announced", FakePeer::Reply(1, 65529, 0, ""), StatusCode::CommandIsInvalid},
      {"short header", FakePeer::Reply(1, 0, 0, "").substr(0, 3), StatusCode::IoError},
      {"short payload", FakePeer::Reply(1, 10, 0, "abc"), StatusCode::IoError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(socket_.c_str());
    FakePeer peer(socket_, [&](int fd) {
      unsigned command;
      std::string payload;
      if (FakePeer::ReadRequest(fd, command, payload)) FakePeer::WriteAll(fd, c.bytes);
    });
    auto start = Clock::now();
    EXPECT_EQ(Send(30000, ServiceComms::Status, "q"), c.expected);
    // A peer that hangs up is not waited for.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(status_, 12345);
    EXPECT_EQ(reply_, "untouched");
  }
}

TEST_F(ServiceCommsTest, SilentPeerEndsInAnIoErrorAfterTheTimeOutAndGrace) {
  FakePeer peer(socket_, [](int fd) {
    unsigned command;
    std::string payload;
    FakePeer::ReadRequest(fd, command, payload);
    char byte;
    while (::read(fd, &byte, 1) > 0) {
    }
  });
  auto start = Clock::now();
  EXPECT_EQ(Send(0, ServiceComms::Status, ""), StatusCode::IoError);
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(10));
}

TEST_F(ServiceCommsTest, ServerIgnoresRequestsOfAnotherVersionOrUnknownIds) {
  std::atomic<int> calls{0};
  for (uint8_t id = 1; id <= 13; ++id) {
    ASSERT_EQ(ServiceComms::RegisterHandler(id, [&](const std::string&, std::string&) {
      ++calls;
      return StatusCode(StatusCode::Success);
    }), 0);
  }
  EXPECT_EQ(ServiceComms::RegisterHandler(0, [](const std::string&, std::string&) {
              return StatusCode(StatusCode::Success);
            }),
            StatusCode::InvalidParameter);
  EXPECT_EQ(ServiceComms::RegisterHandler(14, [](const std::string&, std::string&) {
              return StatusCode(StatusCode::Success);
            }),
            StatusCode::InvalidParameter);
  EXPECT_EQ(ServiceComms::RegisterHandler(4, [](const std::string&, std::string&) {
              return StatusCode(StatusCode::Success);
            }),
            StatusCode::AlreadyExists);
  ASSERT_EQ(ServiceComms::StartAt(socket_), 0);
  EXPECT_EQ(Send(0, 0, ""), StatusCode::IoError);
  EXPECT_EQ(Send(0, 14, ""), StatusCode::IoError);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(Send(0, 13, ""), 0);
  EXPECT_EQ(calls, 1);
}

TEST_F(ServiceCommsTest, HandlerMaySendToItsOwnService) {
  ASSERT_EQ(ServiceComms::RegisterHandler(ServiceComms::WriteMetrics,
                                          [](const std::string&, std::string& reply) {
                                            reply = "metrics";
                                            return StatusCode(StatusCode::Success);
                                          }),
            0);
  std::string socket = socket_;
  ASSERT_EQ(ServiceComms::RegisterHandler(
                ServiceComms::Diagnostics,
                [socket](const std::string&, std::string& reply) -> StatusCode {
                  int32_t status = -1;
                  StatusCode sent = ServiceComms::SendCommand(
                      socket, 5000, ServiceComms::WriteMetrics, "", status, reply);
                  return sent != 0 ? sent : StatusCode(status);
                }),
            0);
  ASSERT_EQ(ServiceComms::StartAt(socket_), 0);
  ASSERT_EQ(Send(5000, ServiceComms::Diagnostics, std::string(1, '\0')), 0);
  EXPECT_EQ(status_, 0);
  EXPECT_EQ(reply_, "metrics");
}

TEST_F(ServiceCommsTest, StartRefusesWhileAnotherServerAnswers) {
  ASSERT_EQ(ServiceComms::StartAt(socket_), 0);
  EXPECT_EQ(ServiceComms::StartAt(socket_), StatusCode::AlreadyRunning);
  ServiceComms::Shutdown();

  FakePeer live(socket_, [](int fd) {
    unsigned command;
    std::string payload;
    if (FakePeer::ReadRequest(fd, command, payload) && command == ServiceComms::Probe)
      FakePeer::WriteAll(fd, FakePeer::Reply(1, 0, StatusCode::NotFound, ""));
  });
  EXPECT_EQ(ServiceComms::StartAt(socket_), StatusCode::AlreadyRunning);
}

TEST_F(ServiceCommsTest, ShutdownWaitsForTheHandlerUnderWay) {
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  ASSERT_EQ(ServiceComms::RegisterHandler(ServiceComms::SendMetadata,
                                          [&](const std::string&, std::string&) {
                                            started = true;
                                            std::this_thread::sleep_for(
                                                std::chrono::milliseconds(300));
                                            finished = true;
                                            return StatusCode(StatusCode::Success);
                                          }),
            0);
  ASSERT_EQ(ServiceComms::StartAt(socket_), 0);
  std::thread client([&] { Send(5000, ServiceComms::SendMetadata, ""); });
  while (!started) std::this_thread::yield();
  ServiceComms::Shutdown();
  EXPECT_TRUE(finished);
  client.join();
  EXPECT_EQ(status_, 0);
}

}  // namespace
