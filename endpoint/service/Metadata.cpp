#include "Metadata.h"

#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "Buffer.h"
#include "File.h"
#include "TraceStatus.h"
#include "Value.h"

namespace Metadata {

namespace {

constexpr uint64_t kMaxStatSize = 64 * 1024;

struct SelfStat {
  uint64_t userTicks = 0;
  uint64_t systemTicks = 0;
  uint64_t threads = 0;
  uint64_t virtualBytes = 0;
  uint64_t residentPages = 0;
};

bool ReadSelfStat(SelfStat& out) {
  Buffer buffer;
  if (File::ReadFileRaw("/proc/self/stat", buffer, kMaxStatSize) != StatusCode::Success)
    return false;
  const std::string text(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetSize());
  // The command name may hold spaces and parentheses; the fields start after the last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // Field 3 (state) is the first after the name; utime is 14, stime 15, threads 20, vsize 23,
  // rss 24.
  for (int number = 3; number <= 24 && (fields >> field); ++number) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(field.c_str(), &end, 10);
    switch (number) {
      case 14: out.userTicks = value; break;
      case 15: out.systemTicks = value; break;
      case 20: out.threads = value; break;
      case 23: out.virtualBytes = value; break;
      case 24: out.residentPages = value; return true;
      default: break;
    }
  }
  return false;
}

}  // namespace

void AddSystemImpact(Value::Map& metrics) {
  const StatusCode status = metrics.AddVector("system_impact");
  if (status != StatusCode::Success) NV_TRACE_SET(status);
}

void BuildEndpointMetrics(Value::Map& metrics) {
  SelfStat stat;
  if (!ReadSelfStat(stat)) {
    NV_TRACE_SET(StatusCode::NotFound);
    return;
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  const uint64_t perSecond = ticks > 0 ? static_cast<uint64_t>(ticks) : 100;
  Value::Map cpu, memory;
  StatusCode status = metrics.GetOrAddMap("cpu", cpu);
  if (status == StatusCode::Success)
    status = cpu.SetU64("user_ms", stat.userTicks * 1000 / perSecond);
  if (status == StatusCode::Success)
    status = cpu.SetU64("system_ms", stat.systemTicks * 1000 / perSecond);
  if (status == StatusCode::Success) status = cpu.SetU64("threads", stat.threads);
  if (status == StatusCode::Success) status = metrics.GetOrAddMap("memory", memory);
  if (status == StatusCode::Success) status = memory.SetU64("virtual_bytes", stat.virtualBytes);
  if (status == StatusCode::Success)
    status = memory.SetU64("resident_bytes",
                           stat.residentPages * static_cast<uint64_t>(page > 0 ? page : 4096));
  if (status != StatusCode::Success) NV_TRACE_SET(status);
}

}  // namespace Metadata
