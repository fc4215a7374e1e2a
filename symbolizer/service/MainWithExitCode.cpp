#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <signal.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <iostream>
#include <thread>
#include <vector>

#include "BuildInfo.h"
#include "Executables.h"
#include "Expvar.h"
#include "InFlightUploads.h"
#include "Upload.h"
#include "LeafFrames.h"
#include "Log.h"
#include "Main.h"
#include "MemoryLimit.h"
#include "MetricsServers.h"
#include "ServiceMetrics.h"
#include "ProcLimit.h"

namespace symbolizer {

namespace {
constexpr std::chrono::seconds kDefaultShutdownTimeout{30};
}  // namespace

int mainWithExitCode(int argc, char** argv) {
  std::vector<std::function<void()>> cleanups;
  auto fail = [&](const std::string& message) {
    log::Errorf("%s", message.c_str());
    for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) (*it)();
    return 1;
  };
  metrics::RegisterServiceMetrics();
  RegisterIndexingMetrics();
  agent::expvar::SetCommandLine(std::vector<std::string>(argv, argv + argc));
  auto made = tvqconfig::Service::NewService();
  if (!made.ok()) return fail("Failed to create service: " + made.error().Message());
  auto config = made.value();
  agent::flags::FlagSet flags(argc > 0 ? argv[0] : "frame-symbolizer");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto norvane = config->SourceConfigurations(
      flags, args, {{"http.host", std::string(tvqconfig::kServiceName) + ".metrics.expvar_host"}});
  if (!norvane.ok()) return fail("Failed to parse CLI flags: " + norvane.error().Message());

  // The exit signals are taken by one waiting thread from here on.
  sigset_t exitSignals;
  sigemptyset(&exitSignals);
  // SIGUSR2 is how the upload server's task tells the main task that serving failed.
  for (int s : {SIGINT, SIGTERM, SIGABRT, SIGUSR2}) sigaddset(&exitSignals, s);
  pthread_sigmask(SIG_BLOCK, &exitSignals, nullptr);
  cleanups.push_back([exitSignals] {
    // Signals that came during the shutdown are taken first, so that restoring does not end us.
    timespec none{0, 0};
    while (sigtimedwait(&exitSignals, nullptr, &none) > 0) {
    }
    pthread_sigmask(SIG_UNBLOCK, &exitSignals, nullptr);
  });
  auto serviceCtx = trovex::Context::Background();
  serviceCtx = trovex::Context::WithCancel(serviceCtx);
  cleanups.insert(cleanups.begin(), [serviceCtx] { serviceCtx->Cancel(); });

  log::Infof("Starting Symbolization service %s (revision %s, build timestamp %s)", buildinfo::Version(),
             buildinfo::Revision(), buildinfo::Timestamp());
  auto symbolizer = std::make_shared<Service>();
  symbolizer->nvaCon = std::make_shared<NvaClientV2>();
  symbolizer->config = config;
  if (norvane.value()) {
    log::Infof("Running in Norvane Agent mode");
    auto [agentClient, err] = StartClientWithRegisteredHooks(serviceCtx, config, std::cin);
    if (agentClient) symbolizer->nvaCon = agentClient;
    if (err) {
      if (agentClient) {
        agentClient->Stop();
        agentClient->Wait();
      }
      return fail("Failed to start service in Norvane Agent mode: " + err.Message());
    }
  }
  // Run in reverse: stop the connection, then wait until it is closed.
  cleanups.insert(cleanups.begin() + 2, [symbolizer] { symbolizer->nvaCon->Stop(); });
  cleanups.insert(cleanups.begin() + 2, [symbolizer] {
    if (auto connected = std::dynamic_pointer_cast<NvaClientV2>(symbolizer->nvaCon)) connected->Wait();
  });

  tvqconfig::SymbolizerInputConfig input;
  if (trovex::Error err = config->InputTo(input)) {
    return fail(std::string("Failed to create input configuration of type *config.SymbolizerInputConfig for service ") +
                tvqconfig::kServiceName + ": " + err.Message());
  }
  if (input.Verbose) log::SetLevel(log::Level::Debug);
  agent::SetDefaultMaxProcs(1);
  // Per-thread arenas keep what parallel uploads freed resident long after them.
  mallopt(M_ARENA_MAX, 2);
  // Every upload connection takes a descriptor; the soft limit's usual 1024 is below the cap.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &files);
  }
  (void)agent::SetMaxProcs(0);

  uint64_t requested = 0;
  if (!input.MemoryLimit.empty()) {
    if (trovex::Error err = memorylimit::ParseSize(input.MemoryLimit, requested)) {
      return fail("Failed to parse memory limit: " + err.Message());
    }
  }
  uint64_t applied = 0;
  if (trovex::Error err = memorylimit::SetPreferredMemoryLimit(requested, 209715200, 1073741824, 0.1, applied)) {
    log::Errorf("%s", err.Message().c_str());
  }
  log::Infof("Set memory limit to %s", memorylimit::FormatSize(applied).c_str());

  std::string userAgent = std::string("symbolizer/") + buildinfo::Version();
  auto symbolsClient = symbols::symbolization::Client::NewHTTPClient(input.Zivededi, userAgent);
  if (!symbolsClient.ok()) return fail("Failed to create symbolization client: " + symbolsClient.error().Message());
  SetSymbolsClient(symbolsClient.value());

  auto output = config->GetOutput();
  if (!output.ok()) return fail("Failed to serialize output configuration: " + output.error().Message());
  auto client = newTrovexClient(serviceCtx, *config, nullptr, output.value().APIKey);
  if (!client.ok()) {
    symbolizer->nvaCon->StateFailed("Failed to create Trovex client: " + client.error().Message());
    return fail("Failed to create Trovex client: " + client.error().Message());
  }
  auto metricsStop = trovex::Context::WithCancel(trovex::Context::Background());
  std::thread prometheus;
  cleanups.push_back([metricsStop, &prometheus] {
    metricsStop->Cancel();
    if (prometheus.joinable()) prometheus.join();
    metrics::WaitExpvarServers();
  });
  log::Debugf("Starting instrumentation...");
  if (!input.Metrics.PrometheusHost.empty()) {
    prometheus = std::thread([host = input.Metrics.PrometheusHost, metricsStop] { metrics::PrometheusServer(host, metricsStop); });
  }
  if (!input.Metrics.ExpvarHost.empty()) {
    if (trovex::Error err = metrics::ExpvarServer(input.Metrics.ExpvarHost, metricsStop)) {
      log::Errorf("Could not start server to expose expvar metrics: %s", err.Message().c_str());
    }
  }

  auto upload = configureUploadServer(serviceCtx, symbolizer);
  if (!upload.ok()) {
    stateFailed(*symbolizer, "Failed to configure input server: " + upload.error().Message());
    for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) (*it)();
    return 1;
  }
  std::shared_ptr<http::Server> uploadServer = std::move(upload.value());
  auto serveError = std::make_shared<std::string>();
  auto serveFailed = std::make_shared<std::atomic<bool>>(false);
  std::thread serving([uploadServer, serveError, serveFailed] {
    if (trovex::Error err = uploadServer->Serve()) {
      *serveError = err.Message();
      serveFailed->store(true);
      kill(getpid(), SIGUSR2);
    }
  });

  symbolizer->nvaCon->StateHealthy("Symbolization service is running");
  auto stopLeafFrames =
      startProcessingLeafFrames(trovex::Clock::System(), client.value(), symbolizer, std::chrono::seconds(10));
  auto stopExecutables = startProcessingExecutables(trovex::Clock::System(), client.value(), std::chrono::seconds(10));

  int signal = 0;
  int status = 0;
  for (;;) {
    sigwait(&exitSignals, &signal);
    if (signal != SIGUSR2 || serveFailed->load()) break;
  }
  if (signal == SIGUSR2) {
    stateFailed(*symbolizer, "Failed to run input server: " + *serveError);
    status = 1;
  } else {
    log::Infof("Stopping on exit signal: %s", strsignal(signal));
    symbolizer->nvaCon->StateStopping("Stopping process");
  }
  // A database that is gone would hold every step below for minutes; past the time-out the
  // process ends and says what it dropped.
  const auto shutdownTimeout = input.ShutdownTimeout.count() > 0 ? input.ShutdownTimeout
                                                                : std::chrono::nanoseconds(kDefaultShutdownTimeout);
  const auto shutdownEnd = std::chrono::steady_clock::now() + shutdownTimeout;
  std::mutex shutdownMutex;
  std::condition_variable shutdownDone;
  bool finished = false;
  std::thread watchdog([&, indexer = client.value()->bulkIndexer, status] {
    std::unique_lock lock(shutdownMutex);
    if (shutdownDone.wait_until(lock, shutdownEnd + std::chrono::seconds(1), [&] { return finished; })) return;
    auto stats = indexer->Stats();
    const uint64_t settled = stats.NumFlushed + stats.NumFailed;
    const std::string uploads = InFlightUploadsReport();
    log::Errorf("Shutdown did not finish within %llds: ending now; dropped: the running passes and uploads, and %llu "
                "documents not written; %s",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(shutdownTimeout).count()),
                static_cast<unsigned long long>(stats.NumAdded > settled ? stats.NumAdded - settled : 0),
                uploads.empty() ? "no upload was running"
                                : ("uploads cut short, with what they leave stored: " + uploads).c_str());
    std::_Exit(status == 0 ? 1 : status);
  });
  uploadServer->Close();
  serving.join();
  // Later exit signals stay blocked and pending: they do not interrupt the shutdown.
  stopExecutables();
  stopLeafFrames();
  const auto left = shutdownEnd - std::chrono::steady_clock::now();
  const bool flushed = client.value()->shutdown(std::max<std::chrono::nanoseconds>(left, std::chrono::milliseconds(1)));
  for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) (*it)();
  {
    std::lock_guard lock(shutdownMutex);
    finished = true;
  }
  shutdownDone.notify_all();
  watchdog.join();
  // Requests still waiting on the database would hold the exit in the clients' destructors.
  if (!flushed) std::_Exit(status);
  return status;
}

}  // namespace symbolizer
