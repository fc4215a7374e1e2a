#include "Environment.h"

#include <sys/utsname.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "AgentGlobals.h"
#include "Mutex.h"
#include "StringLib.h"
#include "TraceStatus.h"

#ifndef NORVANE_BUILD_VERSION
#define NORVANE_BUILD_VERSION "8.19.25"
#endif
#ifndef NORVANE_BUILD_DATE
#define NORVANE_BUILD_DATE "unknown"
#endif
#ifndef NORVANE_BUILD_BRANCH
#define NORVANE_BUILD_BRANCH "unknown"
#endif
#ifndef NORVANE_BUILD_COMMIT
#define NORVANE_BUILD_COMMIT "unknown"
#endif

namespace {

constexpr const char kBuiltInVersion[] = NORVANE_BUILD_VERSION;
constexpr const char kBuildBanner[] = "version: " NORVANE_BUILD_VERSION
                                      ", compiled: " NORVANE_BUILD_DATE
                                      ", branch: " NORVANE_BUILD_BRANCH
                                      ", commit: " NORVANE_BUILD_COMMIT;
constexpr size_t kTextCapacity = 4096;

struct VersionState {
  Mutex mutex;
  char version[kTextCapacity] = {};
  char banner[kTextCapacity] = {};
  // Set once the banner is made; from then on it is read without the mutex.
  std::atomic<bool> bannerMade{false};
};

// Never destroyed: threads that outlive main may still stamp documents.
VersionState& State() {
  static VersionState* state = new VersionState;
  return *state;
}

void CopyCut(char (&target)[kTextCapacity], const char* text, size_t length) {
  if (length > kTextCapacity - 1) length = kTextCapacity - 1;
  memcpy(target, text, length);
  target[length] = '\0';
}

void EnsureVersion(VersionState& state) {
  if (state.version[0] == '\0') CopyCut(state.version, kBuiltInVersion, strlen(kBuiltInVersion));
}

std::once_flag architectureOnce;
std::string* architecture = nullptr;

}  // namespace

namespace Environment {

std::string GetVersion() {
  VersionState& state = State();
  ScopedLock hold(state.mutex);
  EnsureVersion(state);
  return std::string(state.version);
}

void SetVersion(const std::string& version) {
  VersionState& state = State();
  ScopedLock hold(state.mutex);
  CopyCut(state.version, version.data(), version.size());
}

std::string CommitOrZeros(const std::string& text) {
  bool valid = text.size() == 40;
  for (char c : text) valid = valid && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  return valid ? text : std::string(40, '0');
}

std::string GetBuildCommit() { return CommitOrZeros(NORVANE_BUILD_COMMIT); }

const char* GetBuildBanner() { return kBuildBanner; }

std::string GetVersionBanner() {
  VersionState& state = State();
  if (state.bannerMade.load(std::memory_order_acquire)) return std::string(state.banner);
  ScopedLock hold(state.mutex);
  if (state.banner[0] != '\0') return std::string(state.banner);
  EnsureVersion(state);
  if (strcmp(state.version, kBuiltInVersion) == 0) {
    CopyCut(state.banner, kBuildBanner, strlen(kBuildBanner));
    state.bannerMade.store(true, std::memory_order_release);
    return std::string(state.banner);
  }
  std::string text;
  const StatusCode status =
      StringLib::Format(text, "derived version: %s, binary %s", state.version, kBuildBanner);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return std::string();
  }
  if (text.size() >= kTextCapacity) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return std::string();
  }
  CopyCut(state.banner, text.data(), text.size());
  state.bannerMade.store(true, std::memory_order_release);
  return text;
}

StatusCode ArchitectureName(std::string& name) {
  utsname info{};
  if (uname(&info) != 0) NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
  const std::string machine = info.machine;
  static constexpr const char* kX86[] = {"i386", "i486", "i586", "i686"};
  for (const char* word : kX86) {
    if (StringLib::EqualsIgnoreCase(machine, word)) {
      name = "x86";
      return StatusCode::Success;
    }
  }
  if (StringLib::EqualsIgnoreCase(machine, "x86_64") ||
      StringLib::EqualsIgnoreCase(machine, "amd64")) {
    name = "x64";
  } else if (StringLib::EqualsIgnoreCase(machine, "aarch64") ||
             StringLib::EqualsIgnoreCase(machine, "arm64")) {
    name = "arm64";
  } else {
    name = machine;
  }
  return StatusCode::Success;
}

bool Is64BitSystem() {
  std::string name;
  if (ArchitectureName(name) != StatusCode::Success) return false;
  return StringLib::EqualsIgnoreCase(name, "x64") || StringLib::EqualsIgnoreCase(name, "arm64") ||
         StringLib::EqualsIgnoreCase(name, "aarch64");
}

void InitArchitecture() {
  std::call_once(architectureOnce, [] {
    architecture = new std::string(Is64BitSystem() ? "x86_64" : "x86");
  });
}

const std::string& GetArchitecture() {
  InitArchitecture();
  return *architecture;
}

bool IsInKubernetes() { return AgentGlobals::Instance().InKubernetes.Get(); }

}  // namespace Environment
