#include "Prometheus.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace symbolizer::prometheus {

template <typename Child>
std::shared_ptr<Child> Vec<Child>::WithLabelValues(const std::vector<std::string>& values) {
  if (values.size() != labelNames_.size()) {
    throw std::invalid_argument(name_ + ": " + std::to_string(labelNames_.size()) + " label values expected, got " +
                                std::to_string(values.size()));
  }
  std::lock_guard lock(mutex_);
  auto& child = children_[values];
  if (!child) child = make_();
  return child;
}

template <typename Child>
Family Vec<Child>::Collect() const {
  Family family;
  family.name = name_;
  family.help = help_;
  if constexpr (std::is_same_v<Child, Counter>) family.type = Type::Counter;
  if constexpr (std::is_same_v<Child, Gauge>) family.type = Type::Gauge;
  if constexpr (std::is_same_v<Child, Summary>) family.type = Type::Summary;
  if constexpr (std::is_same_v<Child, Histogram>) family.type = Type::Histogram;
  std::lock_guard lock(mutex_);
  for (const auto& [values, child] : children_) {
    Sample s;
    for (size_t i = 0; i < values.size(); ++i) s.labels.emplace_back(labelNames_[i], values[i]);
    child->Fill(s);
    family.samples.push_back(std::move(s));
  }
  return family;
}

template class Vec<Counter>;
template class Vec<Gauge>;
template class Vec<Summary>;
template class Vec<Histogram>;

void Counter::Add(double v) {
  if (!(v >= 0)) return;
  std::lock_guard lock(mutex_);
  value_ += v;
}
void Counter::Fill(Sample& s) const {
  std::lock_guard lock(mutex_);
  s.value = value_;
}

void Gauge::Set(double v) {
  std::lock_guard lock(mutex_);
  value_ = v;
}
void Gauge::Add(double v) {
  std::lock_guard lock(mutex_);
  value_ += v;
}
void Gauge::Fill(Sample& s) const {
  std::lock_guard lock(mutex_);
  s.value = value_;
}

void Summary::Observe(double v) {
  auto now = opts_.now();
  std::lock_guard lock(mutex_);
  window_.emplace_back(now, v);
  ++count_;
  sum_ += v;
}

void Summary::Fill(Sample& s) const {
  auto cutoff = opts_.now() - opts_.maxAge;
  std::lock_guard lock(mutex_);
  window_.erase(std::remove_if(window_.begin(), window_.end(), [&](const auto& o) { return o.first < cutoff; }),
                window_.end());
  std::vector<double> values;
  for (const auto& o : window_) values.push_back(o.second);
  std::sort(values.begin(), values.end());
  s.count = count_;
  s.sum = sum_;
  for (const auto& [q, error] : opts_.objectives) {
    (void)error;  // exact over the window
    double value = std::nan("");
    if (!values.empty()) {
      auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
      value = values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
    }
    s.quantiles.emplace_back(q, value);
  }
}

Histogram::Histogram(std::vector<double> upperBounds) : bounds_(std::move(upperBounds)) {
  std::sort(bounds_.begin(), bounds_.end());
  if (!bounds_.empty() && std::isinf(bounds_.back()) && bounds_.back() > 0) bounds_.pop_back();
  counts_.assign(bounds_.size(), 0);
}

void Histogram::Observe(double v) {
  std::lock_guard lock(mutex_);
  auto at = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
  if (static_cast<size_t>(at) < counts_.size()) ++counts_[at];
  ++count_;
  sum_ += v;
}

void Histogram::Fill(Sample& s) const {
  std::lock_guard lock(mutex_);
  s.count = count_;
  s.sum = sum_;
  uint64_t cumulative = 0;
  for (size_t i = 0; i < bounds_.size(); ++i) {
    cumulative += counts_[i];
    s.buckets.emplace_back(bounds_[i], cumulative);
  }
}

std::shared_ptr<CounterVec> NewCounterVec(std::string name, std::string help, std::vector<std::string> labels) {
  return std::make_shared<CounterVec>(std::move(name), std::move(help), std::move(labels),
                                      [] { return std::make_shared<Counter>(); });
}
std::shared_ptr<GaugeVec> NewGaugeVec(std::string name, std::string help, std::vector<std::string> labels) {
  return std::make_shared<GaugeVec>(std::move(name), std::move(help), std::move(labels),
                                    [] { return std::make_shared<Gauge>(); });
}
std::shared_ptr<SummaryVec> NewSummaryVec(std::string name, std::string help, std::vector<std::string> labels,
                                          SummaryOpts opts) {
  return std::make_shared<SummaryVec>(std::move(name), std::move(help), std::move(labels),
                                      [opts] { return std::make_shared<Summary>(opts); });
}
std::shared_ptr<HistogramVec> NewHistogramVec(std::string name, std::string help, std::vector<std::string> labels,
                                              std::vector<double> upperBounds) {
  return std::make_shared<HistogramVec>(std::move(name), std::move(help), std::move(labels),
                                        [upperBounds] { return std::make_shared<Histogram>(upperBounds); });
}

bool ValidName(const std::string& name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

trovex::Error Registry::Register(std::shared_ptr<Collector> collector) {
  const std::string& name = collector->Name();
  if (!ValidName(name)) return trovex::Error::New("invalid metric name \"" + name + "\"");
  std::lock_guard lock(mutex_);
  if (!collectors_.emplace(name, std::move(collector)).second) {
    return trovex::Error::New("duplicate metrics collector registration attempted: " + name);
  }
  return {};
}

std::vector<Family> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, c] : collectors_) collectors.push_back(c);
  }
  std::vector<Family> out;
  for (const auto& c : collectors) out.push_back(c->Collect());
  return out;
}

Registry& Default() {
  static Registry* registry = new Registry;
  return *registry;
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  return std::string(buf, end);
}

namespace {

void Escape(std::string& out, const std::string& text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

void Line(std::string& out, const std::string& name, const Labels& labels, const char* extraName,
          const std::string& extraValue, const std::string& value) {
  out += name;
  if (!labels.empty() || extraName) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : labels) {
      if (!first) out += ',';
      first = false;
      out += k + "=\"";
      Escape(out, v, true);
      out += '"';
    }
    if (extraName) {
      if (!first) out += ',';
      out += std::string(extraName) + "=\"" + extraValue + "\"";
    }
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

const char* TypeName(Type t) {
  switch (t) {
    case Type::Counter: return "counter";
    case Type::Gauge: return "gauge";
    case Type::Summary: return "summary";
    case Type::Histogram: return "histogram";
    case Type::Untyped: break;
  }
  return "untyped";
}

}  // namespace

std::string TextFormat(const std::vector<Family>& families) {
  std::string out;
  for (const auto& f : families) {
    if (f.samples.empty()) continue;
    out += "# HELP " + f.name + " ";
    Escape(out, f.help, false);
    out += "\n# TYPE " + f.name + " " + TypeName(f.type) + "\n";
    for (const auto& s : f.samples) {
      switch (f.type) {
        case Type::Summary:
          for (const auto& [q, v] : s.quantiles) Line(out, f.name, s.labels, "quantile", FormatValue(q), FormatValue(v));
          break;
        case Type::Histogram:
          for (const auto& [le, n] : s.buckets) Line(out, f.name + "_bucket", s.labels, "le", FormatValue(le), std::to_string(n));
          Line(out, f.name + "_bucket", s.labels, "le", "+Inf", std::to_string(s.count));
          break;
        default:
          Line(out, f.name, s.labels, nullptr, "", FormatValue(s.value));
          continue;
      }
      Line(out, f.name + "_sum", s.labels, nullptr, "", FormatValue(s.sum));
      Line(out, f.name + "_count", s.labels, nullptr, "", std::to_string(s.count));
    }
  }
  return out;
}

}  // namespace symbolizer::prometheus
