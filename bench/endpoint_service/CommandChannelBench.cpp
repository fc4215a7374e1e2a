#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ServiceComms.h"
#include "StatusCommand.h"
#include "Value.h"

namespace {

const std::string& Folder() {
  static const std::string folder = [] {
    char name[] = "/tmp/comms-bench-XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    return std::string(name);
  }();
  return folder;
}

sockaddr_un Address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// A policy response of the size an applied policy leaves: 24 actions and the artifacts.
std::string PolicyResponseJson() {
  std::string actions;
  for (int i = 0; i < 24; ++i) {
    if (i) actions += ",";
    actions += "{\"name\":\"configure_action_" + std::to_string(i) +
               "\",\"status\":\"success\",\"message\":\"Successfully configured the "
               "component number " + std::to_string(i) + "\"}";
  }
  return "{\"@timestamp\":\"2026-12-15T19:00:00.000Z\",\"agent\":{\"id\":"
         "\"0b5cd2a2-7ea4-4f0e-9d2a-7c4b7b1c5e11\"},\"Zivededi\":{\"policy\":{\"applied\":{"
         "\"id\":\"8d1c4f7e-policy\",\"name\":\"Default\",\"version\":\"12\","
         "\"endpoint_policy_version\":\"7\",\"status\":\"success\",\"artifacts\":{"
         "\"global\":{\"snapshot\":\"latest\",\"channel\":\"stable\",\"manifest_type\":"
         "\"stable\",\"update_age\":0,\"version\":\"1.0.2417\"}},\"actions\":[" +
         actions + "]}},\"state\":{\"isolation\":false}}}";
}

StatusCode AnswerStatus(const std::string& request, std::string& reply) {
  static const auto* sources = [] {
    auto* s = new ServiceCommsFunctions::StatusSources;
    static const std::string response = PolicyResponseJson();
    s->testModeActive = [] { return false; };
    s->agentConnected = [] { return true; };
    s->agentPid = [] { return 4242; };
    s->storedResponse = [] {
      PolicyConfig::StoredPolicyResponse stored;
      stored.document.ParseJson(response, false);
      return stored;
    };
    return s;
  }();
  return ServiceCommsFunctions::HandleStatusWith(*sources, request, reply);
}

const std::string& CommandSocket() {
  static const std::string path = [] {
    std::string socket = Folder() + "/comms";
    // Room for every client thread: a client sends its next request while the handler of the
    // last one still counts until its reply is written.
    ServiceComms::SetLimits(64, 0);
    ServiceComms::RegisterHandler(ServiceComms::HealthCheck,
                                  [](const std::string&, std::string&) {
                                    return StatusCode(StatusCode::Success);
                                  });
    ServiceComms::RegisterHandler(ServiceComms::Status, &AnswerStatus);
    if (ServiceComms::StartAt(socket) != StatusCode::Success) std::abort();
    return socket;
  }();
  return path;
}

bool ReadExact(int fd, char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t got = ::read(fd, data + done, size - done);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// The floor: one connection per request to a server that answers in its accepting thread.
const std::string& EchoSocket() {
  static const std::string path = [] {
    std::string socket = Folder() + "/echo";
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = Address(socket);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, SOMAXCONN) != 0)
      std::abort();
    std::thread([listener] {
      for (;;) {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        char request[8];
        if (ReadExact(fd, request, 8)) {
          const char reply[7] = {1, 0, 0, 0, 0, 0, 0};
          if (::write(fd, reply, sizeof reply) < 0) {
          }
        }
        ::close(fd);
      }
    }).detach();
    return socket;
  }();
  return path;
}

const std::string kVersion("\x01\x00\x00\x00", 4);

void BM_HealthCheckRoundTrip(benchmark::State& state) {
  const std::string& socket = CommandSocket();
  for (auto _ : state) {
    int32_t status = -1;
    std::string reply;
    if (ServiceComms::SendCommand(socket, 1000, ServiceComms::HealthCheck, kVersion, status,
                                  reply) != StatusCode::Success ||
        status != 0) {
      state.SkipWithError("health check failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HealthCheckRoundTrip)->Threads(1)->Threads(16)->UseRealTime();

void BM_StatusRoundTrip(benchmark::State& state) {
  const std::string& socket = CommandSocket();
  for (auto _ : state) {
    int32_t status = -1;
    std::string reply;
    if (ServiceComms::SendCommand(socket, 1000, ServiceComms::Status, std::string(), status,
                                  reply) != StatusCode::Success ||
        status != 0 || reply.size() < 2000) {
      state.SkipWithError("status failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatusRoundTrip)->Threads(1)->Threads(16)->UseRealTime();

void BM_BareUnixSocketEcho(benchmark::State& state) {
  const sockaddr_un address = Address(EchoSocket());
  const char request[8] = {1, 4, 0, 12, 1, 0, 0, 0};
  for (auto _ : state) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    char reply[7];
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::write(fd, request, sizeof request) != sizeof request || !ReadExact(fd, reply, 7)) {
      ::close(fd);
      state.SkipWithError("echo failed");
      break;
    }
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareUnixSocketEcho)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
