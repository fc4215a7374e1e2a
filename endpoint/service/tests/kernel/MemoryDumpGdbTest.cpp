#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "MemoryDump.h"
#include "ServiceComms.h"
#include "support/FakePeer.h"

// GCC names the address sanitizer with a macro, clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define MEMORY_DUMP_TEST_ADDRESS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MEMORY_DUMP_TEST_ADDRESS_SANITIZED 1
#endif
#endif
#ifndef MEMORY_DUMP_TEST_ADDRESS_SANITIZED
#define MEMORY_DUMP_TEST_ADDRESS_SANITIZED 0
#endif

namespace {

// A service process with the dump and health-check commands; it runs until it is killed.
[[noreturn]] void ServeDumps(const std::string& socket, const std::string& dumpPath) {
  MemoryDump::DumpHost host = MemoryDump::ServiceDumpHost();
  host.stopFanotify = [] {};
  host.dumpFilePath = [dumpPath](std::string& path) {
    path = dumpPath;
    return StatusCode(StatusCode::Success);
  };
  static MemoryDump::Dumper* dumper = new MemoryDump::Dumper(MemoryDump::DumpSettings{}, host);
  ServiceComms::RegisterHandler(ServiceComms::MemoryDump,
                                [](const std::string& request, std::string& reply) {
                                  return dumper->Handle(request, reply);
                                });
  ServiceComms::RegisterHandler(ServiceComms::HealthCheck, [](const std::string&, std::string&) {
    return StatusCode(StatusCode::Success);
  });
  if (ServiceComms::StartAt(socket) != StatusCode::Success) ::_exit(2);
  for (;;) ::pause();
}

TEST(MemoryDumpGdb, TheDebuggerWritesAPrivateElfCoreAndTheServiceAnswersAfter) {
  if (::geteuid() != 0) GTEST_SKIP() << "attaching a debugger to the service needs root";
  if (::access("/usr/bin/gdb", X_OK) != 0) GTEST_SKIP() << "no debugger at /usr/bin/gdb";
#if MEMORY_DUMP_TEST_ADDRESS_SANITIZED
  GTEST_SKIP() << "the address sanitizer's shadow memory makes a core of terabytes";
#endif
  TempDir dir;
  const std::string socket = dir / "comms";
  const std::string dumpPath = dir / "norvaneendpoint.dmp";
  const pid_t service = ::fork();
  ASSERT_GE(service, 0);
  if (service == 0) ServeDumps(socket, dumpPath);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::access(socket.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  MemoryDump::MemoryDumpRequest request;
  int32_t status = -1;
  std::string reply;
  const StatusCode sent = ServiceComms::SendCommand(socket, 130000, ServiceComms::MemoryDump,
                                                    request.Encode(), status, reply);
  int32_t health = -1;
  std::string ignored;
  const StatusCode asked = ServiceComms::SendCommand(
      socket, 5000, ServiceComms::HealthCheck, std::string("\x01\0\0\0", 4), health, ignored);
  ::kill(service, SIGKILL);
  ::waitpid(service, nullptr, 0);

  ASSERT_EQ(sent, StatusCode::Success);
  ASSERT_EQ(status, StatusCode::Success) << reply;
  EXPECT_EQ(reply, dumpPath);
  std::ifstream core(dumpPath, std::ios::binary);
  char magic[4] = {};
  core.read(magic, 4);
  struct stat st {};
  ASSERT_EQ(::stat(dumpPath.c_str(), &st), 0);
  EXPECT_EQ(std::string(magic, 4), "\x7f" "ELF") << st.st_size << " bytes";
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(asked, StatusCode::Success);
  EXPECT_EQ(health, 0);
}

}  // namespace
