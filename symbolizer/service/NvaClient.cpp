#include <condition_variable>
#include <istream>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "Client.h"
#include "DiagnosticsArchive.h"
#include "Identifiers.h"
#include "BuildInfo.h"
#include "Log.h"
#include "Symbolizer.h"
#include "norvane-agent-client.pb.h"

namespace symbolizer {

namespace {
constexpr auto kPoll = std::chrono::milliseconds(20);
}  // namespace

struct NvaClientV2::Connection {
  std::shared_ptr<agent::V2> agent;

  std::shared_mutex unitMu;
  agent::UnitPtr unit;

  std::mutex mu;
  std::condition_variable changed;
  bool shouldStop = false;
  bool done = false;  // the agent client has stopped
  int pending = 2;
  bool started = false;
  std::thread shutdown, changes, errors;

  ~Connection() {
    RequestStop();
    Join();
  }

  void RequestStop() {
    std::lock_guard lock(mu);
    shouldStop = true;
    changed.notify_all();
  }

  void Join() {
    for (auto* t : {&shutdown, &changes, &errors})
      if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
  }

  bool Done() {
    std::lock_guard lock(mu);
    return done;
  }

  void Applied() {
    std::lock_guard lock(mu);
    --pending;
    changed.notify_all();
  }

  void Report(agent::UnitState state, const char* name, const std::string& message) {
    std::shared_lock lock(unitMu);
    if (!unit) return;
    if (trovex::Error err = unit->UpdateState(state, message, std::nullopt)) {
      log::Errorf("Failed to report state '%s: %s' to Norvane Agent: %s", name, message.c_str(), err.Message().c_str());
    }
  }

  void ShutdownTask(trovex::ContextPtr ctx) {
    {
      std::unique_lock lock(mu);
      while (!shouldStop && !ctx->Done()) changed.wait_for(lock, kPoll);
    }
    log::Infof("Gracefully shutting down Norvane Agent connection");
    agent->Stop();
    std::lock_guard lock(mu);
    done = true;
    changed.notify_all();
  }

  void UnitTask(const std::shared_ptr<tvqconfig::Service>& service) {
    bool inputApplied = false;
    bool outputApplied = false;
    while (!Done()) {
      auto change = agent->UnitChanges().Receive(kPoll);
      if (!change || !change->unit) continue;
      const agent::UnitPtr& u = change->unit;
      const agent::ConfigPtr config = u->GetExpected().config;
      if (u->Type() == agent::UnitType::Input) {
        if (!config) {
          log::Errorf("Failed to get expected configuration");
        } else if (change->type == agent::UnitChangedType::Removed) {
          if (config->type() == tvqconfig::kServiceName) RequestStop();
        } else if (inputApplied) {
          log::Errorf("Input configuration of service can not be reconfigured");
        } else if (trovex::Error err = service->AcceptInputChanges(config.get())) {
          log::Errorf("Unable to handle input config from Norvane Agent: %s", err.Message().c_str());
        } else {
          inputApplied = true;
          Applied();
        }
      } else if (u->Type() == agent::UnitType::Output) {
        if (change->type == agent::UnitChangedType::Removed) {
          log::Errorf("Removing output configuration is not supported");
        } else if (!config) {
          log::Errorf("Failed to get expected configuration from Norvane Agent unit");
        } else if (outputApplied) {
          log::Errorf("Output configuration of service can not be reconfigured");
        } else if (trovex::Error err = service->AcceptOutputChanges(config.get())) {
          log::Errorf("Unable to handle output config from Norvane Agent: %s", err.Message().c_str());
        } else {
          {
            std::unique_lock lock(unitMu);
            unit = u;
          }
          outputApplied = true;
          Applied();
        }
      } else {
        log::Debugf("Unhandled input type: %s", agent::String(u->Type()).c_str());
      }
    }
  }

  void ErrorTask() {
    while (!Done()) {
      auto err = agent->Errors().Receive(kPoll);
      if (err && *err) log::Errorf("Received error from Norvane-Agent: %s", err->Message().c_str());
    }
  }
};

NvaClientV2::NvaClientV2() = default;
NvaClientV2::~NvaClientV2() = default;

void NvaClientV2::StateConfiguring(const std::string& message) {
  if (connection_) connection_->Report(agent::UnitState::Configuring, "CONFIGURING", message);
}
void NvaClientV2::StateHealthy(const std::string& message) {
  if (connection_) connection_->Report(agent::UnitState::Healthy, "HEALTHY", message);
}
void NvaClientV2::StateDegraded(const std::string& message) {
  if (connection_) connection_->Report(agent::UnitState::Degraded, "DEGRADED", message);
}
void NvaClientV2::StateFailed(const std::string& message) {
  if (connection_) connection_->Report(agent::UnitState::Failed, "FAILED", message);
}
void NvaClientV2::StateStopping(const std::string& message) {
  if (connection_) connection_->Report(agent::UnitState::Stopping, "STOPPING", message);
}

void NvaClientV2::Stop() {
  if (connection_) connection_->RequestStop();
}

void NvaClientV2::Wait() {
  if (connection_) connection_->Join();
}

void NvaClientV2::UpdateUnit(std::shared_ptr<agent::Unit> unit) {
  if (!connection_) return;
  std::unique_lock lock(connection_->unitMu);
  connection_->unit = std::move(unit);
}

void NvaClientV2::RegisterDiagnosticHook(const std::string& name, const std::string& description,
                                         const std::string& filename, const std::string& contentType,
                                         std::function<std::string()> hook) {
  if (connection_) connection_->agent->RegisterDiagnosticHook(name, description, filename, contentType, std::move(hook));
}

std::string NvaClientV2::AgentID() {
  if (!connection_) return "";
  auto info = connection_->agent->GetAgentInfo();
  return info ? info->id : "";
}

trovex::Result<std::shared_ptr<NvaClientV2>> NvaClientV2::NewClient(const trovex::ContextPtr& ctx, std::istream& startUp,
                                                                     const std::string& name) {
  auto made = agent::NewV2FromReader(startUp, name, {{"commit", buildinfo::Revision()}, {"build_time", buildinfo::Timestamp()}},
                                     buildinfo::Revision());
  if (made.error || !made.client) {
    return trovex::Error::New("failed to create connection to Norvane Agent: " + made.error.Message());
  }
  if (trovex::Error err = made.client->Start(ctx)) return err;
  auto client = std::make_shared<NvaClientV2>();
  client->connection_ = std::make_shared<Connection>();
  client->connection_->agent = made.client;
  return client;
}

trovex::Error NvaClientV2::Start(const trovex::ContextPtr& ctx, std::shared_ptr<tvqconfig::Service> service) {
  if (!connection_) return {};
  Connection& c = *connection_;
  {
    std::lock_guard lock(c.mu);
    if (c.started) return trovex::Error::New("the Norvane Agent connection was started already");
    c.started = true;
  }
  c.shutdown = std::thread([&c, ctx] { c.ShutdownTask(ctx); });
  c.changes = std::thread([&c, service] { c.UnitTask(service); });
  c.errors = std::thread([&c] { c.ErrorTask(); });
  std::unique_lock lock(c.mu);
  c.changed.wait(lock, [&] { return c.pending == 0 || c.done; });
  if (c.pending > 0) return trovex::Error::New("the Norvane Agent connection closed before the service's units were applied");
  return {};
}

std::pair<std::shared_ptr<NvaClientV2>, trovex::Error> StartClientWithRegisteredHooks(
    const trovex::ContextPtr& ctx, std::shared_ptr<tvqconfig::Service> service, std::istream& startUp) {
  auto made = NvaClientV2::NewClient(ctx, startUp, tvqconfig::kServiceName);
  if (!made.ok()) return {nullptr, made.error()};
  auto client = made.value();
  if (trovex::Error err = client->Start(ctx, service)) return {client, err};
  std::string id;
  while ((id = client->AgentID()).empty()) {
    if (symbols::Error err = symbols::SleepWithJitterAndContext(ctx, std::chrono::seconds(1), 0.1)) {
      return {client, trovex::Error::New(err.Message())};
    }
  }
  log::Infof("Connected to Norvane-Agent (%s)", id.c_str());
  RegisterDefaultDiagnosticHook(*client, service);
  return {client, {}};
}

}  // namespace symbolizer
