#include "Unique.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "CryptoLib.h"
#include "Log.h"
#include "PlatformTime.h"
#include "StringTo.h"
#include "SystemStatus.h"

namespace {

// In ASCII order, so ids compare as texts the way their bytes compare.
constexpr char kAlphabet[] = "+/0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr uint64_t kNanosecondsPerSecond = 1000000000ull;

// The id's first 12 bytes: start stamp seconds and nanoseconds, then 4 random bytes.
struct UniqueIdState {
  uint8_t prefix[12];
  std::atomic<uint64_t> counter{0};
};

std::mutex stampFileMutex;
std::string* stampFile = nullptr;
std::once_flag stateOnce;
std::atomic<uint8_t> stateReady{0};
UniqueIdState* state = nullptr;

bool ReadStamp(const std::string& path, uint64_t& stamp) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char text[32];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return false;
  size_t length = static_cast<size_t>(got);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == ' ')) --length;
  return string_to_u64(text, length, &stamp) == StatusCode::Success;
}

// Through a new file and a rename, so a crash never leaves a half-written stamp.
void WriteStamp(const std::string& path, uint64_t stamp) {
  const std::string temporary = path + ".new";
  unlink(temporary.c_str());
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
  if (fd < 0) {
    SystemStatus::Set(errno);
    NV_TRACE_SYSTEM(StatusCode::ExternalFailure);
    return;
  }
  char text[32];
  const int length = snprintf(text, sizeof text, "%llu\n", static_cast<unsigned long long>(stamp));
  const bool written = write(fd, text, static_cast<size_t>(length)) == length && fsync(fd) == 0;
  const int error = errno;
  close(fd);
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    SystemStatus::Set(written ? errno : error);
    NV_TRACE_SYSTEM(StatusCode::ExternalFailure);
    unlink(temporary.c_str());
  }
}

uint64_t StartStamp() {
  timespec now{};
  uint64_t stamp = 0;
  if (PlatformTime::GetRealTime(now) == StatusCode::Success && now.tv_sec >= 0)
    stamp = static_cast<uint64_t>(now.tv_sec) * kNanosecondsPerSecond +
            static_cast<uint64_t>(now.tv_nsec);
  std::string path;
  {
    std::lock_guard<std::mutex> hold(stampFileMutex);
    if (stampFile != nullptr) path = *stampFile;
  }
  if (path.empty()) return stamp;
  // The previous process may have started later by the clock, or in the same nanosecond.
  uint64_t previous = 0;
  if (ReadStamp(path, previous) && stamp <= previous) stamp = previous + 1;
  WriteStamp(path, stamp);
  return stamp;
}

void CreateState() {
  auto* created = new UniqueIdState;
  const uint64_t stamp = StartStamp();
  const uint32_t seconds = static_cast<uint32_t>(stamp / kNanosecondsPerSecond);
  const uint32_t nanoseconds = static_cast<uint32_t>(stamp % kNanosecondsPerSecond);
  for (int i = 0; i < 4; ++i) {
    created->prefix[i] = static_cast<uint8_t>(seconds >> (24 - 8 * i));
    created->prefix[4 + i] = static_cast<uint8_t>(nanoseconds >> (24 - 8 * i));
  }
  uint8_t random[4] = {0, 0, 0, 0};
  // A failing generator leaves the C library's generator to mix in.
  (void)CryptoLib::GetRandomBytes(random, sizeof random);
  const uint32_t mix = static_cast<uint32_t>(rand());
  for (int i = 0; i < 4; ++i)
    created->prefix[8 + i] = random[i] ^ static_cast<uint8_t>(mix >> (8 * i));
  state = created;
  stateReady.store(1, std::memory_order_release);
}

void Encode(const uint8_t (&bytes)[18], char (&out)[24]) {
  for (int group = 0; group < 6; ++group) {
    const uint32_t value = (uint32_t{bytes[3 * group]} << 16) |
                           (uint32_t{bytes[3 * group + 1]} << 8) | bytes[3 * group + 2];
    for (int i = 0; i < 4; ++i) out[4 * group + i] = kAlphabet[(value >> (18 - 6 * i)) & 63];
  }
}

}  // namespace

namespace Unique {

void SetStartStampFile(const std::string& path) {
  std::lock_guard<std::mutex> hold(stampFileMutex);
  delete stampFile;
  stampFile = new std::string(path);
}

std::string NextId() {
  if (stateReady.load(std::memory_order_acquire) == 0) std::call_once(stateOnce, CreateState);
  const uint64_t count = state->counter.fetch_add(1, std::memory_order_relaxed) + 1;
  uint8_t bytes[18];
  memcpy(bytes, state->prefix, sizeof state->prefix);
  for (int i = 0; i < 6; ++i) bytes[12 + i] = static_cast<uint8_t>(count >> (40 - 8 * i));
  char text[24];
  Encode(bytes, text);
  return std::string(text, sizeof text);
}

}  // namespace Unique
