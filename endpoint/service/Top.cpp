#include "Top.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <set>
#include <thread>
#include <unordered_map>

#include "Buffer.h"
#include "EndpointDiagnostics.h"
#include "Entry.h"
#include "File.h"
#include "ServiceComms.h"
#include "TraceStatus.h"
#include "Value.h"

namespace {

constexpr uint64_t kMaxMetricsFileSize = 1073741824;
constexpr size_t kMinProcessWidth = 7;
constexpr size_t kMaxProcessWidth = 50;
constexpr size_t kMinOverallWidth = 7;
constexpr uint32_t kFixedLines = 7;  // header, rule, empty line, service line and its margins

const char* HeaderOf(const std::string& key) {
  static const std::unordered_map<std::string, const char*> kHeaders = {
      {"malware", "MLWR"},
      {"authentication_events", "AUTH"},
      {"registry_events", "REG"},
      {"network_events", "NET"},
      {"process_events", "PROC"},
      {"dns_events", "DNS"},
      {"library_load_events", "LIB"},
      {"file_events", "FILE"},
      {"cred_access_events", "CRED"},
      {"ransomware", "RANSOM"},
      {"volume_device_events", "DEVICE"},
      {"process_injection", "PROC INJ"},
      {"memory_scan", "MEM SCAN"},
      {"behavior_protection", "BHVR"},
      {"diagnostic_behavior_protection", "DIAG BHVR"},
      {"tcpip_events", "API"},
      {"wmi_events", "API"},
      {"attack_surface_events", "API"},
      {"amsi_events", "API"},
      {"kernel_api_events", "API"},
      {"kernel_process_events", "API"},
      {"threat_intelligence_events", "API"},
      {"win32k_events", "API"},
  };
  auto found = kHeaders.find(key);
  return found == kHeaders.end() ? "OTHER" : found->second;
}

__attribute__((format(printf, 2, 3))) void Append(std::string& out, const char* format, ...) {
  char small[256];
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int length = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (length < 0) {
    va_end(copy);
    return;
  }
  if (static_cast<size_t>(length) < sizeof small) {
    out.append(small, static_cast<size_t>(length));
  } else {
    std::string large(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(large.data(), large.size(), format, copy);
    out.append(large.data(), static_cast<size_t>(length));
  }
  va_end(copy);
}

// Cells are counted as unsigned 32-bit numbers.
std::string RawNumber(uint64_t value) {
  return std::to_string(static_cast<uint32_t>(value));
}

// A counter below its previous value means the service started its totals again.
uint64_t Growth(uint64_t current, uint64_t previous) {
  return current >= previous ? current - previous : current;
}

struct Cells {
  const Top& top;
  uint32_t processors;

  double Percent(uint64_t milliseconds) const {
    double percent = static_cast<double>(milliseconds) /
                     (static_cast<double>(top.interval) * 1000.0) * 100.0;
    if (top.normalized) percent /= processors;
    return percent;
  }

  std::string Overall(uint64_t milliseconds) const {
    if (top.raw) return RawNumber(milliseconds);
    std::string text;
    Append(text, "%3.1f", Percent(milliseconds));
    return text;
  }

  static std::string RawCategory(const TopRow& row, const std::string& header) {
    auto found = row.columns.find(header);
    if (found == row.columns.end() || found->second == 0) return "-";
    return RawNumber(found->second);
  }

  std::string Category(const TopRow& row, const std::string& header) const {
    if (top.raw) return RawCategory(row, header);
    auto found = row.columns.find(header);
    if (found == row.columns.end() || found->second == 0) return "0.0";
    std::string text;
    Append(text, "%3.1f", Percent(found->second));
    return text;
  }
};

TopScreen MeasureScreen() {
  TopScreen screen;
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  screen.processors = online > 0 ? static_cast<uint32_t>(online) : 1;
  if (::isatty(STDOUT_FILENO)) {
    winsize size{};
    // Without a size from standard input the table is laid out as for a file.
    if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &size) == 0) {
      screen.rows = size.ws_row;
      screen.columns = size.ws_col;
    }
  }
  return screen;
}

}  // namespace

Top::Top(bool rawCells, bool rawHeaders, bool normalizedCells, uint64_t seconds)
    : raw(rawCells),
      normalized(normalizedCells),
      interval(seconds),
      abbreviateHeaders(!rawHeaders) {}

StatusCode Top::Run(uint64_t limit, uint64_t interval, bool raw, bool rawHeaders,
                    bool normalized) {
  Top top(raw, rawHeaders, normalized, interval);
  const std::string path = ServiceComms::GetMetricsFilePath().string();
  TopSample sample;
  const bool terminal = ::isatty(STDOUT_FILENO) != 0;
  for (uint64_t cycle = 0; limit == 0 || cycle <= limit; ++cycle) {
    // A failed write would leave an older file behind: nothing is read then.
    StatusCode status = EndpointDiagnostics::SendWriteMetrics();
    Buffer document;
    if (status == StatusCode::Success)
      status = File::ReadFileRaw(path, document, kMaxMetricsFileSize);
    if (status != StatusCode::Success) {
      // Most often nobody wrote the file because no service runs: say so.
      int32_t probeStatus = 0;
      std::string probeReply;
      ServiceComms::PrintWhyUnreachable(ServiceComms::SendCommand(
          0, ServiceComms::Probe, std::string(), probeStatus, probeReply));
      NV_RETURN_TRACED(status);
    }
    status = LoadMetrics(top, document, sample);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
    if (cycle > 0) PrintTable(top, sample);
    if (terminal) {
      std::printf("Collecting data.  Press Ctrl-C to cancel\n");
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::seconds(interval));
    sample.rows.clear();
  }
  return StatusCode::Success;
}

StatusCode Top::LoadMetrics(Top& top, const Buffer& document, TopSample& sample) {
  Value::Map root;
  StatusCode status = root.ParseJsonBytes(reinterpret_cast<const char*>(document.GetData()),
                                          document.GetSize(), false);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  Value::Map metrics;
  status = Entry::GetMapAtPath(root, "Zivededi.metrics", metrics);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  status = BuildRows(top, metrics, sample);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

StatusCode Top::BuildRows(Top& top, const Value::Map& metrics, TopSample& sample) {
  sample.rows.clear();
  std::unordered_map<std::string, const TopRow*> previous;
  for (const TopRow& row : top.previousRows) previous[row.executable] = &row;

  std::vector<TopRow> current;
  size_t count = 0;
  StatusCode status = metrics.GetVectorSize("system_impact", count);
  for (size_t i = 0; status == StatusCode::Success && i < count; ++i) {
    Value::Map entry;
    TopRow row;
    status = metrics.GetMapFromArray("system_impact", i, entry);
    if (status == StatusCode::Success)
      status = Entry::GetStringAtPath(entry, "process.executable", row.executable);
    if (status == StatusCode::Success)
      status = Entry::GetU64AtPath(entry, "overall.week_ms", row.overall);
    std::vector<std::string> keys;
    if (status == StatusCode::Success) status = entry.GetKeys(keys);
    if (status != StatusCode::Success) break;
    size_t slash = row.executable.rfind('/');
    row.name = slash == std::string::npos ? row.executable : row.executable.substr(slash + 1);
    for (const std::string& key : keys) {
      // "process" names the executable; it is no category and never holds a counter.
      if (key == "overall" || key == "process") continue;
      uint64_t milliseconds = 0;
      if (Entry::GetU64AtPath(entry, key + ".week_ms", milliseconds) != StatusCode::Success) {
        NV_LOG(LogInfo, "Not Found: %s.week_ms", key.c_str());
        continue;
      }
      row.columns[top.abbreviateHeaders ? HeaderOf(key) : key] += milliseconds;
    }
    current.push_back(std::move(row));
  }

  if (status == StatusCode::Success) {
    for (const TopRow& row : current) {
      auto found = previous.find(row.executable);
      if (found == previous.end()) continue;
      const TopRow& before = *found->second;
      TopRow shown = row;
      shown.overall = Growth(row.overall, before.overall);
      for (auto& [header, value] : shown.columns) {
        auto old = before.columns.find(header);
        if (old != before.columns.end()) value = Growth(value, old->second);
      }
      sample.rows.push_back(std::move(shown));
    }
    std::stable_sort(sample.rows.begin(), sample.rows.end(),
                     [](const TopRow& a, const TopRow& b) { return a.overall > b.overall; });
    if (Entry::GetDoubleAtPath(metrics, "cpu.endpoint.latest", sample.serviceCpu) !=
        StatusCode::Success)
      sample.serviceCpu = -1.0;
  }
  top.previousRows = std::move(current);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

std::string Top::CutToWidth(const std::string& line, uint32_t width) {
  if (width == 0 || line.size() <= width - 1) return line;
  std::string cut = line.substr(0, width - 1);
  // On a screen too narrow for both marks, as many as fit.
  for (size_t i = cut.size() >= 2 ? cut.size() - 2 : 0; i < cut.size(); ++i) cut[i] = '>';
  return cut;
}

std::string Top::FormatTable(const Top& top, const TopSample& sample, const TopScreen& screen) {
  const uint32_t processors = screen.processors == 0 ? 1 : screen.processors;
  const Cells cells{top, processors};
  size_t shownCount = sample.rows.size();
  if (screen.rows >= kFixedLines) shownCount = std::min<size_t>(shownCount, screen.rows - kFixedLines);

  std::set<std::string> headers;
  size_t processWidth = kMinProcessWidth;
  for (const TopRow& row : sample.rows) {
    processWidth = std::max(processWidth, row.name.size());
    for (const auto& column : row.columns) headers.insert(column.first);
  }
  processWidth = std::min(processWidth, kMaxProcessWidth);
  size_t overallWidth = kMinOverallWidth;
  std::vector<size_t> widths;
  for (const std::string& header : headers) widths.push_back(header.size());
  for (size_t i = 0; i < shownCount; ++i) {
    const TopRow& row = sample.rows[i];
    overallWidth = std::max(overallWidth, RawNumber(row.overall).size());
    size_t c = 0;
    for (const std::string& header : headers) {
      widths[c] = std::max(widths[c], Cells::RawCategory(row, header).size());
      ++c;
    }
  }
  const int pw = static_cast<int>(processWidth);
  const int ow = static_cast<int>(overallWidth);

  std::string out;
  std::string line;
  Append(line, "| %-*s | %-*s |", pw, "PROCESS", ow, "OVERALL");
  size_t c = 0;
  for (const std::string& header : headers) Append(line, " %-*s |", static_cast<int>(widths[c++]), header.c_str());
  out += CutToWidth(line, screen.columns) + "\n";
  out += CutToWidth(std::string(line.size(), '='), screen.columns) + "\n";

  if (sample.rows.empty()) {
    out += "No new events recorded this period.\n\n";
  } else {
    for (size_t i = 0; i < shownCount; ++i) {
      const TopRow& row = sample.rows[i];
      std::string name = row.name;
      if (name.size() > processWidth) name = name.substr(0, processWidth - 3) + "...";
      line.clear();
      Append(line, "| %-*s | %*s |", pw, name.c_str(), ow, cells.Overall(row.overall).c_str());
      c = 0;
      for (const std::string& header : headers)
        Append(line, " %*s |", static_cast<int>(widths[c++]), cells.Category(row, header).c_str());
      out += CutToWidth(line, screen.columns) + "\n";
    }
  }
  out += "\n";

  if (sample.serviceCpu > -1.0) {
    if (top.raw) Append(out, "Interval %u s. ", static_cast<unsigned>(top.interval));
    Append(out, "Zivededi service (%u CPU): ", processors);
    if (top.normalized) {
      Append(out, "%.2f%% out of 100%%", sample.serviceCpu);
    } else {
      Append(out, "%.2f%% out of %u%%", sample.serviceCpu * processors, processors * 100);
    }
    out += "\n\n";
  }
  return out;
}

StatusCode Top::PrintTable(const Top& top, const TopSample& sample) {
  TopScreen screen = MeasureScreen();
  if (::isatty(STDOUT_FILENO)) std::fputs("\33[H\33[2J\33[3J", stdout);
  std::string text = FormatTable(top, sample, screen);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return StatusCode::Success;
}
