#include <sys/resource.h>
#include <sys/utsname.h>

#include <algorithm>

#include "Buffer.h"
#include "File.h"
#include "HostPaths.h"
#include "Log.h"
#include "MainPosix.h"

namespace Main {

namespace {

bool ReadWhole(const char* hostPath, std::string& text) {
  Buffer buffer;
  if (File::ReadFileRaw(HostPaths::Get(hostPath), buffer, 1ull << 30) != StatusCode::Success) {
    return false;
  }
  text.assign(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetSize());
  return true;
}

}  // namespace

std::string KernelArchitectureFromVersion(const std::string& version) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"aarch64", "aarch64"}, {"arm64", "aarch64"}, {"x86_64", "x86_64"}, {"amd64", "x86_64"}};
  for (const auto& [word, architecture] : kNames) {
    if (version.find(word) != std::string::npos) return architecture;
  }
  return "";
}

bool CheckNativeArchitecture() {
  std::string kernel;
  if (ReadWhole("/proc/sys/kernel/arch", kernel)) {
    std::erase(kernel, '\n');
  } else {
    std::string version;
    if (!ReadWhole("/proc/version", version)) return false;
    kernel = KernelArchitectureFromVersion(version);
  }
  utsname names {};
  const std::string process = uname(&names) == 0 ? names.machine : "";
  if (!kernel.empty() && !process.empty()) return kernel != process;
  NV_TRACE_SET(StatusCode::ExternalFailure);
  return false;
}

int ExitValue(int32_t status) {
  const int value = -status;
  if (status != StatusCode::Success && (value & 0xff) == 0) return 1;
  return value;
}

int Main(int argc, char** argv) {
  rlimit files{16384, 16384};
  setrlimit(RLIMIT_NOFILE, &files);
  const bool notNative = CheckNativeArchitecture();
  const StatusCode status = MainPosix::RunByMode(argc, argv, notNative);
  if (status != StatusCode::Success) NV_TRACE_SET(status);
  return ExitValue(status);
}

}  // namespace Main
