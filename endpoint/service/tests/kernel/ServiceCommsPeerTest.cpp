#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "ServiceComms.h"
#include "support/FakePeer.h"

namespace {

// Runs one status request as the nobody user in a child; its exit code carries the outcome:
// 0 exchange refused, 1 answered with command status Denied, 2 anything else.
int RequestAsNobody(const std::string& socket) {
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int32_t status = 0;
    std::string reply;
    StatusCode sent =
        ServiceComms::SendCommand(socket, 2000, ServiceComms::Status, "", status, reply);
    if (sent == StatusCode::Denied) ::_exit(0);
    ::_exit(sent == 0 && status == StatusCode::Denied ? 1 : 2);
  }
  int wstatus = 0;
  ::waitpid(child, &wstatus, 0);
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

TEST(ServiceCommsPeer, OnlyRootAndTheServiceUserAreServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  const std::string socket = dir / "comms";
  std::atomic<int> calls{0};
  ASSERT_EQ(ServiceComms::RegisterHandler(ServiceComms::Status, [&](const std::string&,
                                                                    std::string&) {
    ++calls;
    return StatusCode(StatusCode::Success);
  }), 0);
  ASSERT_EQ(ServiceComms::StartAt(socket), 0);

  // The socket's own mode keeps other users out.
  EXPECT_EQ(RequestAsNobody(socket), 0);
  // Past a loosened mode the peer's credentials still do.
  ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
  EXPECT_EQ(RequestAsNobody(socket), 1);
  EXPECT_EQ(calls, 0);

  int32_t status = -1;
  std::string reply;
  EXPECT_EQ(ServiceComms::SendCommand(socket, 2000, ServiceComms::Status, "", status, reply), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(calls, 1);
  ServiceComms::Shutdown();
  ServiceComms::RemoveAllHandlers();
}

}  // namespace
