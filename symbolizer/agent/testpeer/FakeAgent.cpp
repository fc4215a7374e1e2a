#include "FakeAgent.h"

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "norvane-agent-client.grpc.pb.h"

namespace agent::testpeer {

namespace {

enum class Kind { Message, End };

template <class M>
struct Step {
  Kind kind;
  M message;
};

}  // namespace

struct FakeAgent::Impl final : proto::NorvaneAgent::Service {
  FakeAgentOptions options;
  Pki pki;
  KeyPair server;
  KeyPair client;
  std::unique_ptr<grpc::Server> grpcServer;
  std::string address;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<Step<proto::CheckinExpected>> steps;
  int refusals = 0;
  std::vector<proto::CheckinObserved> observed;
  std::vector<trovex::Clock::TimePoint> openings;
  std::vector<std::string> surprises;
  bool stopping = false;
  std::deque<Step<proto::ActionRequest>> actionSteps;
  std::vector<std::pair<int, proto::ActionResponse>> responses;
  int actionStreams = 0;

  grpc::Status Actions(grpc::ServerContext* context,
                       grpc::ServerReaderWriter<proto::ActionRequest, proto::ActionResponse>* stream) override {
    int number;
    {
      std::lock_guard lock(mutex);
      number = actionStreams++;
      changed.notify_all();
    }
    bool first = true;
    Serve<proto::ActionResponse>(context, stream, actionSteps, [&](const proto::ActionResponse& response) {
      std::lock_guard lock(mutex);
      if (first && response.id() != "init") surprises.push_back("stream began with " + response.id());
      if (response.token() != options.token) surprises.push_back("token " + response.token());
      first = false;
      responses.emplace_back(number, response);
      changed.notify_all();
    });
    return grpc::Status::OK;
  }

  void Record(const proto::CheckinObserved& message) {
    std::lock_guard lock(mutex);
    if (message.token() != options.token) surprises.push_back("token " + message.token());
    if (message.pid() != 0) surprises.push_back("pid " + std::to_string(message.pid()));
    observed.push_back(message);
    changed.notify_all();
  }

  grpc::Status CheckinV2(grpc::ServerContext* context,
                         grpc::ServerReaderWriter<proto::CheckinExpected, proto::CheckinObserved>*
                             stream) override {
    {
      std::lock_guard lock(mutex);
      openings.push_back(options.clock->Now());
      changed.notify_all();
      if (refusals > 0) {
        --refusals;
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "refused by the script");
      }
    }
    Serve<proto::CheckinObserved>(context, stream, steps, [this](const proto::CheckinObserved& message) { Record(message); });
    return grpc::Status::OK;
  }

  // Reads what the client sends on one thread and plays the script on this one, until either
  // side ends the stream.
  template <class In, class Out, class Stream, class OnRead>
  void Serve(grpc::ServerContext* context, Stream* stream, std::deque<Step<Out>>& script, OnRead onRead) {
    bool readerDone = false;
    std::thread reader([&] {
      In message;
      while (stream->Read(&message)) onRead(message);
      std::lock_guard lock(mutex);
      readerDone = true;
      changed.notify_all();
    });
    bool broken = false;
    for (;;) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return readerDone || stopping || !script.empty(); });
      if (readerDone) break;
      if (stopping || script.front().kind == Kind::End) {
        if (!stopping) script.pop_front();
        broken = true;
        break;
      }
      Step<Out> step = std::move(script.front());
      script.pop_front();
      lock.unlock();
      stream->Write(step.message);
    }
    if (broken) context->TryCancel();
    reader.join();
  }
};

FakeAgent::FakeAgent(FakeAgentOptions options) : impl_(std::make_unique<Impl>()) {
  if (!options.clock) options.clock = trovex::Clock::System();
  impl_->options = std::move(options);
  impl_->server = impl_->pki.Issue({"localhost", impl_->options.host}, false);
  impl_->client = impl_->pki.Issue({"frame-symbolizer"}, true);

  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (impl_->options.tls) {
    grpc::SslServerCredentialsOptions ssl(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_root_certs = impl_->pki.CaCertificate();
    ssl.pem_key_cert_pairs.push_back({impl_->server.key, impl_->server.certificate});
    credentials = grpc::SslServerCredentials(ssl);
  }
  grpc::ServerBuilder builder;
  int port = 0;
  if (impl_->options.unixPath.empty()) {
    builder.AddListeningPort(impl_->options.host + ":0", credentials, &port);
  } else {
    builder.AddListeningPort("unix:" + impl_->options.unixPath, credentials);
  }
  builder.RegisterService(impl_.get());
  impl_->grpcServer = builder.BuildAndStart();
  if (!impl_->grpcServer) throw std::runtime_error("the fake agent could not listen");
  impl_->address = impl_->options.unixPath.empty() ? impl_->options.host + ":" + std::to_string(port)
                                                   : "unix:" + impl_->options.unixPath;
}

FakeAgent::~FakeAgent() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->grpcServer->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

std::string FakeAgent::Address() const { return impl_->address; }
const Pki& FakeAgent::GetPki() const { return impl_->pki; }

proto::StartUpInfo FakeAgent::StartUpInfo() const {
  proto::StartUpInfo info;
  info.set_addr(impl_->address);
  info.set_server_name("localhost");
  info.set_token(impl_->options.token);
  info.set_ca_cert(impl_->pki.CaCertificate());
  info.set_peer_cert(impl_->client.certificate);
  info.set_peer_key(impl_->client.key);
  info.add_services(proto::CheckinV2);
  return info;
}

void FakeAgent::Send(const proto::CheckinExpected& message) {
  std::lock_guard lock(impl_->mutex);
  impl_->steps.push_back({Kind::Message, message});
  impl_->changed.notify_all();
}

void FakeAgent::Break() {
  std::lock_guard lock(impl_->mutex);
  impl_->steps.push_back({Kind::End, {}});
  impl_->changed.notify_all();
}

void FakeAgent::Refuse(int n) {
  std::lock_guard lock(impl_->mutex);
  impl_->refusals += n;
}

void FakeAgent::SendAction(const proto::ActionRequest& request) {
  std::lock_guard lock(impl_->mutex);
  impl_->actionSteps.push_back({Kind::Message, request});
  impl_->changed.notify_all();
}

void FakeAgent::BreakActions() {
  std::lock_guard lock(impl_->mutex);
  impl_->actionSteps.push_back({Kind::End, {}});
  impl_->changed.notify_all();
}

std::vector<std::pair<int, proto::ActionResponse>> FakeAgent::ActionResponses() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->responses;
}

bool FakeAgent::WaitActionStreams(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return static_cast<size_t>(impl_->actionStreams) >= n; });
}

bool FakeAgent::WaitActionResponses(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->responses.size() >= n; });
}

std::vector<proto::CheckinObserved> FakeAgent::Observed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->observed;
}

bool FakeAgent::WaitObserved(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->observed.size() >= n; });
}

bool FakeAgent::WaitObservedUntil(
    const std::function<bool(const std::vector<proto::CheckinObserved>&)>& done,
    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return done(impl_->observed); });
}

std::vector<trovex::Clock::TimePoint> FakeAgent::StreamOpenings() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->openings;
}

bool FakeAgent::WaitStreams(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->openings.size() >= n; });
}

std::vector<std::string> FakeAgent::Surprises() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->surprises;
}

}  // namespace agent::testpeer
