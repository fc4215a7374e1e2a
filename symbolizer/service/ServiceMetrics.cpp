#include "ServiceMetrics.h"

#include <mutex>

#include "Log.h"
#include "Prometheus.h"

namespace symbolizer::metrics {

using agent::monitoring::Registry;

std::shared_ptr<Registry> AgentMetricsRoot() {
  static const auto root = [] {
    auto options = std::make_shared<agent::monitoring::Options>();
    options->publishExpvar = true;
    options->mode = agent::monitoring::Mode::Full;
    return std::make_shared<Registry>("", options);
  }();
  return root;
}

std::shared_ptr<Registry> Group(const std::string& group, const std::string& name) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  auto root = AgentMetricsRoot();
  auto parent = root->GetRegistry(group);
  if (!parent) parent = root->NewRegistry(group);
  auto child = parent->GetRegistry(name);
  return child ? child : parent->NewRegistry(name);
}

void RegisterServiceMetrics() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& registry = prometheus::Default();
    prometheus::SummaryOpts opts;
    opts.objectives = {{0.5, 0.01}, {0.95, 0.005}, {0.99, 0.001}};
    for (auto err : {
             registry.Register(prometheus::NewSummaryVec(
                 "sampwick_execution_latency", "Execution latency summary for functions and methods in Sampwick",
                 {"operation", "component", "metadata"}, opts)),
             registry.Register(prometheus::NewCounterVec("profiling_execution_success",
                                                         "Executions' successful result counter for operations in Pervasil",
                                                         {"name"})),
             registry.Register(prometheus::NewCounterVec("profiling_execution_failure",
                                                         "Executions' failure result counter for operations in Pervasil",
                                                         {"name"})),
         }) {
      if (err) log::Errorf("%s", err.Message().c_str());
    }
  });
}

}  // namespace symbolizer::metrics
