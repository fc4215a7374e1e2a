#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "Expvar.h"
#include "Log.h"
#include "MetricsDocument.h"
#include "MetricsServers.h"
#include "Prometheus.h"
#include "RateLimiter.h"
#include "ServiceMetrics.h"
#include "support/LocalHttp.h"

namespace symbolizer {
namespace {

using namespace std::chrono_literals;
using prometheus::Family;
using prometheus::Sample;
using prometheus::Type;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

class CapturedLog {
 public:
  CapturedLog() {
    log::SetSink([this](std::string_view r) {
      std::lock_guard lock(mutex_);
      text_ += r;
    });
  }
  ~CapturedLog() { log::SetSink(nullptr); }
  std::string Text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

Sample Value(double v, prometheus::Labels labels = {}) {
  Sample s;
  s.labels = std::move(labels);
  s.value = v;
  return s;
}

Sample Distribution(uint64_t count, double sum) {
  Sample s;
  s.count = count;
  s.sum = sum;
  return s;
}

TEST(MetricsReductionTest, FamiliesByType) {
  Sample summary = Distribution(4, 2.5);
  summary.quantiles = {{0.99, 1.5}, {0.5, 0.25}, {0.95, kNaN}};
  Sample histogram = Distribution(3, 12);
  histogram.buckets = {{10, 2}, {0.005, 1}};
  struct Case {
    const char* name;
    Family family;
    std::optional<std::string> json;  // none: left out
  } cases[] = {
      {"bare counter", {"c", "", Type::Counter, {Value(3)}}, "3"},
      {"counter at 0", {"c", "", Type::Counter, {Value(0)}}, "{}"},
      {"one labelled sample", {"c", "", Type::Counter, {Value(2, {{"Code", "200"}, {"method", "GET"}})}},
       R"({"code.200.method.get": 2})"},
      {"gauges: negative and NaN dropped, names sorted", {"g", "", Type::Gauge,
        {Value(1.5, {{"k", "b"}}), Value(-1, {{"k", "c"}}), Value(kNaN, {{"k", "d"}}), Value(0.25, {{"k", "a"}})}},
       R"({"k.a":0.25,"k.b":1.5})"},
      {"gauge at +Inf fails its family", {"g", "", Type::Gauge, {Value(kInf)}}, std::nullopt},
      {"+Inf among several fails too", {"g", "", Type::Gauge, {Value(kInf, {{"k", "a"}}), Value(1, {{"k", "b"}})}},
       std::nullopt},
      {"summary", {"s", "", Type::Summary, {summary}},
       R"({"sample_count":4,"sample_sum":2.5,"summary_quantile":{"5_000000e-01":0.25,"9_900000e-01":1.5}})"},
      {"summary without observations", {"s", "", Type::Summary, {Distribution(0, 0)}}, "{}"},
      {"histogram", {"h", "", Type::Histogram, {histogram}},
       R"({"histogram_bucket":{"1_000000e+01":2,"5_000000e-03":1},"sample_count":3,"sample_sum":12})"},
      {"histogram with NaN sum", {"h", "", Type::Histogram, {Distribution(2, kNaN)}}, "{}"},
      {"untyped family", {"u", "", Type::Untyped, {Value(1)}}, std::nullopt},
  };
  for (const auto& c : cases) {
    CapturedLog captured;
    auto out = metrics::AdaptPrometheusMetrics({c.family});
    if (!c.json) {
      EXPECT_FALSE(out.count(c.family.name)) << c.name;
      if (c.family.type != Type::Untyped) {
        EXPECT_NE(captured.Text().find("Marshaling Prometheus metrics"), std::string::npos) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(out.count(c.family.name)) << c.name;
    // Compared as JSON: the member order of the writer is checked apart, below.
    EXPECT_EQ(nlohmann::json::parse(out[c.family.name]), nlohmann::json::parse(*c.json)) << c.name << ": " << out[c.family.name];
  }
}

TEST(MetricsReductionTest, MembersInKeyOrderAndNumbersAsJson) {
  auto out = metrics::AdaptPrometheusMetrics({{"g", "", Type::Gauge, {Value(2, {{"k", "b"}}), Value(1e21, {{"k", "a"}})}}});
  EXPECT_EQ(out["g"], R"({"k.a":1e+21,"k.b":2})");
  struct Case {
    double value;
    const char* json;
  } numbers[] = {{3, "3"}, {0.5, "0.5"}, {1e-7, "1e-7"}, {1.5e-6, "0.0000015"}, {123456789, "123456789"}, {-2.25, "-2.25"}};
  for (const auto& n : numbers) EXPECT_EQ(metrics::jsonNumber(n.value).value(), n.json) << n.value;
  EXPECT_FALSE(metrics::jsonNumber(kNaN).ok());
  struct Key {
    double bound;
    const char* key;
  } keys[] = {{0.5, "5_000000e-01"}, {0.005, "5_000000e-03"}, {10, "1_000000e+01"}, {0.99, "9_900000e-01"}, {1e100, "1_000000e+100"}};
  for (const auto& k : keys) EXPECT_EQ(metrics::bucketKey(k.bound), k.key);
}

TEST(MetricsReductionTest, DocumentHoldsFamiliesThenVariablesInNameOrder) {
  std::string doc = metrics::MetricsDocument({{"fam", "{\"a\":1}"}});
  ASSERT_TRUE(doc.starts_with("{\n\"fam\": {\"a\":1},\n")) << doc;
  ASSERT_TRUE(doc.ends_with("\n}\n")) << doc;
  auto parsed = nlohmann::json::parse(doc);
  EXPECT_EQ(parsed["fam"]["a"], 1);
  EXPECT_TRUE(parsed.contains("memstats"));
  EXPECT_TRUE(parsed["cmdline"].is_array());
  EXPECT_LT(doc.find("\"cmdline\""), doc.find("\"memstats\""));
}

TEST(PrometheusTest, RegistryGathersAndWritesTextFormat) {
  prometheus::Registry registry;
  auto counter = prometheus::NewCounterVec("requests_total", "Requests\nby code.", {"code"});
  auto gauge = prometheus::NewGaugeVec("temperature", "Now.", {});
  prometheus::SummaryOpts opts;
  opts.objectives = {{0.5, 0.01}, {0.9, 0.01}};
  auto summary = prometheus::NewSummaryVec("latency", "Latency.", {"op"}, opts);
  auto histogram = prometheus::NewHistogramVec("size", "Sizes.", {}, {1, 10});
  auto unused = prometheus::NewCounterVec("unused_total", "No samples.", {"x"});
  for (std::shared_ptr<prometheus::Collector> c : {std::shared_ptr<prometheus::Collector>(counter), std::shared_ptr<prometheus::Collector>(gauge),
                                                   std::shared_ptr<prometheus::Collector>(summary), std::shared_ptr<prometheus::Collector>(histogram),
                                                   std::shared_ptr<prometheus::Collector>(unused)}) {
    ASSERT_FALSE(registry.Register(c));
  }
  EXPECT_TRUE(registry.Register(prometheus::NewGaugeVec("temperature", "again", {})));
  EXPECT_TRUE(registry.Register(prometheus::NewGaugeVec("9lives", "bad name", {})));

  counter->WithLabelValues({"200"})->Add(2);
  counter->WithLabelValues({"200"})->Inc();
  counter->WithLabelValues({"5\"0\\0"})->Add(-4);  // ignored: counters only grow
  EXPECT_THROW(counter->WithLabelValues({}), std::invalid_argument);
  gauge->WithLabelValues({})->Set(-1.5);
  for (double v : {4.0, 1.0, 3.0, 2.0}) summary->WithLabelValues({"get"})->Observe(v);
  for (double v : {0.5, 1.0, 7.0, 11.0}) histogram->WithLabelValues({})->Observe(v);

  EXPECT_EQ(prometheus::TextFormat(registry.Gather()),
            "# HELP latency Latency.\n# TYPE latency summary\n"
            "latency{op=\"get\",quantile=\"0.5\"} 2\nlatency{op=\"get\",quantile=\"0.9\"} 4\n"
            "latency_sum{op=\"get\"} 10\nlatency_count{op=\"get\"} 4\n"
            "# HELP requests_total Requests\\nby code.\n# TYPE requests_total counter\n"
            "requests_total{code=\"200\"} 3\nrequests_total{code=\"5\\\"0\\\\0\"} 0\n"
            "# HELP size Sizes.\n# TYPE size histogram\n"
            "size_bucket{le=\"1\"} 2\nsize_bucket{le=\"10\"} 3\nsize_bucket{le=\"+Inf\"} 4\nsize_sum 19.5\nsize_count 4\n"
            "# HELP temperature Now.\n# TYPE temperature gauge\ntemperature -1.5\n");
}

TEST(PrometheusTest, SummaryQuantilesCoverOnlyTheAgeWindow) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  prometheus::SummaryOpts opts;
  opts.objectives = {{0.5, 0.01}};
  opts.maxAge = 10min;
  opts.now = [&] { return now; };
  prometheus::Summary summary(opts);
  summary.Observe(100);
  now += 11min;
  Sample s;
  summary.Fill(s);
  EXPECT_EQ(s.count, 1u);
  ASSERT_EQ(s.quantiles.size(), 1u);
  EXPECT_TRUE(std::isnan(s.quantiles[0].second));  // no observation within the window
  summary.Observe(7);
  Sample t;
  summary.Fill(t);
  EXPECT_EQ(t.count, 2u);
  EXPECT_EQ(t.sum, 107);
  EXPECT_EQ(t.quantiles[0].second, 7);
}

TEST(ServiceMetricsTest, GroupIsMadeOnceAndPublishesDottedNames) {
  auto a = metrics::Group("test_group", "reg");
  auto b = metrics::Group("test_group", "reg");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->Name(), "test_group.reg");
  EXPECT_NE(metrics::Group("test_group", "other"), a);
  agent::monitoring::NewUint(a, "hits")->Add(5);
  EXPECT_EQ(agent::expvar::Get("test_group.reg.hits"), "5");

  metrics::RegisterServiceMetrics();
  metrics::RegisterServiceMetrics();  // once
  std::vector<std::string> names;
  for (const auto& f : prometheus::Default().Gather()) names.push_back(f.name);
  for (const char* name : {"sampwick_execution_latency", "profiling_execution_success", "profiling_execution_failure"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
}

TEST(RateLimiterTest, EveryLimitthCallHoldsOneSecond) {
  std::vector<std::pair<int, std::chrono::nanoseconds>> sleeps;
  int call = 0;
  ratelimit::RateLimiter limiter(131072, [&](std::chrono::nanoseconds d) { sleeps.emplace_back(call, d); });
  for (call = 1; call <= 131072 * 2 + 1; ++call) limiter.Add();
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[0], std::make_pair(131072, std::chrono::nanoseconds(1s)));
  EXPECT_EQ(sleeps[1].first, 131072 * 2);
}

TEST(RateLimiterTest, OtherCallersWaitForThePause) {
  ratelimit::RateLimiter limiter(2, [](std::chrono::nanoseconds) { std::this_thread::sleep_for(300ms); });
  limiter.Add();
  std::thread pausing([&] { limiter.Add(); });
  std::this_thread::sleep_for(50ms);
  auto start = std::chrono::steady_clock::now();
  limiter.Add();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  pausing.join();
}

using testing::BodyOf;

std::string GetTCP(const std::string& address, const std::string& target) {
  std::string reply = testing::HttpOverTcp(address, target);
  return reply.starts_with("connect ") ? "" : reply;
}

std::string GetUnix(const std::string& path, const std::string& target) { return testing::HttpOverUnix(path, target); }

TEST(MetricsServersTest, PrometheusRoutes) {
  metrics::RegisterServiceMetrics();
  auto made = http::Server::ListenTCP("127.0.0.1:0", metrics::PrometheusHandler);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto& server = *made.value();
  std::thread serving([&] { EXPECT_FALSE(server.Serve()); });
  struct Case {
    std::string target;
    std::string status;
    std::string contains;
  } cases[] = {
      {"/metrics", "HTTP/1.1 200", "text/plain; version=0.0.4"},
      {"/debug/pprof/", "HTTP/1.1 200", "href=\"heap\""},
      {"/debug/pprof/heap", "HTTP/1.1 200", "application/octet-stream"},
      {"/debug/pprof/threads", "HTTP/1.1 200", "application/octet-stream"},
      {"/debug/pprof/cmdline", "HTTP/1.1 200", "symbolizer_service_tests"},
      {"/debug/pprof/symbol", "HTTP/1.1 200", "num_symbols: 1"},
      {"/debug/pprof/profile?seconds=x", "HTTP/1.1 400", ""},
      {"/debug/pprof/nosuch", "HTTP/1.1 404", ""},
      {"/", "HTTP/1.1 404", ""},
      {"/metricsx", "HTTP/1.1 404", ""},
  };
  for (const auto& c : cases) {
    std::string reply = GetTCP(server.Address(), c.target);
    EXPECT_TRUE(reply.starts_with(c.status)) << c.target << "\n" << reply.substr(0, 200);
    EXPECT_NE(reply.find(c.contains), std::string::npos) << c.target << "\n" << reply.substr(0, 200);
  }
  // The exposition counts its own scrapes: the earlier one is in this one.
  EXPECT_NE(BodyOf(GetTCP(server.Address(), "/metrics")).find("promhttp_metric_handler_requests_total{code=\"200\"} "),
            std::string::npos);
  std::string address = server.Address();
  server.Close();
  serving.join();
  EXPECT_EQ(GetTCP(address, "/metrics"), "");
}

TEST(MetricsServersTest, PrometheusServerEndsOnStopOrBadAddress) {
  CapturedLog captured;
  auto stop = trovex::Context::WithCancel(trovex::Context::Background());
  auto start = std::chrono::steady_clock::now();
  metrics::PrometheusServer("127.0.0.1:notaport", stop);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_NE(captured.Text().find("Failed to run instrumentation HTTP handler"), std::string::npos) << captured.Text();

  std::thread running([&] { metrics::PrometheusServer("127.0.0.1:0", stop); });
  std::this_thread::sleep_for(100ms);
  stop->Cancel();
  running.join();  // returns once stopped
}

std::string TempPath(const std::string& name) { return "/tmp/" + name + "." + std::to_string(getpid()); }

TEST(MetricsServersTest, ExpvarOverUnixSocketReplacesOnlyAStaleSocket) {
  std::string path = TempPath("expvar.sock");
  unlink(path.c_str());
  {  // a socket file left by an earlier run
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    close(fd);
  }
  auto stop = trovex::Context::WithCancel(trovex::Context::Background());
  ASSERT_FALSE(metrics::ExpvarServer("unix://" + path, stop));
  std::string reply = GetUnix(path, "/any/path?x=1");
  EXPECT_NE(reply.find("application/json; charset=utf-8"), std::string::npos) << reply;
  auto doc = nlohmann::json::parse(BodyOf(reply));
  EXPECT_TRUE(doc.contains("memstats"));
  stop->Cancel();
  metrics::WaitExpvarServers();
  struct stat st {};
  EXPECT_NE(lstat(path.c_str(), &st), 0) << "the socket file goes with the server";

  std::string plain = TempPath("expvar.file");
  std::ofstream(plain) << "keep me";
  auto err = metrics::ExpvarServer("unix://" + plain, trovex::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("deleting existing unix socket file"), std::string::npos) << err.Message();
  std::ifstream in(plain);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep me");
  unlink(plain.c_str());

  struct Bad {
    std::string address;
    const char* message;
  } bad[] = {{"unix:" + path, "unable to parse"},
             {"unix:///nonexistent-dir/x.sock", "expvar metrics listener over unix socket cannot be created"},
             {"127.0.0.1:notaport", "expvar metrics listener over TCP socket cannot be created"}};
  for (const auto& b : bad) {
    auto e = metrics::ExpvarServer(b.address, trovex::Context::Background());
    ASSERT_TRUE(e) << b.address;
    EXPECT_NE(e.Message().find(b.message), std::string::npos) << e.Message();
  }
}

}  // namespace
}  // namespace symbolizer
