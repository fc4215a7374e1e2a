#include "ServiceComms.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "InstallPaths.h"
#include "TraceStatus.h"

namespace ServiceComms {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kVersion = 1;
constexpr size_t kRequestHeaderSize = 4;
constexpr size_t kReplyHeaderSize = 7;
constexpr uint8_t kLastCommandId = 13;
// A reply may come late; a client that sends nothing must not hold a dispatch thread for long.
constexpr std::chrono::milliseconds kReplyGrace{1000};
constexpr std::chrono::milliseconds kServerPatience{5000};

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { Reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Ready, or the deadline passed (then false). Hang-ups count as ready: the next call tells.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

StatusCode ReadExact(int fd, uint8_t* data, size_t size, Clock::time_point deadline) {
  size_t done = 0;
  while (done < size) {
    ssize_t got = ::recv(fd, data + done, size - done, 0);
    if (got > 0) {
      done += static_cast<size_t>(got);
      continue;
    }
    if (got == 0) NV_RETURN_TRACED(StatusCode::IoError);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) NV_RETURN_SYSTEM(StatusCode::IoError, errno);
    if (!WaitFor(fd, POLLIN, deadline)) NV_RETURN_TRACED(StatusCode::IoError);
  }
  return StatusCode::Success;
}

StatusCode WriteAll(int fd, const uint8_t* data, size_t size, Clock::time_point deadline) {
  size_t done = 0;
  while (done < size) {
    ssize_t sent = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (sent >= 0) {
      done += static_cast<size_t>(sent);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) NV_RETURN_SYSTEM(StatusCode::IoError, errno);
    if (!WaitFor(fd, POLLOUT, deadline)) NV_RETURN_TRACED(StatusCode::IoError);
  }
  return StatusCode::Success;
}

void PutU16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

uint16_t GetU16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }

StatusCode MakeAddress(const std::filesystem::path& path, sockaddr_un& address) {
  const std::string& text = path.native();
  address = {};
  address.sun_family = AF_UNIX;
  if (text.empty() || text.size() >= sizeof address.sun_path)
    NV_RETURN_TRACED(StatusCode::NameTooBig);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return StatusCode::Success;
}

struct Server {
  std::shared_mutex handlersLock;
  std::map<uint8_t, Handler> handlers;

  std::mutex lifeLock;  // Start and Shutdown
  int listenFd = -1;
  int wake[2] = {-1, -1};
  std::filesystem::path path;
  std::thread acceptThread;

  std::mutex dispatchLock;
  std::condition_variable dispatchDone;
  size_t dispatching = 0;
};

// Never destroyed: detached dispatch threads may still be returning at exit.
Server& TheServer() {
  static Server* server = new Server();
  return *server;
}

// Thread names are cut to the 15 characters that the kernel keeps.
void NameThread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

bool PeerAllowed(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
  return peer.uid == 0 || peer.uid == ::geteuid();
}

StatusCode WriteReply(int fd, int32_t status, const std::string& payload) {
  uint8_t header[kReplyHeaderSize];
  header[0] = kVersion;
  PutU16(header + 1, static_cast<uint16_t>(payload.size()));
  uint32_t bits = static_cast<uint32_t>(status);
  for (int i = 0; i < 4; ++i) header[3 + i] = static_cast<uint8_t>(bits >> (8 * i));
  Clock::time_point deadline = Clock::now() + kServerPatience;
  StatusCode result = WriteAll(fd, header, sizeof header, deadline);
  if (result == StatusCode::Success && !payload.empty())
    result = WriteAll(fd, reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
                      deadline);
  return result;
}

void ServeConnection(int fd) {
  Descriptor connection(fd);
  if (!PeerAllowed(fd)) {
    NV_LOG(LogWarning, "Refused a local command from another user");
    WriteReply(fd, StatusCode::Denied, std::string());
    return;
  }
  Clock::time_point deadline = Clock::now() + kServerPatience;
  uint8_t header[kRequestHeaderSize];
  if (ReadExact(fd, header, sizeof header, deadline) != StatusCode::Success) return;
  const uint8_t command = header[3];
  // A request of another version or with an unknown id is not answered.
  if (header[0] != kVersion || command < 1 || command > kLastCommandId) return;
  std::string request(GetU16(header + 1), '\0');
  if (!request.empty() &&
      ReadExact(fd, reinterpret_cast<uint8_t*>(request.data()), request.size(), deadline) !=
          StatusCode::Success)
    return;

  Server& server = TheServer();
  std::string reply;
  StatusCode status = StatusCode::NotFound;
  {
    std::shared_lock<std::shared_mutex> lock(server.handlersLock);
    auto found = server.handlers.find(command);
    if (found != server.handlers.end()) {
      try {
        status = found->second(request, reply);
      } catch (const std::bad_alloc&) {
        reply.clear();
        status = StatusCode::OutOfMemory;
      } catch (const std::exception&) {
        reply.clear();
        status = StatusCode::UnexpectedFailure;
      }
    }
  }
  if (reply.size() > kMaxReplyPayload) {
    NV_LOG(LogError, "Reply of local command %u is too big (%zu bytes)",
           static_cast<unsigned>(command), reply.size());
    reply.clear();
    status = StatusCode::TooBig;
  }
  WriteReply(fd, status, reply);
}

void Dispatch(int fd) {
  Server& server = TheServer();
  {
    std::lock_guard<std::mutex> lock(server.dispatchLock);
    ++server.dispatching;
  }
  try {
    std::thread([fd] {
      NameThread("ServiceCommsDispatchInstance");
      ServeConnection(fd);
      Server& owner = TheServer();
      std::lock_guard<std::mutex> lock(owner.dispatchLock);
      --owner.dispatching;
      owner.dispatchDone.notify_all();
    }).detach();
  } catch (const std::exception&) {
    ::close(fd);
    std::lock_guard<std::mutex> lock(server.dispatchLock);
    --server.dispatching;
    server.dispatchDone.notify_all();
  }
}

void AcceptLoop(int listenFd, int wakeFd) {
  NameThread("serviceCommsThread");
  for (;;) {
    pollfd entries[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      SystemStatus::Set(errno);
      NV_TRACE_SYSTEM(StatusCode::IoError);
      return;
    }
    if (entries[1].revents != 0) return;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    Dispatch(fd);
  }
}

}  // namespace

std::filesystem::path GetSocketPath() {
  return std::filesystem::path(InstallLib::GetCacheDirectory()) /
         "NorvaneEndpointServiceCommsSocket";
}

std::filesystem::path GetMetricsFilePath() {
  return std::filesystem::path(InstallLib::GetCacheDirectory()) / "NorvaneEndpointMetrics.json";
}

StatusCode SendCommand(const std::filesystem::path& socketPath, uint32_t timeoutMs,
                       uint8_t command, const std::string& payload, int32_t& commandStatus,
                       std::string& reply) {
  if (payload.size() > kMaxRequestPayload) NV_RETURN_TRACED(StatusCode::TooBig);
  sockaddr_un address;
  StatusCode status = MakeAddress(socketPath, address);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket.Get() < 0) NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    if (error == EAGAIN) NV_RETURN_SYSTEM(StatusCode::Pending, error);
    if (error == ENOENT || error == ECONNREFUSED || error == EACCES || error == ENOTDIR)
      NV_RETURN_SYSTEM(StatusCode::Denied, error);
    NV_RETURN_SYSTEM(StatusCode::ExternalFailure, error);
  }

  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(timeoutMs) + kReplyGrace;
  uint8_t header[kRequestHeaderSize] = {kVersion, 0, 0, command};
  PutU16(header + 1, static_cast<uint16_t>(payload.size()));
  status = WriteAll(socket.Get(), header, sizeof header, deadline);
  if (status == StatusCode::Success && !payload.empty())
    status = WriteAll(socket.Get(), reinterpret_cast<const uint8_t*>(payload.data()),
                      payload.size(), deadline);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);

  uint8_t replyHeader[kReplyHeaderSize];
  status = ReadExact(socket.Get(), replyHeader, sizeof replyHeader, deadline);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  const size_t length = GetU16(replyHeader + 1);
  if (replyHeader[0] != kVersion || length > kMaxReplyPayload)
    NV_RETURN_TRACED(StatusCode::CommandIsInvalid);
  std::string body(length, '\0');
  if (length != 0) {
    status = ReadExact(socket.Get(), reinterpret_cast<uint8_t*>(body.data()), length, deadline);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  }
  uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(replyHeader[3 + i]) << (8 * i);
  commandStatus = static_cast<int32_t>(bits);
  reply = std::move(body);
  return StatusCode::Success;
}

StatusCode SendCommand(uint32_t timeoutMs, uint8_t command, const std::string& payload,
                       int32_t& commandStatus, std::string& reply) {
  return SendCommand(GetSocketPath(), timeoutMs, command, payload, commandStatus, reply);
}

StatusCode RegisterHandler(uint8_t command, Handler handler) {
  if (command < 1 || command > kLastCommandId || !handler)
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  Server& server = TheServer();
  std::unique_lock<std::shared_mutex> lock(server.handlersLock);
  if (!server.handlers.emplace(command, std::move(handler)).second)
    NV_RETURN_TRACED(StatusCode::AlreadyExists);
  return StatusCode::Success;
}

void RemoveAllHandlers() {
  Server& server = TheServer();
  std::unique_lock<std::shared_mutex> lock(server.handlersLock);
  server.handlers.clear();
}

StatusCode Start() { return StartAt(GetSocketPath()); }

StatusCode StartAt(const std::filesystem::path& socketPath) {
  Server& server = TheServer();
  std::lock_guard<std::mutex> life(server.lifeLock);
  if (server.listenFd >= 0) NV_RETURN_TRACED(StatusCode::AlreadyRunning);
  sockaddr_un address;
  StatusCode status = MakeAddress(socketPath, address);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);

  int32_t probeStatus = 0;
  std::string probeReply;
  if (SendCommand(socketPath, 0, Probe, std::string(), probeStatus, probeReply) ==
      StatusCode::Success) {
    NV_LOG(LogInfo,
           "Service comms socket cannot be created, valid server already exists. Is Zivededi "
           "already running?");
    NV_RETURN_TRACED(StatusCode::AlreadyRunning);
  }
  // Nobody answers there: whatever is left at the path is a stale socket.
  ::unlink(socketPath.c_str());

  Descriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (listener.Get() < 0) NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
  if (::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
  // Owner-only before anyone can connect: the commands stop the service and dump its memory.
  if (::chmod(socketPath.c_str(), 0600) != 0 || ::listen(listener.Get(), 16) != 0) {
    const int error = errno;
    ::unlink(socketPath.c_str());
    NV_RETURN_SYSTEM(StatusCode::ExternalFailure, error);
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    const int error = errno;
    ::unlink(socketPath.c_str());
    NV_RETURN_SYSTEM(StatusCode::ExternalFailure, error);
  }
  try {
    server.acceptThread = std::thread(AcceptLoop, listener.Get(), wake[0]);
  } catch (const std::exception&) {
    ::close(wake[0]);
    ::close(wake[1]);
    ::unlink(socketPath.c_str());
    NV_RETURN_TRACED(StatusCode::ThreadingError);
  }
  server.listenFd = listener.Release();
  server.wake[0] = wake[0];
  server.wake[1] = wake[1];
  server.path = socketPath;
  return StatusCode::Success;
}

void Shutdown() {
  Server& server = TheServer();
  std::lock_guard<std::mutex> life(server.lifeLock);
  if (server.listenFd < 0) return;
  const uint8_t byte = 1;
  while (::write(server.wake[1], &byte, 1) < 0 && errno == EINTR) {
  }
  server.acceptThread.join();
  ::close(server.listenFd);
  ::close(server.wake[0]);
  ::close(server.wake[1]);
  server.listenFd = -1;
  server.wake[0] = server.wake[1] = -1;
  ::unlink(server.path.c_str());
  std::unique_lock<std::mutex> lock(server.dispatchLock);
  server.dispatchDone.wait(lock, [&] { return server.dispatching == 0; });
}

}  // namespace ServiceComms
