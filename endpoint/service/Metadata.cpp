#include "Metadata.h"

#include <unistd.h>

#include "ProcFile.h"
#include "TraceStatus.h"
#include "Value.h"

namespace Metadata {

void AddSystemImpact(Value::Map& metrics) {
  const StatusCode status = metrics.AddVector("system_impact");
  if (status != StatusCode::Success) NV_TRACE_SET(status);
}

void BuildEndpointMetrics(Value::Map& metrics) {
  ProcFile::StatInfo stat;
  const StatusCode read = ProcFile::ParseStat("/proc/self/stat", stat);
  if (read != StatusCode::Success) {
    NV_TRACE_SET(read);
    return;
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  const uint64_t perSecond = ticks > 0 ? static_cast<uint64_t>(ticks) : 100;
  Value::Map cpu, memory;
  StatusCode status = metrics.GetOrAddMap("cpu", cpu);
  if (status == StatusCode::Success)
    status = cpu.SetU64("user_ms", stat.utime * 1000 / perSecond);
  if (status == StatusCode::Success)
    status = cpu.SetU64("system_ms", stat.stime * 1000 / perSecond);
  if (status == StatusCode::Success) status = cpu.SetU64("threads", stat.num_threads);
  if (status == StatusCode::Success) status = metrics.GetOrAddMap("memory", memory);
  if (status == StatusCode::Success) status = memory.SetU64("virtual_bytes", stat.vsize);
  if (status == StatusCode::Success)
    status = memory.SetU64("resident_bytes",
                           stat.rss * static_cast<uint64_t>(page > 0 ? page : 4096));
  if (status != StatusCode::Success) NV_TRACE_SET(status);
}

}  // namespace Metadata
