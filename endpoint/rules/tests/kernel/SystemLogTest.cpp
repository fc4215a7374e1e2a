#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "EndUserNotification.h"
#include "Value.h"

namespace {

// In the child: a private /dev whose /dev/log is our datagram socket, then one notification
// through the real syslog(3). The received datagram goes back through the pipe.
[[noreturn]] void RunChild(int out) {
  if (unshare(CLONE_NEWNS) != 0) _exit(10);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(11);
  if (mount("tmpfs", "/dev", "tmpfs", 0, "size=64k,mode=0755") != 0) _exit(12);
  const int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, "/dev/log");
  if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) _exit(13);
  timeval timeout{5, 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

  EndUserNotification::SetSink(nullptr);
  EndUserNotificationConfig config;
  Value::Map response;
  EndUserNotification::Configure(&config, response);
  EndUserNotification::Request request;
  request.kind = EndUserNotification::Malware;
  request.action = EndUserNotification::Prevented;
  request.filePath = "/tmp/a/evil\n.bin";
  if (EndUserNotification::Show(request) != StatusCode::Success) _exit(14);

  char line[2048];
  const ssize_t length = recv(sock, line, sizeof(line), 0);
  if (length <= 0) _exit(15);
  if (write(out, line, static_cast<size_t>(length)) != length) _exit(16);
  _exit(0);
}

TEST(SystemLog, ANotificationReachesDevLogAsOneDaemonNoticeLine) {
  if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFds[0]);
    RunChild(pipeFds[1]);
  }
  close(pipeFds[1]);
  std::string received;
  char buffer[512];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof(buffer))) > 0;) received.append(buffer, n);
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) >= 10 && WEXITSTATUS(status) <= 12) {
    GTEST_SKIP() << "no private mount namespace with a tmpfs /dev here (step "
                 << WEXITSTATUS(status) << ")";
  }
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // <29>: facility daemon (3) times 8 plus priority notice (5).
  EXPECT_EQ(received.rfind("<29>", 0), 0u) << received;
  const std::string text = "Norvane Security prevented evil\\x0a.bin";
  ASSERT_GE(received.size(), text.size());
  EXPECT_EQ(received.substr(received.size() - text.size()), text) << received;
  EXPECT_EQ(received.find('\n'), std::string::npos);
}

}  // namespace
