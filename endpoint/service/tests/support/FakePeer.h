#pragma once

#include <functional>
#include <string>
#include <thread>

// A scratch directory, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A listener on a Unix socket that takes one connection and hands it to a script, for peers
// that misbehave in ways the real server never does.
class FakePeer {
 public:
  using Script = std::function<void(int fd)>;
  FakePeer(const std::string& path, Script script);
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  // Reads one request header and its payload; false when the client hung up first.
  static bool ReadRequest(int fd, unsigned& command, std::string& payload);
  static void WriteAll(int fd, const std::string& bytes);
  // A reply header with the given fields, then the payload.
  static std::string Reply(unsigned version, unsigned length, int32_t status,
                           const std::string& payload);

 private:
  int listener_ = -1;
  std::thread thread_;
};
