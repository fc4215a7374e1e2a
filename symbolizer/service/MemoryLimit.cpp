#include "MemoryLimit.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace symbolizer::memorylimit {

namespace {
std::mutex gMutex;
std::string gRoot = "/sys/fs/cgroup";
uint64_t gPhysical = 0;
std::atomic<uint64_t> gCurrent{0};

std::string Trim(const std::string& text) {
  size_t b = text.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  size_t e = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(b, e - b + 1);
}

bool ReadFile(const std::string& path, std::string& out, std::string& error) {
  std::ifstream in(path);
  if (!in.is_open()) {
    error = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}
}  // namespace

void SetCgroupRoot(std::string root) {
  std::lock_guard lock(gMutex);
  gRoot = std::move(root);
}

void SetPhysicalMemoryForTests(uint64_t bytes) {
  std::lock_guard lock(gMutex);
  gPhysical = bytes;
}

uint64_t Current() { return gCurrent; }

trovex::Error ParseSize(const std::string& text, uint64_t& out) {
  size_t i = 0;
  std::string number;
  while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.' || text[i] == ',')) {
    if (text[i] != ',') number += text[i];
    ++i;
  }
  std::string unit = Trim(text.substr(i));
  for (auto& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::map<std::string, long double> kUnits = [] {
    std::map<std::string, long double> m{{"", 1}, {"b", 1}};
    const char* prefixes = "kmgtpe";
    long double dec = 1, bin = 1;
    for (int p = 0; p < 6; ++p) {
      dec *= 1000;
      bin *= 1024;
      std::string s(1, prefixes[p]);
      m[s] = dec;
      m[s + "b"] = dec;
      m[s + "i"] = bin;
      m[s + "ib"] = bin;
    }
    return m;
  }();
  auto it = kUnits.find(unit);
  if (it == kUnits.end()) return trovex::Error::New("unhandled size name: " + unit);
  if (number.empty() || std::count(number.begin(), number.end(), '.') > 1 || number == ".") {
    return trovex::Error::New("strconv.ParseFloat: parsing \"" + number + "\": invalid syntax");
  }
  long double value = std::strtold(number.c_str(), nullptr) * it->second;
  if (value >= 18446744073709551616.0L) return trovex::Error::New("too large: " + text);
  out = static_cast<uint64_t>(value);
  return {};
}

std::string FormatSize(uint64_t bytes) {
  if (bytes < 10) return std::to_string(bytes) + " B";
  static const char* const kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  int exp = 0;
  long double div = 1;
  while (exp < 6 && static_cast<long double>(bytes) / (div * 1000) >= 1) {
    div *= 1000;
    ++exp;
  }
  long double value = std::floor(static_cast<long double>(bytes) / div * 10 + 0.5L) / 10;
  char buf[64];
  if (value < 10) {
    std::snprintf(buf, sizeof buf, "%.1Lf %s", value, kUnits[exp]);
  } else {
    std::snprintf(buf, sizeof buf, "%.0Lf %s", value, kUnits[exp]);
  }
  return buf;
}

trovex::Error totalContainerMemory(uint64_t& bytes, bool& unlimited) {
  std::string root;
  {
    std::lock_guard lock(gMutex);
    root = gRoot;
  }
  bytes = 0;
  unlimited = false;
  std::string path = root + "/memory/memory.limit_in_bytes";
  std::string text, error;
  if (!ReadFile(path, text, error)) {
    path = root + "/memory.max";
    if (!ReadFile(path, text, error)) return trovex::Error::New("failed to read " + path + ": " + error);
  }
  text = Trim(text);
  if (text == "max") {
    unlimited = true;
    return {};
  }
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE || text[0] == '-' || text[0] == '+') {
    return trovex::Error::New("failed to parse '" + text + "' from " + path + ": strconv.ParseUint: parsing \"" + text +
                              "\": invalid syntax");
  }
  bytes = value;
  return {};
}

trovex::Error totalMemory(uint64_t& bytes) {
  bool unlimited = false;
  trovex::Error container = totalContainerMemory(bytes, unlimited);
  if (!container && !unlimited) return {};
  uint64_t physical;
  {
    std::lock_guard lock(gMutex);
    physical = gPhysical;
  }
  if (physical == 0) {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    if (pages < 0) {
      bytes = 0;
      std::string text = "Sysconf(SC_PHYS_PAGES): " + std::string(std::strerror(errno));
      return trovex::Error::New(container ? container.Message() + "\n" + text : text);
    }
    physical = static_cast<uint64_t>(pages) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  }
  bytes = physical;
  return container;
}

trovex::Error SetPreferredMemoryLimit(uint64_t limit, uint64_t minimum, uint64_t maximum, double fraction,
                                      uint64_t& applied) {
  trovex::Error err;
  if (limit == 0) {
    uint64_t total = 0;
    if (trovex::Error cause = totalMemory(total)) err = trovex::Error::Wrap(cause, "failed to get total memory");
    limit = static_cast<uint64_t>(static_cast<double>(total) * fraction);
    if (limit < minimum) {
      limit = minimum;
    } else if (limit > maximum) {
      limit = maximum;
    }
  }
  gCurrent = limit;
  applied = limit;
  return err;
}

}  // namespace symbolizer::memorylimit
