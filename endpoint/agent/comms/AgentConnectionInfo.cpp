// Stage one of the connection: the agent's bootstrap socket and its StartUpInfo.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "AgentBootstrap.h"
#include "AgentComms.h"
#include "TraceStatus.h"
#include "norvane-agent-client.pb.h"

namespace AgentComms {
namespace {

constexpr size_t kStartUpInfoLimit = 1048576;

class Socket {
 public:
  ~Socket() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  StatusCode Create() {
    Close();
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
    return StatusCode::Success;
  }
  StatusCode Connect(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) NV_RETURN_TRACED(StatusCode::InvalidParameter);
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
    connected_ = true;
    return StatusCode::Success;
  }
  bool Connected() const { return fd_ >= 0 && connected_; }
  int Fd() const { return fd_; }

  // Reads until the peer closes, `want` bytes are held, or the peer stays silent for timeoutMs
  // (silent is then set); a stop ends the wait as well.
  ssize_t Read(char* out, size_t want, uint32_t timeoutMs, bool& silent) {
    constexpr uint32_t kSliceMs = 100;
    size_t held = 0;
    uint32_t quiet = 0;
    silent = false;
    while (held < want) {
      pollfd ready{fd_, POLLIN, 0};
      const int polled = poll(&ready, 1, static_cast<int>(std::min(kSliceMs, timeoutMs)));
      if (polled < 0 && errno == EINTR) continue;
      if (polled < 0) return -1;
      if (polled == 0) {
        quiet += std::min(kSliceMs, timeoutMs);
        if (quiet < timeoutMs && !Comms().stopping) continue;
        silent = true;
        break;
      }
      quiet = 0;
      const ssize_t n = recv(fd_, out + held, want - held, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) break;
      held += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(held);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

bool StopRequested() { return Comms().stopping || StopEvent.IsStopped(); }

}  // namespace

StatusCode Bootstrap(proto::StartUpInfo& info) {
  State& state = Comms();
  const Timings& timings = state.timings;
  Socket sock;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    if (sock.Create() != StatusCode::Success) {
      NV_LOG(LogInfo, "Failed to create bootstrap socket");
    } else {
      bool done = false;
      for (const std::string& path : state.bootstrapPaths) {
        if (sock.Connect(path) == StatusCode::Success) {
          done = true;
          break;
        }
      }
      if (done) break;
      NV_LOG(LogInfo, "Failed to connect bootstrap socket");
    }
    if (attempt == 5) break;
    state.wakeEvent.Wait(timings.connectRetryMs);
    if (StopRequested()) {
      NV_LOG(LogInfo, "Aborting due to shutdown");
      break;
    }
  }
  if (!sock.Connected()) NV_RETURN_TRACED(StatusCode::NotFound);

  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(sock.Fd(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
    NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
  if (peer.uid != 0) {
    NV_LOG(LogError, "Agent process is not root/admin or validation failed, disconnecting");
    NV_RETURN_TRACED(StatusCode::NotRoot);
  }
  state.agentPid = peer.pid;
  NV_LOG(LogInfo, "Validated agent (%d) is root/admin", peer.pid);

  if (StopRequested()) NV_RETURN_TRACED(StatusCode::InvalidFormat);
  std::string buffer(kStartUpInfoLimit + 1, '\0');
  size_t held = 0;
  for (int read = 1; read <= 5; ++read) {
    bool silent = false;
    const ssize_t n = sock.Read(buffer.data() + held, kStartUpInfoLimit - held, timings.bootstrapReadMs, silent);
    if (n < 0) NV_RETURN_TRACED(StatusCode::ErrorRetrievingActiveNetworkConnections);
    held += static_cast<size_t>(n);
    if (held > 0) {
      info.Clear();
      if (info.ParseFromArray(buffer.data(), static_cast<int>(held))) return StatusCode::Success;
    }
    // A peer that neither writes nor closes would hold the thread, and the stop, for good.
    if (silent) break;
    if (read == 5) break;
    state.wakeEvent.Wait(timings.bootstrapReadPauseMs);
    if (StopRequested()) break;
  }
  NV_RETURN_TRACED(StatusCode::InvalidFormat);
}

}  // namespace AgentComms
