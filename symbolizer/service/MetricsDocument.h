#pragma once

#include <map>
#include <string>

#include "Error.h"
#include "Prometheus.h"

// The agent's view of the metrics: Prometheus samples reduced to plain JSON, then the published
// expvar-style variables.
namespace symbolizer::metrics {

// Label names and values joined by ".", lower-cased; no labels give "".
std::string metricDottedName(const prometheus::Labels& labels);
// 0.5 -> "5_000000e-01".
std::string bucketKey(double bound);
// A double as the JSON writer writes one; infinities and NaN cannot be written.
trovex::Result<std::string> jsonNumber(double v);
trovex::Result<std::string> serializeSummary(const prometheus::Sample& sample);
trovex::Result<std::string> serializeHistogram(const prometheus::Sample& sample);

// Family name -> JSON of its reduced samples; families that fail to encode are logged and left out.
std::map<std::string, std::string> AdaptPrometheusMetrics(const std::vector<prometheus::Family>& families);
trovex::Result<std::map<std::string, std::string>> AdaptPrometheusMetrics();

// The body of the expvar endpoint.
std::string MetricsDocument(const std::map<std::string, std::string>& families);
std::string MetricsDocument();

}  // namespace symbolizer::metrics
