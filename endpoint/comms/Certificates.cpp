#include "Certificates.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "Buffer.h"
#include "DirectoryWalker.h"
#include "File.h"
#include "Log.h"
#include "Mutex.h"
#include "TlsConfig.h"
#include "TraceStatus.h"

namespace Certificates {

namespace {

constexpr uint64_t kMaxFileSize = 1073741824;

struct Cache {
  Mutex lock;
  std::string roots;
  // What the sources looked like when roots were read; empty when nothing was read.
  std::string fingerprint;
  RootSources sources = DefaultRootSources();
};

Cache& GetCache() {
  static Cache* cache = new Cache;
  return *cache;
}

// Canonical PEM of a file, empty when it cannot be read or holds none.
std::string ReadPemFile(const std::string& path) {
  Buffer contents;
  if (File::ReadFileRaw(path, contents, kMaxFileSize) != 0) return {};
  std::string text(reinterpret_cast<const char*>(contents.GetData()), contents.GetSize());
  std::string pem;
  if (TlsConfig::AppendPem(pem, text) != 0) return {};
  return pem;
}

// Hash links point at a bare file name beside them, which the walk reads anyway.
bool LinkLeavesFolder(const std::string& path) {
  char target[4096];
  ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
  if (length <= 0) return false;
  return std::string(target, static_cast<size_t>(length)).find('/') != std::string::npos;
}

void AppendStat(std::string& out, const std::string& path) {
  struct stat info {};
  out += path;
  if (stat(path.c_str(), &info) != 0) {
    out += "|-\n";
    return;
  }
  out += '|' + std::to_string(info.st_ino) + '|' + std::to_string(info.st_size) + '|' +
         std::to_string(info.st_mtim.tv_sec) + '.' + std::to_string(info.st_mtim.tv_nsec) + '\n';
}

// Reading and canonicalising the host's bundle costs milliseconds and every TLS settings read
// asks for it, so the roots are read again only when a bundle or a folder changed: a file
// replaced, rewritten or resized, a certificate added to or removed from a folder.
std::string Fingerprint(const RootSources& sources) {
  std::string out;
  for (const std::string& bundle : sources.bundleFiles) AppendStat(out, bundle);
  out += '\n';
  for (const std::string& directory : sources.directories) AppendStat(out, directory);
  return out;
}

}  // namespace

const RootSources& DefaultRootSources() {
  static const RootSources kDefaults{
      {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
       "/etc/ssl/ca-bundle.pem", "/etc/pki/tls/cacert.pem",
       "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/cert.pem"},
      {"/etc/ssl/certs", "/etc/pki/tls/certs"}};
  return kDefaults;
}

void SetRootSources(const RootSources& sources) {
  Cache& cache = GetCache();
  cache.lock.Lock();
  cache.sources = sources;
  cache.lock.Unlock();
}

RootSources GetRootSources() {
  Cache& cache = GetCache();
  cache.lock.Lock();
  RootSources sources = cache.sources;
  cache.lock.Unlock();
  return sources;
}

StatusCode ReadSystemRoots(std::string& out) {
  const RootSources sources = GetRootSources();
  std::string result;
  for (const std::string& bundle : sources.bundleFiles) {
    result = ReadPemFile(bundle);
    if (!result.empty()) break;
  }
  for (const std::string& directory : sources.directories) {
    DirectoryWalker walker;
    if (PlatformDir::ReadDirectory(walker, directory, DirectoryWalker::kNoLimit) != 0) continue;
    DirectoryEntry entry;
    while (PlatformDir::Walk(walker, entry) == 0) {
      const std::vector<std::string>& bundles = sources.bundleFiles;
      if (std::find(bundles.begin(), bundles.end(), entry.fullPath) != bundles.end()) continue;
      if (entry.type == EntrySymbolicLink) {
        if (!LinkLeavesFolder(entry.fullPath)) continue;
      } else if (entry.type != EntryRegular) {
        continue;
      }
      result += ReadPemFile(entry.fullPath);
    }
  }
  if (result.empty()) NV_RETURN_TRACED(StatusCode::NotFound);
  out = std::move(result);
  return 0;
}

void AppendSystemRoots() {
  Cache& cache = GetCache();
  std::string fingerprint = Fingerprint(GetRootSources());
  cache.lock.Lock();
  const bool unchanged = !cache.fingerprint.empty() && cache.fingerprint == fingerprint;
  cache.lock.Unlock();
  if (unchanged) {
    NV_TRACE_SET(StatusCode::AlreadyExists);
    return;
  }
  std::string roots;
  if (ReadSystemRoots(roots) != 0) {
    NV_LOG(LogWarning, "Failed to read system root certificates");
    return;
  }
  cache.lock.Lock();
  cache.fingerprint = std::move(fingerprint);
  if (cache.roots == roots) {
    cache.lock.Unlock();
    NV_TRACE_SET(StatusCode::AlreadyExists);
    return;
  }
  cache.roots = std::move(roots);
  cache.lock.Unlock();
  NV_LOG(LogDebug, "Appending system certs");
}

std::string CachedSystemRoots() {
  Cache& cache = GetCache();
  cache.lock.Lock();
  std::string roots = cache.roots;
  cache.lock.Unlock();
  return roots;
}

void ClearSystemRoots() {
  Cache& cache = GetCache();
  cache.lock.Lock();
  cache.roots.clear();
  cache.fingerprint.clear();
  cache.lock.Unlock();
}

}  // namespace Certificates
