#include "MetricsDocument.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "Expvar.h"
#include "Log.h"

namespace symbolizer::metrics {

using prometheus::Family;
using prometheus::Sample;
using prometheus::Type;

std::string metricDottedName(const prometheus::Labels& labels) {
  std::string out;
  for (const auto& [name, value] : labels) {
    if (!out.empty()) out += '.';
    out += name + "." + value;
  }
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string bucketKey(double bound) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6e", bound);
  std::string key = buf;
  if (auto dot = key.find('.'); dot != std::string::npos) key[dot] = '_';
  return key;
}

trovex::Result<std::string> jsonNumber(double v) {
  if (std::isnan(v) || std::isinf(v)) {
    return trovex::Error::New("json: unsupported value: " + prometheus::FormatValue(v));
  }
  char buf[64];
  double a = std::fabs(v);
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto end = std::to_chars(buf, buf + sizeof buf, v, exponent ? std::chars_format::scientific : std::chars_format::fixed).ptr;
  std::string out(buf, end);
  // e-07 is written e-7
  size_t n = out.size();
  if (exponent && n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
  return out;
}

namespace {

trovex::Result<std::string> serializeDistribution(const Sample& s, const char* member,
                                                  const std::vector<std::pair<std::string, std::string>>& entries) {
  if (std::isnan(s.sum)) return std::string("{}");
  auto sum = jsonNumber(s.sum);
  if (!sum.ok()) return sum.error();
  std::map<std::string, std::string> sorted(entries.begin(), entries.end());
  std::string out = "{\"sample_count\":" + std::to_string(s.count) + ",\"sample_sum\":" + sum.value() + ",\"" + member + "\":{";
  bool first = true;
  for (const auto& [key, value] : sorted) {
    if (!first) out += ',';
    first = false;
    out += "\"" + key + "\":" + value;
  }
  return out + "}}";
}

}  // namespace

trovex::Result<std::string> serializeSummary(const Sample& s) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [q, v] : s.quantiles) {
    if (std::isnan(v)) continue;
    auto value = jsonNumber(v);
    if (!value.ok()) return value.error();
    entries.emplace_back(bucketKey(q), value.value());
  }
  return serializeDistribution(s, "summary_quantile", entries);
}

trovex::Result<std::string> serializeHistogram(const Sample& s) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [le, n] : s.buckets) entries.emplace_back(bucketKey(le), std::to_string(n));
  return serializeDistribution(s, "histogram_bucket", entries);
}

std::map<std::string, std::string> AdaptPrometheusMetrics(const std::vector<Family>& families) {
  std::map<std::string, std::string> out;
  for (const auto& family : families) {
    std::vector<std::pair<std::string, trovex::Result<std::string>>> reduced;
    for (const auto& s : family.samples) {
      switch (family.type) {
        case Type::Counter:
        case Type::Gauge:
          if (s.value > 0) reduced.emplace_back(metricDottedName(s.labels), jsonNumber(s.value));
          break;
        case Type::Summary:
          if (s.count != 0) reduced.emplace_back(metricDottedName(s.labels), serializeSummary(s));
          break;
        case Type::Histogram:
          if (s.count != 0) reduced.emplace_back(metricDottedName(s.labels), serializeHistogram(s));
          break;
        case Type::Untyped:
          break;
      }
    }
    if (family.type == Type::Untyped) continue;
    trovex::Error failure;
    std::string json;
    if (reduced.size() == 1) {
      auto& [name, value] = reduced.front();
      if (!value.ok()) {
        failure = trovex::Error::New("parsing Prometheus metric '" + name + "' value: " + value.error().Message());
      } else {
        json = name.empty() ? value.value() : "{" + nlohmann::json(name).dump() + ": " + value.value() + "}";
      }
    } else {
      std::map<std::string, std::string> members;
      for (auto& [name, value] : reduced) {
        if (!value.ok()) {
          failure = value.error();
          break;
        }
        members[name] = value.value();
      }
      json = "{";
      for (const auto& [name, value] : members) {
        if (json.size() > 1) json += ',';
        json += nlohmann::json(name).dump() + ":" + value;
      }
      json += "}";
    }
    if (failure) {
      log::Errorf("Marshaling Prometheus metrics: %s", failure.Message().c_str());
      continue;
    }
    out[family.name] = std::move(json);
  }
  return out;
}

trovex::Result<std::map<std::string, std::string>> AdaptPrometheusMetrics() {
  return AdaptPrometheusMetrics(prometheus::Default().Gather());
}

std::string MetricsDocument(const std::map<std::string, std::string>& families) {
  std::string out = "{\n";
  for (const auto& [name, json] : families) out += nlohmann::json(name).dump() + ": " + json + ",\n";
  bool first = true;
  for (const auto& [name, json] : agent::expvar::Values()) {
    if (!first) out += ",\n";
    first = false;
    out += nlohmann::json(name).dump() + ": " + json;
  }
  return out + "\n}\n";
}

std::string MetricsDocument() {
  auto families = AdaptPrometheusMetrics();
  if (!families.ok()) {
    log::Errorf("Expvar metrics will not contain detailed metrics: %s", families.error().Message().c_str());
    return MetricsDocument({});
  }
  return MetricsDocument(families.value());
}

}  // namespace symbolizer::metrics
