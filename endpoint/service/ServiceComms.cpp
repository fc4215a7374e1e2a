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
#include <deque>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>
#include <algorithm>

#include "Condition.h"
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
// How long accepting rests when the process or the system runs out of descriptors or memory.
constexpr std::chrono::milliseconds kShortagePause{100};
constexpr std::chrono::seconds kIdleThreadLife{10};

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

// Waits before each read: the reply is not there yet when the read starts.
StatusCode ReadExact(int fd, uint8_t* data, size_t size, Clock::time_point deadline) {
  size_t done = 0;
  while (done < size) {
    if (!WaitFor(fd, POLLIN, deadline)) NV_RETURN_TRACED(StatusCode::IoError);
    ssize_t got = ::recv(fd, data + done, size - done, 0);
    if (got > 0) {
      done += static_cast<size_t>(got);
      continue;
    }
    if (got == 0) NV_RETURN_TRACED(StatusCode::IoError);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    NV_RETURN_SYSTEM(StatusCode::IoError, errno);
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

struct Job {
  int fd;
  uint8_t command;
  std::string request;
};

// A connection whose request is still coming in; the leading thread reads them all, so a slow
// client holds nothing but its own descriptor, and only until its deadline.
struct Incoming {
  int fd;
  Clock::time_point deadline;
  uint8_t header[kRequestHeaderSize];
  size_t headerBytes = 0;
  std::string payload;
  size_t payloadBytes = 0;
  // Another user's request is still read whole before it is refused: closing with its bytes
  // unread resets the connection, and the peer would never see the refusal.
  bool refused = false;
};

struct Server {
  std::shared_mutex handlersLock;
  std::map<uint8_t, Handler> handlers;

  std::mutex lifeLock;  // Start and Shutdown
  int listenFd = -1;
  int wake[2] = {-1, -1};
  std::filesystem::path path;
  std::atomic<bool> stopping{false};
  std::atomic<size_t> maxHandlers{kDefaultMaxHandlers};
  std::atomic<uint32_t> readDeadlineMs{kDefaultReadDeadlineMs};

  // One thread at a time leads: it waits on the socket and reads the requests. The one that
  // completes a request hands the lead on and runs the handler itself, so that a client waits
  // for no thread but that one. The counts are under threadLock.
  std::mutex threadLock;
  std::condition_variable leadFree;
  std::condition_variable threadsDone;
  bool led = false;
  bool ending = false;  // the leader saw the stop: every thread leaves
  size_t followers = 0;
  size_t running = 0;  // handlers under way
  size_t threads = 0;

  // The leader's alone.
  std::vector<Incoming> incoming;
  std::deque<Job> ready;
  Clock::time_point pausedUntil{};
  bool shortageLogged = false;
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

// Once the service is asked to stop, new requests are only told so.
bool Stopping(const Server& server) { return server.stopping.load() || StopEvent.IsStopped(); }

bool PeerIsTrusted(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
  return peer.uid == 0 || peer.uid == ::geteuid();
}

StatusCode WriteReply(int fd, int32_t status, const std::string& payload,
                      Clock::time_point deadline) {
  uint8_t header[kReplyHeaderSize];
  header[0] = kVersion;
  PutU16(header + 1, static_cast<uint16_t>(payload.size()));
  uint32_t bits = static_cast<uint32_t>(status);
  for (int i = 0; i < 4; ++i) header[3 + i] = static_cast<uint8_t>(bits >> (8 * i));
  std::string bytes(reinterpret_cast<const char*>(header), sizeof header);
  bytes += payload;
  return WriteAll(fd, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), deadline);
}

thread_local std::function<void()>* tAfterReply = nullptr;

void RunHandler(int fd, uint8_t command, const std::string& request) {
  Descriptor connection(fd);
  Server& server = TheServer();
  std::string reply;
  std::function<void()> afterReply;
  StatusCode status = StatusCode::NotFound;
  if (Stopping(server)) {
    status = StatusCode::Canceled;
  } else {
    std::shared_lock<std::shared_mutex> lock(server.handlersLock);
    auto found = server.handlers.find(command);
    if (found != server.handlers.end()) {
      tAfterReply = &afterReply;
      try {
        status = found->second(request, reply);
      } catch (const std::bad_alloc&) {
        reply.clear();
        status = StatusCode::OutOfMemory;
      } catch (const std::exception&) {
        reply.clear();
        status = StatusCode::UnexpectedFailure;
      }
      tAfterReply = nullptr;
    }
  }
  // The client takes at most kMaxReplyPayload bytes: a longer reply is not sent at all.
  if (reply.size() > kMaxReplyPayload) {
    NV_LOG(LogError, "Reply of local command %u is too big (%zu bytes)",
           static_cast<unsigned>(command), reply.size());
    reply.clear();
    status = StatusCode::TooBig;
  }
  const StatusCode written = WriteReply(fd, status, reply, Clock::now() + kServerPatience);
  if (written != StatusCode::Success) NV_TRACE_SET(written);
  connection.Reset();
  if (afterReply) afterReply();
}

// Answers at once from the accepting thread; a fresh connection always has room for it.
void Refuse(int fd, StatusCode status) {
  WriteReply(fd, status, std::string(), Clock::now());
  ::close(fd);
}

enum class ReadState { More, Done, Drop };

ReadState ReadSome(Incoming& in) {
  for (;;) {
    uint8_t* at;
    size_t want;
    if (in.headerBytes < kRequestHeaderSize) {
      at = in.header + in.headerBytes;
      want = kRequestHeaderSize - in.headerBytes;
    } else {
      if (in.payloadBytes == in.payload.size()) return ReadState::Done;
      at = reinterpret_cast<uint8_t*>(in.payload.data()) + in.payloadBytes;
      want = in.payload.size() - in.payloadBytes;
    }
    ssize_t got = ::recv(in.fd, at, want, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadState::More;
    if (got <= 0) {
      if (in.headerBytes < kRequestHeaderSize) {
        NV_LOG(LogError, "Failed to read command header");
      } else {
        NV_LOG(LogError, "Failed to read command data");
      }
      NV_LOG(LogInfo, "Bad format for ServiceComms message");
      return ReadState::Drop;
    }
    if (in.headerBytes < kRequestHeaderSize) {
      in.headerBytes += static_cast<size_t>(got);
      if (in.headerBytes < kRequestHeaderSize) continue;
      if (in.header[0] != kVersion) {
        NV_LOG(LogInfo, "Bad format for ServiceComms message");
        return ReadState::Drop;
      }
      const uint8_t command = in.header[3];
      if (command < 1 || command > kLastCommandId) {
        NV_LOG(LogInfo, "Invalid ServiceComms command message");
        return ReadState::Drop;
      }
      in.payload.assign(GetU16(in.header + 1), '\0');
    } else {
      in.payloadBytes += static_cast<size_t>(got);
    }
  }
}

bool IsResourceShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

enum class Role { None, Leader, Handler };
thread_local Role tRole = Role::None;

void TakeRole(Role role) {
  if (tRole == role) return;
  tRole = role;
  NameThread(role == Role::Leader ? "serviceCommsThread" : "ServiceCommsDispatchInstance");
}

// True when the request may run now (counted in running); otherwise it is answered here.
bool Admit(Server& server, const Job& job) {
  if (Stopping(server)) {
    Refuse(job.fd, StatusCode::Canceled);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(server.threadLock);
    if (server.running < server.maxHandlers.load()) {
      ++server.running;
      return true;
    }
  }
  NV_LOG(LogWarning, "Too many local commands at once; refusing command %u",
         static_cast<unsigned>(job.command));
  Refuse(job.fd, StatusCode::CreateThreadFailed);
  return false;
}

void Accept(Server& server) {
  for (int round = 0; round < 64; ++round) {
    int fd = ::accept4(server.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      if (error == EINTR || error == ECONNABORTED) continue;
      if (IsResourceShortage(error)) {
        if (!server.shortageLogged)
          NV_LOG(LogError, "Unable to accept local commands for now: %s", std::strerror(error));
        server.shortageLogged = true;
      } else {
        NV_LOG(LogError, "Unexpected failure accepting a local command: %s",
               std::strerror(error));
      }
      server.pausedUntil = Clock::now() + kShortagePause;
      return;
    }
    server.shortageLogged = false;
    Incoming in{};
    in.fd = fd;
    if (!PeerIsTrusted(fd)) {
      NV_LOG(LogWarning, "Refused a local command from another user");
      in.refused = true;
    }
    in.deadline = Clock::now() + std::chrono::milliseconds(server.readDeadlineMs.load());
    ReadState state = ReadSome(in);
    if (state == ReadState::Drop) {
      ::close(fd);
    } else if (state == ReadState::Done) {
      if (in.refused) {
        Refuse(fd, StatusCode::Denied);
      } else {
        server.ready.push_back(Job{fd, in.header[3], std::move(in.payload)});
      }
    } else {
      server.incoming.push_back(std::move(in));
    }
  }
}

// Until a request may run (true, job filled) or the server stops (false).
bool Lead(Server& server, Job& job) {
  std::vector<pollfd> entries;
  for (;;) {
    while (!server.ready.empty()) {
      Job next = std::move(server.ready.front());
      server.ready.pop_front();
      if (Admit(server, next)) {
        job = std::move(next);
        return true;
      }
    }
    const Clock::time_point now = Clock::now();
    const bool accepting = now >= server.pausedUntil;
    entries.clear();
    entries.push_back({server.wake[0], POLLIN, 0});
    entries.push_back({accepting ? server.listenFd : -1, POLLIN, 0});
    Clock::time_point next = accepting ? Clock::time_point::max() : server.pausedUntil;
    for (const Incoming& in : server.incoming) {
      entries.push_back({in.fd, POLLIN, 0});
      next = std::min(next, in.deadline);
    }
    int timeout = -1;
    if (next != Clock::time_point::max())
      timeout = static_cast<int>(std::max<int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(next - now).count()));
    if (::poll(entries.data(), entries.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      SystemStatus::Set(errno);
      NV_TRACE_SYSTEM(StatusCode::IoError);
      std::this_thread::sleep_for(kShortagePause);
      continue;
    }
    if (entries[0].revents != 0) {
      NV_LOG(LogInfo, "Completing service comms replies");
      for (const Incoming& in : server.incoming) ::close(in.fd);
      server.incoming.clear();
      for (const Job& left : server.ready) Refuse(left.fd, StatusCode::Canceled);
      server.ready.clear();
      return false;
    }

    // The entries of the requests follow the listener's, in the same order.
    size_t kept = 0;
    const Clock::time_point after = Clock::now();
    for (size_t i = 0; i < server.incoming.size(); ++i) {
      Incoming& in = server.incoming[i];
      ReadState state = ReadState::More;
      if (entries[i + 2].revents != 0) state = ReadSome(in);
      if (state == ReadState::More && after >= in.deadline) {
        NV_LOG(LogError, "Failed to read command header");
        NV_LOG(LogInfo, "Bad format for ServiceComms message");
        state = ReadState::Drop;
      }
      if (state == ReadState::More) {
        if (kept != i) server.incoming[kept] = std::move(in);
        ++kept;
      } else if (state == ReadState::Drop) {
        ::close(in.fd);
      } else if (in.refused) {
        Refuse(in.fd, StatusCode::Denied);
      } else {
        server.ready.push_back(Job{in.fd, in.header[3], std::move(in.payload)});
      }
    }
    server.incoming.resize(kept);
    if (accepting && (entries[1].revents & POLLIN) != 0) Accept(server);
  }
}

void ServerThread() {
  Server& server = TheServer();
  std::unique_lock<std::mutex> lock(server.threadLock);
  for (;;) {
    while (server.led && !server.ending) {
      ++server.followers;
      const bool idle = server.leadFree.wait_for(lock, kIdleThreadLife) == std::cv_status::timeout;
      --server.followers;
      if (idle && server.led && !server.ending) break;
    }
    if (server.ending || server.led) {
      --server.threads;
      server.threadsDone.notify_all();
      return;
    }
    server.led = true;
    lock.unlock();
    TakeRole(Role::Leader);
    Job job;
    const bool got = Lead(server, job);
    lock.lock();
    server.led = false;
    if (!got) {
      server.ending = true;
      server.leadFree.notify_all();
      continue;
    }
    if (server.followers > 0) {
      server.leadFree.notify_one();
    } else {
      // Without a new thread nobody leads until this handler ends; requests then wait.
      try {
        std::thread(ServerThread).detach();
        ++server.threads;
      } catch (const std::exception&) {
        NV_TRACE_SET(StatusCode::CreateThreadFailed);
      }
    }
    lock.unlock();
    TakeRole(Role::Handler);
    RunHandler(job.fd, job.command, job.request);
    lock.lock();
    --server.running;
  }
}

}  // namespace

std::filesystem::path GetSocketPath() {
  return std::filesystem::path(InstallLib::CacheDirectoryPath()) /
         "NorvaneEndpointServiceCommsSocket";
}

std::filesystem::path GetMetricsFilePath() {
  return std::filesystem::path(InstallLib::CacheDirectoryPath()) / "NorvaneEndpointMetrics.json";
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

  // Only a server of root or of our own user hears the request: anyone else could pose as the
  // service behind a socket file left in its place.
  if (!PeerIsTrusted(socket.Get())) {
    NV_LOG(LogError, "The local command socket %s is not served by Zivededi",
           socketPath.c_str());
    NV_RETURN_TRACED(StatusCode::NotPermitted);
  }
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(timeoutMs) + kReplyGrace;
  // Header and payload in one write: the server reads them with one wake-up.
  std::string request(kRequestHeaderSize, '\0');
  request[0] = static_cast<char>(kVersion);
  PutU16(reinterpret_cast<uint8_t*>(request.data()) + 1, static_cast<uint16_t>(payload.size()));
  request[3] = static_cast<char>(command);
  request += payload;
  status = WriteAll(socket.Get(), reinterpret_cast<const uint8_t*>(request.data()),
                    request.size(), deadline);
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

void PrintWhyUnreachable(StatusCode sent) {
  if (sent != StatusCode::Denied) return;
  const std::string install = InstallLib::GetInstallDirectory();
  if (::access(install.c_str(), F_OK) != 0) {
    std::printf("Zivededi is not installed in %s\n", install.c_str());
  } else {
    std::printf("The Zivededi service is not running\n");
  }
  std::fflush(stdout);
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

void SetLimits(size_t maxHandlers, uint32_t readDeadlineMs) {
  Server& server = TheServer();
  server.maxHandlers = maxHandlers == 0 ? kDefaultMaxHandlers : maxHandlers;
  server.readDeadlineMs = readDeadlineMs == 0 ? kDefaultReadDeadlineMs : readDeadlineMs;
}

void AfterReply(std::function<void()> action) {
  if (tAfterReply == nullptr) {
    action();
    return;
  }
  *tAfterReply = std::move(action);
}

StatusCode Start() {
  // The service makes the folder that the commands only look in.
  InstallLib::GetCacheDirectory();
  return StartAt(GetSocketPath());
}

StatusCode StartAt(const std::filesystem::path& socketPath) {
  Server& server = TheServer();
  std::lock_guard<std::mutex> life(server.lifeLock);
  if (server.listenFd >= 0) NV_RETURN_TRACED(StatusCode::AlreadyRunning);
  sockaddr_un address;
  StatusCode status = MakeAddress(socketPath, address);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  server.stopping = false;
  NV_LOG(LogInfo, "Creating socket for service comms at: %s", socketPath.c_str());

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
  if (::unlink(socketPath.c_str()) == 0)
    NV_LOG(LogInfo, "Successfully removed stale service comms socket");

  Descriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (listener.Get() < 0) NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
  // Owner-only from the start: the commands stop the service and dump its memory.
  const mode_t previousMask = ::umask(0177);
  const int bound =
      ::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bindError = errno;
  ::umask(previousMask);
  if (bound != 0) NV_RETURN_SYSTEM(StatusCode::ExternalFailure, bindError);
  if (::chmod(socketPath.c_str(), 0600) != 0) {
    const int error = errno;
    ::unlink(socketPath.c_str());
    NV_RETURN_SYSTEM(StatusCode::SetPermissionsFailed, error);
  }
  if (::listen(listener.Get(), SOMAXCONN) != 0) {
    const int error = errno;
    ::unlink(socketPath.c_str());
    NV_RETURN_SYSTEM(StatusCode::ExternalFailure, error);
  }
  NV_LOG(LogInfo, "Successfully created service comms socket");
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    const int error = errno;
    ::unlink(socketPath.c_str());
    NV_RETURN_SYSTEM(StatusCode::ExternalFailure, error);
  }
  server.listenFd = listener.Get();
  server.wake[0] = wake[0];
  server.wake[1] = wake[1];
  NV_LOG(LogInfo, "Starting serviceCommsThread");
  try {
    std::lock_guard<std::mutex> lock(server.threadLock);
    std::thread(ServerThread).detach();
    ++server.threads;
  } catch (const std::exception&) {
    server.listenFd = -1;
    server.wake[0] = server.wake[1] = -1;
    ::close(wake[0]);
    ::close(wake[1]);
    ::unlink(socketPath.c_str());
    NV_RETURN_TRACED(StatusCode::CreateThreadFailed);
  }
  NV_LOG(LogInfo, "Receiving service comms replies");
  listener.Release();
  server.path = socketPath;
  return StatusCode::Success;
}

void Shutdown() {
  Server& server = TheServer();
  std::lock_guard<std::mutex> life(server.lifeLock);
  server.stopping = true;
  if (server.listenFd >= 0) {
    const uint8_t byte = 1;
    while (::write(server.wake[1], &byte, 1) < 0 && errno == EINTR) {
    }
    {
      // The leader sees the wake-up and sends every thread away once its handler is done.
      std::unique_lock<std::mutex> lock(server.threadLock);
      server.threadsDone.wait(lock, [&] { return server.threads == 0; });
      server.ending = false;
    }
    ::close(server.listenFd);
    ::close(server.wake[0]);
    ::close(server.wake[1]);
    server.listenFd = -1;
    server.wake[0] = server.wake[1] = -1;
    ::unlink(server.path.c_str());
    NV_LOG(LogInfo, "Done handling service comms connections");
  }
  // Handlers must be registered again before the next start.
  RemoveAllHandlers();
}

}  // namespace ServiceComms
