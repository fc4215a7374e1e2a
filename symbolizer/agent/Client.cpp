#include "Client.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <future>

#include <nlohmann/json.hpp>

#include "BoundedQueue.h"
#include "Chunk.h"
#include "Pprof.h"
#include "ProcLimit.h"
#include "norvane-agent-client.grpc.pb.h"

namespace agent {

namespace {

using namespace std::chrono_literals;
using Stream = grpc::ClientReaderWriter<proto::CheckinObserved, proto::CheckinExpected>;
using ActionStream = grpc::ClientReaderWriter<proto::ActionResponse, proto::ActionRequest>;

const std::string kUnitNotFound = R"({"error":"action unit not found"})";
const std::string kActionUndefined = R"({"error":"action undefined"})";
const std::string kActionTypeUnknown = R"({"error":"action type unknown"})";

constexpr auto kForever = std::chrono::hours(24 * 365);

Error StatusError(const grpc::Status& status) {
  static const char* const kCodes[] = {
      "OK",           "Canceled",         "Unknown",           "InvalidArgument",
      "DeadlineExceeded", "NotFound",     "AlreadyExists",     "PermissionDenied",
      "ResourceExhausted", "FailedPrecondition", "Aborted",    "OutOfRange",
      "Unimplemented", "Internal",        "Unavailable",       "DataLoss",
      "Unauthenticated"};
  const int code = status.error_code();
  const std::string name = code >= 0 && code <= 16 ? kCodes[code] : "Code(" + std::to_string(code) + ")";
  return Error::New("rpc error: code = " + name + " desc = " + status.error_message(),
                    code == grpc::StatusCode::CANCELLED ? trovex::ErrorKind::Canceled
                                                        : trovex::ErrorKind::Other);
}

// A periodic timer on the client's clock; Reset starts the period again from now.
class Ticker {
 public:
  Ticker(std::shared_ptr<trovex::Clock> clock, std::chrono::nanoseconds period,
         std::function<void()> onTick)
      : state_(std::make_shared<State>()) {
    state_->clock = std::move(clock);
    state_->period = period;
    state_->onTick = std::move(onTick);
    Arm(state_);
  }
  ~Ticker() { Stop(); }
  void Reset() {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    if (state_->timer) state_->timer->Stop();
    ++state_->generation;
    ArmLocked(state_);
  }
  void Stop() {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    if (state_->timer) state_->timer->Stop();
  }

 private:
  struct State {
    std::mutex mutex;
    std::shared_ptr<trovex::Clock> clock;
    std::chrono::nanoseconds period;
    std::function<void()> onTick;
    std::shared_ptr<trovex::Timer> timer;
    uint64_t generation = 0;
    bool stopped = false;
  };
  static void Arm(const std::shared_ptr<State>& state) {
    std::lock_guard lock(state->mutex);
    ArmLocked(state);
  }
  static void ArmLocked(const std::shared_ptr<State>& state) {
    const uint64_t generation = state->generation;
    std::weak_ptr<State> weak = state;
    state->timer = state->clock->AfterFunc(state->period, [weak, generation] {
      auto s = weak.lock();
      if (!s) return;
      {
        std::lock_guard lock(s->mutex);
        if (s->stopped || s->generation != generation) return;
        ArmLocked(s);
      }
      s->onTick();
    });
  }
  std::shared_ptr<State> state_;
};

class ClientV2 : public V2, public std::enable_shared_from_this<ClientV2> {
 public:
  ClientV2(std::string target, std::string token, VersionInfo version, V2Options opts)
      : target_(std::move(target)),
        opts_(std::move(opts)),
        token_(std::move(token)),
        agentInfo_(opts_.agentInfo),
        versionInfo_(std::move(version)),
        clock_(opts_.clock ? opts_.clock : trovex::Clock::System()) {
    registerDefaultDiagnostics();
  }

  ~ClientV2() override { Stop(); }

  void RegisterDiagnosticHook(const std::string& name, const std::string& description,
                              const std::string& filename, const std::string& contentType,
                              DiagnosticHook hook) override {
    RegisterOptionalDiagnosticHook("", name, description, filename, contentType, std::move(hook));
  }

  void RegisterOptionalDiagnosticHook(const std::string& paramTag, const std::string& name,
                                      const std::string& description, const std::string& filename,
                                      const std::string& contentType, DiagnosticHook hook) override {
    std::unique_lock lock(dmx_);
    diagHooks_[name] = DiagHook{description, filename, contentType, std::move(hook), paramTag};
  }

  Error Start(const trovex::ContextPtr& ctx) override {
    std::lock_guard lock(lifeMu_);
    if (ctx_) return Error::New("client already started");
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(static_cast<int>(opts_.maxMessageSize));
    args.SetMaxSendMessageSize(static_cast<int>(opts_.maxMessageSize));
    std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials();
    for (const auto& option : opts_.dialOptions) {
      if (!option.credentials) continue;
      grpc::SslCredentialsOptions ssl;
      ssl.pem_root_certs = option.credentials->rootCertificates;
      ssl.pem_cert_chain = option.credentials->certificateChain;
      ssl.pem_private_key = option.credentials->privateKey;
      credentials = grpc::SslCredentials(ssl);
      if (!option.credentials->serverName.empty())
        args.SetSslTargetNameOverride(option.credentials->serverName);
    }
    auto channel = grpc::CreateCustomChannel(target_, credentials, args);
    if (!channel) return Error::New("unable to set up the connection to " + target_);
    stub_ = proto::NorvaneAgent::NewStub(channel);
    ctx_ = trovex::Context::WithCancel(ctx);
    checkinLoop_ = std::thread([this] { RunLoop([this] { CheckinRoundTrip(); }); });
    actionLoop_ = std::thread([this] { RunLoop([this] { ActionRoundTrip(); }); });
    return {};
  }

  void Stop() override {
    std::lock_guard lock(lifeMu_);
    if (!ctx_) return;
    ctx_->Cancel();
    if (checkinLoop_.joinable()) checkinLoop_.join();
    if (actionLoop_.joinable()) actionLoop_.join();
    ctx_.reset();
  }

  Chan<UnitChanged>& UnitChanges() override { return changes_; }
  Chan<Error>& Errors() override { return errors_; }

  std::optional<AgentInfo> GetAgentInfo() override {
    std::shared_lock lock(agentInfoMu_);
    return agentInfo_;
  }

 private:
  // Stream runs with back-off: a run that fails at once doubles the wait before the next, up
  // to 30 seconds; one that lasted a second or more resets it.
  void RunLoop(const std::function<void()>& run) {
    auto interval = 1s;
    auto armed = Arm(1s);
    while (!ctx_->Done()) {
      const auto began = clock_->Now();
      run();
      if (clock_->Now() - began >= 1s) {
        interval = 1s;
      } else {
        interval = std::min<std::chrono::seconds>(interval * 2, 30s);
      }
      armed->WaitFor(kForever);
      if (ctx_->Done()) break;
      armed = Arm(interval);
    }
  }

  // A scope that ends when the timer fires or the client stops.
  trovex::ContextPtr Arm(std::chrono::nanoseconds after) {
    auto scope = trovex::Context::WithCancel(ctx_);
    clock_->AfterFunc(after, [scope] { scope->Cancel(); });
    return scope;
  }

  void PutError(const Error& error) {
    if (ctx_->Done()) return;  // the client's own stop is no failure
    errors_.Send(error);
  }

  void SignalStateChange() {
    {
      std::lock_guard lock(wakeMu_);
      stateChangePending_ = true;
    }
    wake_.notify_all();
  }

  class Receiver : public CheckinExpectedReceiver {
   public:
    explicit Receiver(Stream& stream) : stream_(stream) {}
    Result<proto::CheckinExpected> Recv() override {
      proto::CheckinExpected message;
      if (!stream_.Read(&message)) return EndOfStream();
      return message;
    }

   private:
    Stream& stream_;
  };

  class Sender : public CheckinObservedSender {
   public:
    explicit Sender(Stream& stream) : stream_(stream) {}
    // A refused write means the stream has ended; the reader learns why.
    Error Send(const proto::CheckinObserved& message) override {
      return stream_.Write(message) ? Error() : EndOfStream();
    }

   private:
    Stream& stream_;
  };

  // A stream run's call, cancelled when the client stops or the run ends.
  class CallScope {
   public:
    explicit CallScope(const trovex::ContextPtr& parent)
        : scope_(trovex::Context::WithCancel(parent)), watcher_([this] {
            scope_->WaitFor(kForever);
            call.TryCancel();
          }) {}
    ~CallScope() {
      scope_->Cancel();
      watcher_.join();
    }
    grpc::ClientContext call;

   private:
    trovex::ContextPtr scope_;
    std::thread watcher_;
  };

  void CheckinRoundTrip() {
    CallScope scope(ctx_);
    grpc::ClientContext& call = scope.call;
    std::unique_ptr<Stream> stream = stub_->CheckinV2(&call);
    {
      std::lock_guard lock(wakeMu_);
      readerDone_ = false;
      tickPending_ = false;
    }
    std::thread reader([&] {
      Receiver receiver(*stream);
      for (;;) {
        auto expected = RecvExpected(receiver);
        if (!expected.ok()) break;
        applyExpected(expected.value());
      }
      {
        std::lock_guard lock(wakeMu_);
        readerDone_ = true;
      }
      wake_.notify_all();
    });
    std::thread writer([&] {
      checkinWriter(*stream);
      stream->WritesDone();
    });
    reader.join();
    writer.join();
    const grpc::Status status = stream->Finish();
    if (!status.ok()) PutError(StatusError(status));
  }

  void checkinWriter(Stream& stream) {
    Ticker ticker(clock_, minCheckTimeout_, [this] {
      {
        std::lock_guard lock(wakeMu_);
        tickPending_ = true;
      }
      wake_.notify_all();
    });
    versionInfoSent_ = false;
    Sender sender(stream);
    for (;;) {
      if (sendObserved(sender)) return;
      std::unique_lock lock(wakeMu_);
      wake_.wait(lock, [&] { return readerDone_ || tickPending_ || stateChangePending_; });
      if (readerDone_) return;
      if (stateChangePending_) {
        stateChangePending_ = false;
        ticker.Reset();
      } else {
        tickPending_ = false;
      }
    }
  }

  Error sendObserved(CheckinObservedSender& sender) {
    proto::CheckinObserved observed;
    observed.set_token(token_);
    {
      std::shared_lock units(unitsMu_);
      for (const auto& unit : units_) *observed.add_units() = unit->toObserved();
      observed.set_features_idx(featuresIdx_);
      std::shared_lock component(componentMu_);
      observed.set_component_idx(componentIdx_);
    }
    if (!versionInfoSent_) {
      auto* info = observed.mutable_version_info();
      info->set_name(versionInfo_.name);
      for (const auto& [key, value] : versionInfo_.meta) (*info->mutable_meta())[key] = value;
      info->set_build_hash(versionInfo_.buildHash);
      if (opts_.chunkingAllowed) observed.add_supports(proto::CheckinChunking);
    }
    Error error = sendObservedChunked(sender, observed, opts_.chunkingAllowed, opts_.maxMessageSize);
    if (!error || IsEndOfStream(error)) {
      versionInfoSent_ = true;
    } else {
      PutError(error);
    }
    return error;
  }

  void applyExpected(const proto::CheckinExpected& expected) {
    if (expected.has_agent_info()) {
      std::unique_lock lock(agentInfoMu_);
      agentInfo_ = AgentInfo{expected.agent_info().id(), expected.agent_info().version(),
                             expected.agent_info().snapshot()};
    }
    syncComponent(expected);
    syncUnits(expected);
  }

  static uint64_t MaxProcs(const proto::Component* component) {
    return component && component->has_limits() ? component->limits().go_max_procs() : 0;
  }

  void syncComponent(const proto::CheckinExpected& expected) {
    std::unique_lock lock(componentMu_);
    const proto::Component* next = expected.has_component() ? &expected.component() : nullptr;
    const uint64_t limit = MaxProcs(next);
    if (MaxProcs(componentConfig_.get()) != limit) {
      // A failure leaves the processors as they were; nothing else depends on it.
      (void)SetMaxProcs(limit);
    }
    componentConfig_ = next ? std::make_shared<const proto::Component>(*next) : nullptr;
    componentIdx_ = expected.component_idx();
  }

  void syncUnits(const proto::CheckinExpected& expected) {
    std::unique_lock lock(unitsMu_);
    bool removed = false;
    std::vector<UnitPtr> kept;
    for (auto& unit : units_) {
      const bool listed = std::any_of(expected.units().begin(), expected.units().end(),
                                      [&](const proto::UnitExpected& u) {
                                        return u.id() == unit->ID() &&
                                               u.type() == static_cast<int>(unit->Type());
                                      });
      if (listed) {
        kept.push_back(std::move(unit));
      } else {
        removed = true;
        changes_.Send(UnitChanged{UnitChangedType::Removed, kTriggeredNothing, unit});
      }
    }
    units_ = std::move(kept);
    if (removed) SignalStateChange();

    APMPtr apm;
    {
      std::shared_lock component(componentMu_);
      if (componentConfig_ && componentConfig_->has_apm_config())
        apm = std::make_shared<const proto::APMConfig>(componentConfig_->apm_config());
    }
    const FeaturesPtr features =
        expected.has_features() ? std::make_shared<const proto::Features>(expected.features()) : nullptr;

    for (const auto& u : expected.units()) {
      const ConfigPtr config =
          u.has_config() ? std::make_shared<const proto::UnitExpectedConfig>(u.config()) : nullptr;
      const auto type = static_cast<UnitType>(u.type());
      auto found = std::find_if(units_.begin(), units_.end(), [&](const UnitPtr& held) {
        return held->ID() == u.id() && held->Type() == type;
      });
      if (found != units_.end()) {
        const Trigger triggers = (*found)->updateState(
            static_cast<UnitState>(u.state()), static_cast<UnitLogLevel>(u.log_level()),
            expected.features_idx(), features, config, u.config_state_idx(), apm);
        if (triggers != kTriggeredNothing)
          changes_.Send(UnitChanged{UnitChangedType::Modified, triggers, *found});
        continue;
      }
      std::weak_ptr<ClientV2> weak = weak_from_this();
      auto unit = std::make_shared<Unit>(
          u.id(), type, static_cast<UnitState>(u.state()), static_cast<UnitLogLevel>(u.log_level()),
          config, u.config_state_idx(), features, apm, [weak] {
            if (auto self = weak.lock()) self->SignalStateChange();
          });
      units_.push_back(unit);
      Trigger triggers = kTriggeredNothing;
      if (features) triggers |= kTriggeredFeatureChange;
      if (apm) triggers |= kTriggeredAPMChange;
      changes_.Send(UnitChanged{UnitChangedType::Added, triggers, unit});
    }
    featuresIdx_ = expected.features_idx();
  }

  void registerDefaultDiagnostics() {
    struct Profile {
      const char* name;
      const char* description;
    };
    static const Profile kProfiles[] = {
        {"threads", "stack traces of all current threads"},
        {"heap", "a sampling of memory allocations of live objects"},
        {"allocs", "a sampling of all past memory allocations"},
        {"threadcreate", "stack traces that led to the creation of new OS threads"},
        {"block", "stack traces that led to blocking on synchronization primitives"},
        {"mutex", "stack traces of holders of contended mutexes"},
    };
    for (const auto& p : kProfiles) {
      const std::string name = p.name;
      RegisterDiagnosticHook(name, p.description, name + ".pprof.gz", "application/octet-stream", [name] {
        auto profile = pprof::Lookup(name);
        return profile.ok() ? profile.value() : "failed to write pprof to bytes buffer: " + profile.error().Message();
      });
    }
    auto clock = clock_;
    RegisterOptionalDiagnosticHook("CPU", "cpu-pprof", "CPU profile", "cpu.pprof", "application/octet-stream", [clock] {
      if (Error error = pprof::StartCPUProfile()) return "error starting CPU profile: " + error.Message();
      auto done = std::make_shared<std::promise<void>>();
      clock->AfterFunc(30s, [done] { done->set_value(); });
      done->get_future().wait();
      auto profile = pprof::StopCPUProfile();
      return profile.ok() ? profile.value() : profile.error().Message();
    });
  }

  proto::ActionResponse Response(const std::string& id, proto::ActionResponse::Status status,
                                 const std::string& result) const {
    proto::ActionResponse response;
    response.set_token(token_);
    response.set_id(id);
    response.set_status(status);
    response.set_result(result);
    return response;
  }

  UnitPtr FindUnit(const std::string& id, int type) {
    std::shared_lock lock(unitsMu_);
    for (const auto& unit : units_) {
      if (unit->ID() == id && static_cast<int>(unit->Type()) == type) return unit;
    }
    return nullptr;
  }

  void ActionRoundTrip() {
    CallScope scope(ctx_);
    grpc::ClientContext& call = scope.call;
    std::unique_ptr<ActionStream> stream = stub_->Actions(&call);
    std::atomic<bool> readerDone{false};
    std::thread reader([&] {
      proto::ActionRequest request;
      while (stream->Read(&request)) actionsDispatch(request);
      readerDone.store(true);
      responses_.Wake();
    });
    std::thread writer([&] {
      if (stream->Write(Response("init", proto::ActionResponse::SUCCESS, "{}"))) {
        while (auto response = responses_.Pop(readerDone)) {
          if (stream->Write(*response)) continue;
          PutError(EndOfStream());
          responses_.Push(std::move(*response));
          break;
        }
      } else {
        PutError(EndOfStream());
      }
      stream->WritesDone();
    });
    reader.join();
    writer.join();
    const grpc::Status status = stream->Finish();
    if (!status.ok()) PutError(StatusError(status));
  }

  void actionsDispatch(const proto::ActionRequest& request) {
    switch (request.type()) {
      case proto::ActionRequest::CUSTOM: {
        const bool held = FindUnit(request.unit_id(), request.unit_type()) != nullptr;
        // No unit of this system has actions of its own.
        responses_.Push(Response(request.id(), proto::ActionResponse::FAILED, held ? kActionUndefined : kUnitNotFound));
        return;
      }
      case proto::ActionRequest::DIAGNOSTICS:
        tryPerformDiagnostics(request);
        return;
      default:
        responses_.Push(Response(request.id(), proto::ActionResponse::FAILED, kActionTypeUnknown));
    }
  }

  void tryPerformDiagnostics(const proto::ActionRequest& request) {
    std::vector<std::string> tags;
    if (!request.params().empty()) {
      try {
        const auto params = nlohmann::json::parse(request.params());
        if (!params.is_object()) throw nlohmann::json::type_error::create(302, "params must be an object", nullptr);
        if (params.contains("additional_metrics")) tags = params.at("additional_metrics").get<std::vector<std::string>>();
      } catch (const nlohmann::json::exception& e) {
        responses_.Push(Response(request.id(), proto::ActionResponse::FAILED,
                                 std::string("error unmarshaling json in params: ") + e.what()));
        return;
      }
    }
    DiagHooks hooks;
    const auto level = request.level();
    if (level == proto::ActionRequest::COMPONENT || level == proto::ActionRequest::ALL) {
      std::shared_lock lock(dmx_);
      hooks = diagHooks_;
    }
    if (level == proto::ActionRequest::UNIT || level == proto::ActionRequest::ALL) {
      UnitPtr unit = FindUnit(request.unit_id(), request.unit_type());
      if (!unit) {
        responses_.Push(Response(request.id(), proto::ActionResponse::FAILED, kUnitNotFound));
        return;
      }
      for (auto& [name, hook] : unit->diagHooks()) hooks[name] = std::move(hook);
    }
    // Hooks may take long (the CPU profile takes 30 seconds): the reader goes on meanwhile.
    std::thread([self = shared_from_this(), id = request.id(), hooks = std::move(hooks), tags = std::move(tags)] {
      proto::ActionResponse response = self->Response(id, proto::ActionResponse::SUCCESS, "");
      response.clear_result();
      for (const auto& [name, hook] : hooks) {
        if (!hook.optionalWithParamTag.empty() &&
            std::find(tags.begin(), tags.end(), hook.optionalWithParamTag) == tags.end())
          continue;
        const std::string content = hook.hook();
        const auto now = self->clock_->Now().time_since_epoch();
        auto* result = response.add_diagnostic();
        result->set_name(name);
        result->set_filename(hook.filename);
        result->set_description(hook.description);
        result->set_content_type(hook.contentType);
        result->set_content(content);
        const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
        result->mutable_generated()->set_seconds(seconds.count());
        result->mutable_generated()->set_nanos(
            static_cast<int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count()));
      }
      self->responses_.Push(std::move(response));
    }).detach();
  }

  const std::string target_;
  const V2Options opts_;
  const std::string token_;

  std::shared_mutex agentInfoMu_;
  std::optional<AgentInfo> agentInfo_;
  const VersionInfo versionInfo_;
  bool versionInfoSent_ = false;
  const std::shared_ptr<trovex::Clock> clock_;
  const std::chrono::seconds minCheckTimeout_{25};

  std::mutex lifeMu_;
  trovex::ContextPtr ctx_;
  std::thread checkinLoop_;
  std::thread actionLoop_;
  BoundedQueue<proto::ActionResponse> responses_{100};
  std::shared_mutex dmx_;
  DiagHooks diagHooks_;
  std::unique_ptr<proto::NorvaneAgent::Stub> stub_;

  Chan<Error> errors_;
  Chan<UnitChanged> changes_;

  // The state-change wake-up, and the reader-done and tick signals of the open stream.
  std::mutex wakeMu_;
  std::condition_variable wake_;
  bool stateChangePending_ = false;
  bool readerDone_ = false;
  bool tickPending_ = false;

  std::shared_mutex unitsMu_;
  std::vector<UnitPtr> units_;
  uint64_t featuresIdx_ = 0;

  std::shared_mutex componentMu_;
  uint64_t componentIdx_ = 0;
  std::shared_ptr<const proto::Component> componentConfig_;
};

}  // namespace

DialOption WithTransportCredentials(TransportCredentials credentials) {
  return DialOption{std::move(credentials)};
}

V2ClientOption WithAgentInfo(AgentInfo info) {
  return [info](V2Options& o) { o.agentInfo = info; };
}
V2ClientOption WithChunking(bool allowed) {
  return [allowed](V2Options& o) { o.chunkingAllowed = allowed; };
}
V2ClientOption WithMaxMessageSize(size_t bytes) {
  return [bytes](V2Options& o) { o.maxMessageSize = bytes; };
}
V2ClientOption WithGRPCDialOptions(std::vector<DialOption> options) {
  return [options](V2Options& o) {
    o.dialOptions.insert(o.dialOptions.end(), options.begin(), options.end());
  };
}
V2ClientOption WithClock(std::shared_ptr<trovex::Clock> clock) {
  return [clock](V2Options& o) { o.clock = clock; };
}

std::shared_ptr<V2> NewV2(std::string target, std::string token, std::string name,
                          std::map<std::string, std::string> meta, std::string buildHash,
                          std::vector<V2ClientOption> options) {
  V2Options opts;
  for (const auto& option : options) option(opts);
  return std::make_shared<ClientV2>(std::move(target), std::move(token),
                                    VersionInfo{std::move(name), std::move(meta), std::move(buildHash)},
                                    std::move(opts));
}

}  // namespace agent
