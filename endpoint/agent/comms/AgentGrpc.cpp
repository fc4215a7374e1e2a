// Everything that speaks gRPC: the channel, the stub and the two streams.
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "AgentComms.h"
#include "AgentStreams.h"
#include "TraceStatus.h"
#include "norvane-agent-client.grpc.pb.h"

namespace AgentComms {

struct Connection::Link {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<proto::NorvaneAgent::Stub> stub;
};

struct AgentStream::Call {
  grpc::ClientContext context;
};

struct ActionsStream::ReaderWriter {
  std::unique_ptr<grpc::ClientReaderWriter<proto::ActionResponse, proto::ActionRequest>> stream;
};

struct CheckinV2Stream::ReaderWriter {
  std::unique_ptr<grpc::ClientReaderWriter<proto::CheckinObserved, proto::CheckinExpected>> stream;
};

StatusCode MakeLink(const proto::StartUpInfo& info, std::shared_ptr<Connection::Link>& link) {
  grpc::ChannelArguments arguments;
  if (!info.server_name().empty())
    arguments.SetString("grpc.ssl_target_name_override", info.server_name());
  arguments.SetInt("grpc.enable_http_proxy", 0);
  arguments.SetMaxReceiveMessageSize(kMaxReceivedMessageBytes);
  if (info.peer_key().empty() || info.peer_cert().empty() || info.ca_cert().empty())
    NV_RETURN_TRACED(StatusCode::CommandIsInvalid);
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = info.ca_cert();
  ssl.pem_private_key = info.peer_key();
  ssl.pem_cert_chain = info.peer_cert();
  std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::SslCredentials(ssl);
  if (!credentials) NV_RETURN_TRACED(StatusCode::CommandIsInvalid);
  auto made = std::make_shared<Connection::Link>();
  made->channel = grpc::CreateCustomChannel(info.addr(), credentials, arguments);
  if (!made->channel) NV_RETURN_TRACED(StatusCode::ExternalFailure);
  made->stub = proto::NorvaneAgent::NewStub(made->channel);
  link = std::move(made);
  return StatusCode::Success;
}

int32_t GetLinkState(Connection::Link& link, bool tryConnect) {
  switch (link.channel->GetState(tryConnect)) {
    case GRPC_CHANNEL_IDLE: return Idle;
    case GRPC_CHANNEL_CONNECTING: return Connecting;
    case GRPC_CHANNEL_READY: return Ready;
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return TransientFailure;
    case GRPC_CHANNEL_SHUTDOWN: return Shut;
  }
  return -1;
}

void WaitLinkChange(Connection::Link& link, int32_t lastState, uint32_t ms) {
  link.channel->WaitForStateChange(static_cast<grpc_connectivity_state>(lastState),
                                   std::chrono::system_clock::now() + std::chrono::milliseconds(ms));
}

const char* LinkStateName(int32_t state) {
  switch (state) {
    case Idle: return "IDLE";
    case Connecting: return "CONNECTING";
    case Ready: return "READY";
    case TransientFailure: return "TRANSIENT_FAILURE";
    case Shut: return "SHUTDOWN";
  }
  return "UNKNOWN";
}

namespace {

std::atomic<bool> grpcLogExposed{false};

// Installed once (gRPC offers no way back to its own writer): while the log is not exposed it
// keeps gRPC's default of error records on standard error.
void GrpcLogHook(gpr_log_func_args* args) {
  if (grpcLogExposed.load()) {
    ForwardGrpcRecord(args->file, args->line, static_cast<int>(args->severity), args->message);
  } else if (args->severity == GPR_LOG_SEVERITY_ERROR) {
    fprintf(stderr, "E %s:%d] %s\n", args->file, args->line, args->message);
  }
}

}  // namespace

void ForwardGrpcRecord(const char* file, int line, int severity, const char* message) {
  if (severity < GPR_LOG_SEVERITY_DEBUG || severity > GPR_LOG_SEVERITY_ERROR) return;
  if (!Log::IsEnabled(LogInfo)) return;
  std::string text = message == nullptr ? "" : message;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  NV_LOG(LogInfo, "GRPC %s:%d: %s", file == nullptr ? "" : file, line, text.c_str());
}

void ExposeGrpcLog(bool on) {
  if (on == grpcLogExposed.exchange(on)) return;
  if (on) {
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_INFO);
    grpc_tracer_set_enabled("subchannel", 1);
    gpr_set_log_function(&GrpcLogHook);
  } else {
    grpc_tracer_set_enabled("subchannel", 0);
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
  }
}

bool GrpcLogExposed() { return grpcLogExposed.load(); }

AgentStream::AgentStream() : call_(std::make_unique<Call>()) {}
AgentStream::~AgentStream() = default;

void AgentStream::Cancel() {
  stop_.store(true, std::memory_order_release);
  event_.SignalStop();
  call_->context.TryCancel();
}

ActionsStream::ActionsStream() : rw_(std::make_unique<ReaderWriter>()) {}
ActionsStream::~ActionsStream() = default;

StatusCode ActionsStream::Open(Connection& connection) {
  if (!connection.link || !connection.link->stub) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  rw_->stream = connection.link->stub->Actions(&call_->context);
  if (!rw_->stream) NV_RETURN_TRACED(StatusCode::InvalidState);
  return StatusCode::Success;
}

bool ActionsStream::HasReaderWriter() const { return rw_->stream != nullptr; }

bool ActionsStream::Write(const proto::ActionResponse& response) {
  return rw_->stream && rw_->stream->Write(response);
}

bool ActionsStream::Read(proto::ActionRequest& request) {
  return rw_->stream && rw_->stream->Read(&request);
}

CheckinV2Stream::CheckinV2Stream(std::string token)
    : AgentContext(std::move(token)), rw_(std::make_unique<ReaderWriter>()) {}
CheckinV2Stream::~CheckinV2Stream() = default;

StatusCode CheckinV2Stream::OpenCheckinStream(Connection* connection) {
  if (connection == nullptr || !connection->link) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    NV_LOG(LogInfo, "Failed to create reader/writer for CheckinV2Api");
    return StatusCode::InvalidParameter;
  }
  rw_->stream = connection->link->stub->CheckinV2(&call_->context);
  if (!rw_->stream) {
    NV_TRACE_CLEANUP(StatusCode::InvalidState);
    NV_LOG(LogInfo, "Failed to create reader/writer for CheckinV2Api");
    return StatusCode::InvalidState;
  }
  NV_LOG(LogInfo, "Successfully created reader/writer for CheckinV2Api");
  return StatusCode::Success;
}

StatusCode CheckinV2Stream::ReadCheckinExpected() {
  if (token_.empty()) NV_RETURN_TRACED(StatusCode::NotInitialized);
  if (Comms().stopping) NV_RETURN_TRACED(StatusCode::Canceled);
  NV_LOG(LogTrace, "Waiting for CheckinExpected message via CheckinV2 api");
  proto::CheckinExpected message;
  if (rw_->stream && rw_->stream->Read(&message)) {
    std::lock_guard locked(processingLock_);
    return ProcessCheckinExpected(*this, message);
  }
  NV_LOG(LogDebug, "Agent state stream is closed. Stopping state reading.");
  event_.Wait(Comms().timings.failedReadMs);
  return StatusCode::ContextIsClosed;
}

StatusCode CheckinV2Stream::ReprocessAfterSealTimeout() {
  std::lock_guard locked(processingLock_);
  proto::CheckinExpected last;
  CopyLastExpected(last);
  if (last.units_size() == 0) return StatusCode::Success;
  NV_LOG(LogInfo, "Reprocessing expected configuration after upgrade seal timeout");
  return ProcessCheckinExpected(*this, last);
}

StatusCode CheckinV2Stream::SendCheckinObserved(StatePair state, const std::string& message) {
  proto::CheckinObserved observed;
  const StatusCode status = BuildCheckinObserved(*this, state, message, observed);
  if (status != StatusCode::Success) return status;
  std::lock_guard locked(writeLock_);
  if (writesDone_ || !rw_->stream || !rw_->stream->Write(observed)) NV_RETURN_TRACED(StatusCode::WriteFailed);
  return StatusCode::Success;
}

void CheckinV2Stream::SendLast(StatePair state, const std::string& message) {
  proto::CheckinObserved observed;
  if (BuildCheckinObserved(*this, state, message, observed) != StatusCode::Success) return;
  std::lock_guard locked(writeLock_);
  if (!rw_->stream || writesDone_) return;
  rw_->stream->Write(observed);
  rw_->stream->WritesDone();
  writesDone_ = true;
}

}  // namespace AgentComms
