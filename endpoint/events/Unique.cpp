#include "Unique.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>

namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_";

void AppendBase64(std::string& out, uint64_t value) {
  char digits[11];
  int count = 0;
  do {
    digits[count++] = kAlphabet[value & 63u];
    value >>= 6;
  } while (value != 0);
  while (count > 0) out.push_back(digits[--count]);
}

const std::string& Prefix() {
  static const std::string prefix = [] {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::string text;
    AppendBase64(text, static_cast<uint64_t>(now.tv_sec) * 1000000000u +
                           static_cast<uint64_t>(now.tv_nsec));
    text.push_back('.');
    AppendBase64(text, static_cast<uint64_t>(getpid()));
    text.push_back('.');
    return text;
  }();
  return prefix;
}

std::atomic<uint64_t> counter{0};

}  // namespace

namespace Unique {

std::string NextId() {
  std::string id = Prefix();
  AppendBase64(id, counter.fetch_add(1, std::memory_order_relaxed) + 1);
  return id;
}

}  // namespace Unique
