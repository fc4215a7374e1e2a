#include <unistd.h>

#include <chrono>
#include <cmath>
#include <set>
#include <string>
#include <thread>

#include "Buffer.h"
#include "EndpointDiagnosticsProvider.h"
#include "File.h"
#include "Log.h"
#include "ServiceComms.h"
#include "Top.h"
#include "Value.h"

namespace {

constexpr int kTopSamples = 6;
constexpr uint32_t kTopIntervalSeconds = 5;

uint32_t OnlineProcessorsForTop() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<uint32_t>(online) : 1;
}

std::string TopCellText(uint64_t value) {
  return std::to_string(static_cast<uint32_t>(value));
}

StatusCode BuildTopReport(const TopSample& sample, uint32_t processors, Value::Map& report) {
  std::set<std::string> categories;
  for (const TopRow& row : sample.rows) {
    for (const auto& [name, value] : row.columns) categories.insert(name);
  }
  StatusCode status;
  for (const TopRow& row : sample.rows) {
    Value::Map cells;
    status = cells.SetString("PROCESS", row.name);
    if (status == StatusCode::Success) status = cells.SetString("OVERALL", TopCellText(row.overall));
    for (const std::string& name : categories) {
      const auto found = row.columns.find(name);
      if (status != StatusCode::Success || found == row.columns.end() || found->second == 0) {
        continue;
      }
      status = cells.SetString(name, TopCellText(found->second));
    }
    if (status == StatusCode::Success) status = report.AppendMap("metrics", cells);
    if (status != StatusCode::Success) return status;
  }
  if (sample.serviceCpu > -1.0) {
    const uint32_t count = processors == 0 ? 1 : processors;
    const double rounded = std::round(sample.serviceCpu / 0.01) * 0.01;
    status = report.SetS64("interval", kTopIntervalSeconds);
    if (status == StatusCode::Success) status = report.SetU32("logical_processor_count", count);
    if (status == StatusCode::Success) status = report.SetBool("cpu_percent_normalized", false);
    if (status == StatusCode::Success) status = report.SetDouble("cpu_percent", rounded * count);
    if (status != StatusCode::Success) return status;
  }
  return StatusCode::Success;
}

}  // namespace

void EndpointDiagnosticsProvider::RunTopSampler() {
  const std::string path = ServiceComms::GetMetricsFilePath().string();
  Top top(false, true, false, kTopIntervalSeconds);
  Value::Map result;
  StatusCode status;
  for (int i = 0; i < kTopSamples; ++i) {
    status = seams_.sendWriteMetrics ? seams_.sendWriteMetrics()
                                     : EndpointDiagnostics::SendWriteMetrics();
    Buffer document;
    if (status == StatusCode::Success) status = File::ReadFileRaw(path, document, kMaxFileSize);
    TopSample sample;
    if (status == StatusCode::Success) status = Top::LoadMetrics(top, document, sample);
    if (status == StatusCode::Success && i > 0) {
      Value::Map report;
      status = BuildTopReport(sample, seams_.processorCount ? seams_.processorCount()
                                                            : OnlineProcessorsForTop(),
                              report);
      if (status == StatusCode::Success) status = result.AppendMap("reports", report);
    }
    if (status != StatusCode::Success) {
      NV_TRACE_CLEANUP(status);
      return;
    }
    if (seams_.sleep) {
      seams_.sleep(kTopIntervalSeconds);
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(kTopIntervalSeconds));
    }
  }
  std::string json;
  status = result.WriteJson(json);
  if (status == StatusCode::Success) status = AddContent(json, "top.json", ContentType::Json, "Top");
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
}
