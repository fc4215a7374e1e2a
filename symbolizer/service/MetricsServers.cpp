#include "MetricsServers.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>
#include <vector>

#include "Log.h"
#include "MetricsDocument.h"
#include "Pprof.h"
#include "Prometheus.h"

namespace symbolizer::metrics {

namespace {

constexpr const char* kProfiles[] = {"threads", "heap", "threadcreate", "block", "allocs", "mutex"};

http::Response Text(int status, std::string body) {
  return {status, {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}}, std::move(body)};
}

http::Response Profile(const trovex::Result<std::string>& profile) {
  if (!profile.ok()) return Text(500, profile.error().Message() + "\n");
  return {200, {{"Content-Type", "application/octet-stream"}}, profile.value()};
}

std::shared_ptr<prometheus::CounterVec> HandlerRequests() {
  static auto counter = [] {
    auto vec = prometheus::NewCounterVec("promhttp_metric_handler_requests_total",
                                         "Total number of scrapes by HTTP status code.", {"code"});
    (void)prometheus::Default().Register(vec);
    return vec;
  }();
  return counter;
}

http::Response CpuProfile(const http::Request& request) {
  long seconds = 30;
  if (auto it = request.query.find("seconds"); it != request.query.end()) {
    char* end = nullptr;
    seconds = std::strtol(it->second.c_str(), &end, 10);
    if (it->second.empty() || *end || seconds <= 0) return Text(400, "bad seconds\n");
  }
  if (auto err = agent::pprof::StartCPUProfile()) return Text(500, "Could not enable CPU profiling: " + err.Message() + "\n");
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return Profile(agent::pprof::StopCPUProfile());
}

// The addresses of the body (or the query), "0x..." joined by "+", each with its symbol name.
http::Response Symbol(const http::Request& request) {
  std::string input = request.method == "POST" ? request.body : request.target.substr(request.target.find('?') + 1);
  if (request.method != "POST" && request.target.find('?') == std::string::npos) input.clear();
  std::string out = "num_symbols: 1\n";
  std::istringstream words(input);
  for (std::string word; std::getline(words, word, '+');) {
    uintptr_t address = std::strtoull(word.c_str(), nullptr, 0);
    Dl_info info{};
    if (address && dladdr(reinterpret_cast<void*>(address), &info) && info.dli_sname) {
      out += word + " " + info.dli_sname + "\n";
    }
  }
  return Text(200, out);
}

std::string Index() {
  std::string out = "<html><head><title>/debug/pprof/</title></head><body>\n/debug/pprof/<br>\n";
  for (const char* name : kProfiles) out += std::string("<a href=\"") + name + "\">" + name + "</a><br>\n";
  out += "<a href=\"cmdline\">cmdline</a><br>\n<a href=\"profile\">profile</a><br>\n</body></html>\n";
  return out;
}

struct Tasks {
  std::mutex mutex;
  std::vector<std::thread> threads;
};
Tasks& ExpvarTasks() {
  static Tasks* tasks = new Tasks;
  return *tasks;
}

}  // namespace

http::Response PrometheusHandler(const http::Request& request) {
  const std::string& path = request.path;
  if (path == "/metrics") {
    HandlerRequests()->WithLabelValues({"200"})->Inc();
    return {200, {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}},
            prometheus::TextFormat(prometheus::Default().Gather())};
  }
  const std::string prefix = "/debug/pprof/";
  if (path.rfind(prefix, 0) != 0) return Text(404, "404 page not found\n");
  std::string name = path.substr(prefix.size());
  if (name.empty()) return {200, {{"Content-Type", "text/html; charset=utf-8"}}, Index()};
  if (name == "cmdline") {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return Text(200, text.str());
  }
  if (name == "profile") return CpuProfile(request);
  if (name == "symbol") return Symbol(request);
  if (name == "trace") return Text(501, "execution traces are not recorded by this runtime\n");
  for (const char* known : kProfiles) {
    if (name == known) return Profile(agent::pprof::Lookup(name));
  }
  return Text(404, "Unknown profile\n");
}

http::Response MetricsHandler(const http::Request&) {
  return {200, {{"Content-Type", "application/json; charset=utf-8"}}, MetricsDocument()};
}

void PrometheusServer(const std::string& address, const trovex::ContextPtr& stop) {
  http::Options options;
  options.readHeaderTimeout = std::chrono::seconds(10);
  auto server = http::Server::ListenTCP(address, PrometheusHandler, options);
  if (!server.ok()) {
    log::Errorf("Failed to run instrumentation HTTP handler: %s", server.error().Message().c_str());
    return;
  }
  log::Debugf("Serving prometheus metrics on: %s", address.c_str());
  auto& s = *server.value();
  auto done = trovex::Context::WithCancel(trovex::Context::Background());
  trovex::Error result;
  std::thread serving([&] {
    result = s.Serve();
    done->Cancel();
  });
  // Whichever ends first: the stop signal or serving.
  while (!stop->Done() && !done->Done()) stop->WaitFor(std::chrono::milliseconds(200));
  s.Close();
  serving.join();
  if (!stop->Done() && result) log::Errorf("Failed to run instrumentation HTTP handler: %s", result.Message().c_str());
}

trovex::Error ExpvarServer(const std::string& address, const trovex::ContextPtr& stop) {
  http::Options options;
  options.readHeaderTimeout = std::chrono::seconds(10);
  options.readTimeout = std::chrono::seconds(30);
  trovex::Result<std::unique_ptr<http::Server>> made = trovex::Error::New("");
  if (address.rfind("unix", 0) == 0) {
    auto scheme = address.find("://");
    if (scheme == std::string::npos) {
      return trovex::Error::New("unable to parse '" + address + "' as an URL: missing \"://\"");
    }
    std::string rest = address.substr(scheme + 3);
    auto slash = rest.find('/');
    std::string path = slash == std::string::npos ? "" : rest.substr(slash);
    if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
    struct stat st {};
    if (!path.empty() && lstat(path.c_str(), &st) == 0) {
      // Only a socket left over from an earlier run is replaced, never another kind of file.
      if (!S_ISSOCK(st.st_mode)) {
        return trovex::Error::New("deleting existing unix socket file: " + path + " is not a socket");
      }
      if (unlink(path.c_str()) != 0) {
        return trovex::Error::New(std::string("deleting existing unix socket file: ") + std::strerror(errno));
      }
    }
    made = http::Server::ListenUnix(path, MetricsHandler, options);
    if (!made.ok()) {
      return trovex::Error::New("expvar metrics listener over unix socket cannot be created: " + made.error().Message());
    }
  } else {
    made = http::Server::ListenTCP(address, MetricsHandler, options);
    if (!made.ok()) {
      return trovex::Error::New("expvar metrics listener over TCP socket cannot be created: " + made.error().Message());
    }
  }
  std::shared_ptr<http::Server> server = std::move(made.value());
  log::Debugf("Serving expvar metrics on: %s", server->Address().c_str());
  std::lock_guard lock(ExpvarTasks().mutex);
  ExpvarTasks().threads.emplace_back([server, stop] {
    std::thread serving([server] {
      if (auto err = server->Serve()) log::Errorf("Expvar metrics server error: %s", err.Message().c_str());
    });
    while (!stop->Done()) stop->WaitFor(std::chrono::hours(1));
    server->Close();
    serving.join();
  });
  return {};
}

void WaitExpvarServers() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(ExpvarTasks().mutex);
    threads.swap(ExpvarTasks().threads);
  }
  for (auto& t : threads) t.join();
}

}  // namespace symbolizer::metrics
