#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

// The marker the memory rules look for. It is put together at run time and written into the
// child's own mappings only, so no other mapping of the test holds it whole.
inline std::string MemoryMarkerBytes() {
  std::string marker = "NVX";
  for (char c = 'a'; c < 'a' + 12; ++c) marker += static_cast<char>(c ^ 0x20);
  marker += std::to_string(7 * 11 * 13 * 17);
  return marker;
}

// A rule that finds the marker, written as hex so the rule text does not hold it.
inline std::string MemoryMarkerRule(const std::string& name) {
  std::string hex;
  char piece[4];
  for (unsigned char c : MemoryMarkerBytes()) {
    snprintf(piece, sizeof piece, "%02X ", c);
    hex += piece;
  }
  return "rule " + name + " { meta: threat_name = \"Memory.Marker." + name +
         "\" strings: $m = { " + hex + "} condition: $m }";
}

// What the child maps.
struct MemoryChildLayout {
  size_t rwxBytes = 0;         // anonymous read-write-execute, marker at markerOffset
  size_t markerOffset = 0;
  bool rwxMarker = true;
  bool rwxRandom = false;      // filled with pseudo-random bytes, as code and data look
  std::string textFile;        // mapped private: page 0 read-only, page 1 made dirty and
                               // executable with the marker, page 2 read-only
  std::string cleanTextFile;   // mapped read-execute, never written
  bool cleanExecAnon = false;  // anonymous read-execute, never touched
};

// Addresses the child reports once its mappings are made.
struct MemoryChildAddresses {
  uint64_t rwx = 0;
  uint64_t text = 0;
  uint64_t cleanText = 0;
  uint64_t cleanAnon = 0;
};

// A forked child holding the mappings until told to unmap ('u', answered with one byte) or
// to quit ('q'); killed and reaped when the object goes away.
class MemoryChild {
 public:
  explicit MemoryChild(const MemoryChildLayout& layout) {
    int toChild[2];
    int toParent[2];
    if (pipe(toChild) != 0 || pipe(toParent) != 0) return;
    const std::string marker = MemoryMarkerBytes();
    pid_ = fork();
    if (pid_ == 0) {
      close(toChild[1]);
      close(toParent[0]);
      RunChild(layout, marker, toChild[0], toParent[1]);
    }
    close(toChild[0]);
    close(toParent[1]);
    command_ = toChild[1];
    answer_ = toParent[0];
    if (pid_ > 0 && !ReadAll(answer_, &addresses_, sizeof addresses_)) Kill();
  }
  ~MemoryChild() {
    Kill();
    if (command_ >= 0) close(command_);
    if (answer_ >= 0) close(answer_);
  }
  MemoryChild(const MemoryChild&) = delete;
  MemoryChild& operator=(const MemoryChild&) = delete;

  pid_t Pid() const { return pid_; }
  bool Running() const { return pid_ > 0; }
  const MemoryChildAddresses& Addresses() const { return addresses_; }

  // The child unmaps its anonymous region; true once it has.
  bool Unmap() {
    char c = 'u';
    if (write(command_, &c, 1) != 1) return false;
    return ReadAll(answer_, &c, 1);
  }
  // Kills and reaps the child; true when it had still been running.
  bool Kill() {
    if (pid_ <= 0) return false;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  // Reaps the child if it has ended; true then (and it was killed by SIGKILL into killed).
  bool Reap(bool& killed) {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    pid_ = -1;
    return true;
  }

 private:
  static bool ReadAll(int fd, void* out, size_t size) {
    auto* bytes = static_cast<char*>(out);
    size_t done = 0;
    while (done < size) {
      const ssize_t got = read(fd, bytes + done, size - done);
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  }

  [[noreturn]] static void RunChild(const MemoryChildLayout& layout, const std::string& marker,
                                    int commands, int answers) {
    MemoryChildAddresses addresses;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* rwx = nullptr;
    if (layout.rwxBytes > 0) {
      rwx = mmap(nullptr, layout.rwxBytes, PROT_READ | PROT_WRITE | PROT_EXEC,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (rwx == MAP_FAILED) _exit(2);
      // Every page dirty, so the whole region counts.
      for (size_t at = 0; at < layout.rwxBytes; at += page) static_cast<char*>(rwx)[at] = 1;
      if (layout.rwxRandom) {
        uint32_t state = 12345;
        auto* bytes = static_cast<unsigned char*>(rwx);
        for (size_t at = 0; at < layout.rwxBytes; ++at) {
          state = state * 1664525u + 1013904223u;
          bytes[at] = static_cast<unsigned char>(state >> 24);
        }
      }
      if (layout.rwxMarker) {
        memcpy(static_cast<char*>(rwx) + layout.markerOffset, marker.data(), marker.size());
      }
      addresses.rwx = reinterpret_cast<uint64_t>(rwx);
    }
    if (!layout.textFile.empty()) {
      const int fd = open(layout.textFile.c_str(), O_RDONLY);
      auto* text = static_cast<char*>(
          fd < 0 ? MAP_FAILED : mmap(nullptr, 3 * page, PROT_READ, MAP_PRIVATE, fd, 0));
      if (text == MAP_FAILED) _exit(3);
      if (mprotect(text + page, page, PROT_READ | PROT_WRITE) != 0) _exit(4);
      memcpy(text + page + 100, marker.data(), marker.size());
      if (mprotect(text + page, page, PROT_READ | PROT_EXEC) != 0) _exit(5);
      addresses.text = reinterpret_cast<uint64_t>(text);
    }
    if (!layout.cleanTextFile.empty()) {
      const int fd = open(layout.cleanTextFile.c_str(), O_RDONLY);
      void* clean = fd < 0 ? MAP_FAILED
                           : mmap(nullptr, page, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
      if (clean == MAP_FAILED) _exit(6);
      addresses.cleanText = reinterpret_cast<uint64_t>(clean);
    }
    if (layout.cleanExecAnon) {
      void* anon = mmap(nullptr, page, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (anon == MAP_FAILED) _exit(7);
      addresses.cleanAnon = reinterpret_cast<uint64_t>(anon);
    }
    if (write(answers, &addresses, sizeof addresses) != static_cast<ssize_t>(sizeof addresses))
      _exit(8);
    char c = 0;
    while (read(commands, &c, 1) == 1) {
      if (c == 'q') break;
      if (c == 'u' && rwx != nullptr) {
        munmap(rwx, layout.rwxBytes);
        rwx = nullptr;
        if (write(answers, &c, 1) != 1) break;
      }
    }
    _exit(0);
  }

  pid_t pid_ = -1;
  int command_ = -1;
  int answer_ = -1;
  MemoryChildAddresses addresses_;
};
