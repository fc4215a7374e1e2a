#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Error.h"

// A small Prometheus registry: labelled counters, gauges, summaries and histograms, gathered as
// snapshots for the text exposition (format 0.0.4) and for the agent's JSON reduction.
namespace symbolizer::prometheus {

enum class Type { Counter, Gauge, Summary, Histogram, Untyped };

using Labels = std::vector<std::pair<std::string, std::string>>;

struct Sample {
  Labels labels;
  double value = 0;  // counters, gauges, untyped
  uint64_t count = 0;  // summaries, histograms
  double sum = 0;
  std::vector<std::pair<double, double>> quantiles;  // quantile, value
  std::vector<std::pair<double, uint64_t>> buckets;  // upper bound, cumulative count (no +Inf)
};

struct Family {
  std::string name;
  std::string help;
  Type type = Type::Untyped;
  std::vector<Sample> samples;
};

class Collector {
 public:
  virtual ~Collector() = default;
  virtual Family Collect() const = 0;
  virtual const std::string& Name() const = 0;
};

// A family of one metric kind; each distinct list of label values is one child.
template <typename Child>
class Vec : public Collector {
 public:
  Vec(std::string name, std::string help, std::vector<std::string> labelNames, std::function<std::shared_ptr<Child>()> make)
      : name_(std::move(name)), help_(std::move(help)), labelNames_(std::move(labelNames)), make_(std::move(make)) {}
  // Throws std::invalid_argument when the count of values differs from the label names.
  std::shared_ptr<Child> WithLabelValues(const std::vector<std::string>& values);
  Family Collect() const override;
  const std::string& Name() const override { return name_; }

 private:
  std::string name_, help_;
  std::vector<std::string> labelNames_;
  std::function<std::shared_ptr<Child>()> make_;
  mutable std::mutex mutex_;
  std::map<std::vector<std::string>, std::shared_ptr<Child>> children_;
};

class Counter {
 public:
  void Inc() { Add(1); }
  void Add(double v);  // negative values are ignored
  void Fill(Sample& s) const;

 private:
  mutable std::mutex mutex_;
  double value_ = 0;
};

class Gauge {
 public:
  void Set(double v);
  void Add(double v);
  void Fill(Sample& s) const;

 private:
  mutable std::mutex mutex_;
  double value_ = 0;
};

struct SummaryOpts {
  std::map<double, double> objectives;  // quantile -> allowed error
  std::chrono::nanoseconds maxAge = std::chrono::minutes(10);
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

// Quantiles over the observations of the last maxAge; count and sum over all of them.
class Summary {
 public:
  explicit Summary(SummaryOpts opts) : opts_(std::move(opts)) {}
  void Observe(double v);
  void Fill(Sample& s) const;

 private:
  SummaryOpts opts_;
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<std::chrono::steady_clock::time_point, double>> window_;
  uint64_t count_ = 0;
  double sum_ = 0;
};

class Histogram {
 public:
  explicit Histogram(std::vector<double> upperBounds);
  void Observe(double v);
  void Fill(Sample& s) const;

 private:
  std::vector<double> bounds_;
  mutable std::mutex mutex_;
  std::vector<uint64_t> counts_;  // per bucket, not cumulative
  uint64_t count_ = 0;
  double sum_ = 0;
};

using CounterVec = Vec<Counter>;
using GaugeVec = Vec<Gauge>;
using SummaryVec = Vec<Summary>;
using HistogramVec = Vec<Histogram>;

std::shared_ptr<CounterVec> NewCounterVec(std::string name, std::string help, std::vector<std::string> labels);
std::shared_ptr<GaugeVec> NewGaugeVec(std::string name, std::string help, std::vector<std::string> labels);
std::shared_ptr<SummaryVec> NewSummaryVec(std::string name, std::string help, std::vector<std::string> labels,
                                          SummaryOpts opts);
std::shared_ptr<HistogramVec> NewHistogramVec(std::string name, std::string help, std::vector<std::string> labels,
                                              std::vector<double> upperBounds);

// Prometheus' own name rule: [a-zA-Z_:][a-zA-Z0-9_:]*.
bool ValidName(const std::string& name);

class Registry {
 public:
  // An invalid or taken name is refused.
  trovex::Error Register(std::shared_ptr<Collector> collector);
  // Families in name order; families without samples are kept.
  std::vector<Family> Gather() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Collector>> collectors_;
};

// The process-wide registry.
Registry& Default();

// Text exposition format 0.0.4; families without samples are not written.
std::string TextFormat(const std::vector<Family>& families);
// A value as the text exposition writes it: shortest form, "+Inf", "-Inf", "NaN".
std::string FormatValue(double v);

}  // namespace symbolizer::prometheus
