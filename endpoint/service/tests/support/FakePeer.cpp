#include "support/FakePeer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

TempDir::TempDir() {
  char name[] = "/tmp/nvcliXXXXXX";
  if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = name;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

FakePeer::FakePeer(const std::string& path, Script script) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
      ::listen(listener_, 4))
    throw std::runtime_error("fake peer cannot listen");
  thread_ = std::thread([this, script] {
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    script(fd);
    ::close(fd);
  });
}

FakePeer::~FakePeer() {
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

static bool ReadExact(int fd, void* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t got = ::read(fd, static_cast<char*>(data) + done, size - done);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

bool FakePeer::ReadRequest(int fd, unsigned& command, std::string& payload) {
  unsigned char header[4];
  if (!ReadExact(fd, header, sizeof header)) return false;
  command = header[3];
  payload.assign(header[1] | (header[2] << 8), '\0');
  return payload.empty() || ReadExact(fd, payload.data(), payload.size());
}

void FakePeer::WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return;
    done += static_cast<size_t>(sent);
  }
}

std::string FakePeer::Reply(unsigned version, unsigned length, int32_t status,
                            const std::string& payload) {
  std::string bytes;
  bytes += static_cast<char>(version);
  bytes += static_cast<char>(length & 0xff);
  bytes += static_cast<char>(length >> 8);
  uint32_t bits = static_cast<uint32_t>(status);
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>(bits >> (8 * i));
  return bytes + payload;
}
