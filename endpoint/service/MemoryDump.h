#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "StatusCode.h"

// memorydump: the running service writes a core file of itself and names it.
namespace MemoryDump {

// The request payload, 24 bytes little-endian: compress flag at 0, time-out in milliseconds at
// 8, dump type (always 0) at 16; the rest is padding.
struct MemoryDumpRequest {
  bool compress = false;
  uint64_t timeoutMs = 0;
  uint32_t type = 0;

  static constexpr size_t kSize = 24;
  std::string Encode() const;
};

// Waits for the service ten seconds longer than the dump may take.
StatusCode RequestDump(bool compress, uint64_t timeoutMs);

// The cache directory's "norvaneendpoint.dmp"; every dump replaces it.
StatusCode GetDumpFilePath(std::string& path);

struct DumpSettings {
  std::string debuggerPath = "/usr/bin/gdb";
  uint64_t limitSeconds = 120;
};

// What a dump needs from the rest of the service; tests supply their own.
struct DumpHost {
  std::function<uint64_t()> monotonicMs;
  std::function<void()> stopFanotify;
  // Runs the debugger to its end; a non-zero exit, or being killed at the limit, fails.
  std::function<StatusCode(const std::vector<std::string>& argv, uint64_t limitSeconds)> run;
  std::function<StatusCode(std::string& path)> dumpFilePath;
};

DumpHost ServiceDumpHost();

// The service side of command 3: one dump at a time, one a minute, written by the debugger
// into a fresh 0600 file that then replaces the dump file.
class Dumper {
 public:
  Dumper(DumpSettings settings, DumpHost host);
  StatusCode Handle(const std::string& request, std::string& reply);

 private:
  StatusCode Dump(std::string& path);

  DumpSettings settings_;
  DumpHost host_;
  std::mutex lock_;
  bool running_ = false;
  bool dumped_ = false;
  uint64_t lastDumpMs_ = 0;
};

// The service's dumper; the settings take effect before the first request.
void SetDumpSettings(const DumpSettings& settings);
Dumper& ServiceDumper();

}  // namespace MemoryDump

namespace ServiceCommsFunctions {
StatusCode HandleMemoryDump(const std::string& request, std::string& reply);
}  // namespace ServiceCommsFunctions
