#include "DrevloClient.h"

#include <zlib.h>

#include <cstring>

#include "Log.h"
#include "StringLib.h"

namespace Comms {

namespace {

constexpr char kMetadataHead[] = ",\"@metadata\": { \"index\": \"";
constexpr char kMetadataTail[] = "\"} }";

uint32_t ReadU32(const uint8_t* bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
         uint32_t{bytes[3]};
}

std::shared_ptr<Transport::SocketIface> DefaultSocket(const Transport::SocketConfig& config) {
  if (config.tls.enabled) return std::make_shared<Transport::SslSocket>(config);
  return std::make_shared<Transport::TcpSocket>(config);
}

StatusCode Traced(StatusCode status) {
  NV_TRACE_CLEANUP(status);
  return status;
}

}  // namespace

void DrevloClient::AppendU32(std::string& out, uint32_t value) {
  const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                         static_cast<char>(value >> 8), static_cast<char>(value)};
  out.append(bytes, 4);
}

void DrevloClient::AppendJsonFrame(const DataStreamDocument& document, uint32_t sequence,
                                   std::string& out) {
  std::string escaped;
  if (StringLib::EscapeJsonString(document.index, escaped) != StatusCode::Success)
    escaped = document.index;
  const size_t body = document.document.empty() ? 0 : document.document.size() - 1;
  const size_t length = body + (sizeof kMetadataHead - 1) + escaped.size() + (sizeof kMetadataTail - 1);
  out += static_cast<char>(kVersion);
  out += 'J';
  AppendU32(out, sequence);
  AppendU32(out, static_cast<uint32_t>(length));
  out.append(document.document, 0, body);
  out += kMetadataHead;
  out += escaped;
  out += kMetadataTail;
}

StatusCode DrevloClient::FrameBatch(const DocumentList& documents, uint32_t maxCount, int level,
                                    std::string& wire, uint32_t& count, size_t& uncompressed) {
  std::string frames;
  count = 0;
  for (const auto& document : documents) {
    if (count >= maxCount) {
      NV_LOG(LogDebug, "Not sending all documents; count (%u) exceeded max count (%lu)", count,
             static_cast<unsigned long>(maxCount));
      break;
    }
    if (frames.size() > kMaxBatchBytes) {
      NV_LOG(LogDebug, "Not sending all documents; size (%zu) exceeded max size (%zu)",
             frames.size(), kMaxBatchBytes);
      break;
    }
    AppendJsonFrame(*document, count + 1, frames);
    ++count;
  }
  uncompressed = frames.size();

  wire.clear();
  uLongf capacity = compressBound(frames.size());
  wire.resize(12 + capacity);
  wire[0] = static_cast<char>(kVersion);
  wire[1] = 'W';
  wire[6] = static_cast<char>(kVersion);
  wire[7] = 'C';
  auto* out = reinterpret_cast<Bytef*>(wire.data() + 12);
  if (compress2(out, &capacity, reinterpret_cast<const Bytef*>(frames.data()), frames.size(),
                level) != Z_OK) {
    wire.clear();
    return Traced(StatusCode::CompressFailed);
  }
  wire.resize(12 + capacity);
  std::string head;
  AppendU32(head, count);
  std::memcpy(wire.data() + 2, head.data(), 4);
  head.clear();
  AppendU32(head, static_cast<uint32_t>(capacity));
  std::memcpy(wire.data() + 8, head.data(), 4);
  return StatusCode::Success;
}

std::shared_ptr<DrevloClient> DrevloClient::Create(const DrevloSettings& settings) {
  if (settings.hosts.empty()) {
    NV_TRACE_CLEANUP(StatusCode::InvalidConfiguration);
    return nullptr;
  }
  auto session = std::make_shared<DrevloClientSession>();
  session->hosts = settings.hosts;
  session->tls = settings.tls;
  session->maxCount = settings.bulkMaxSize;
  session->compressionLevel = settings.compressionLevel;
  session->makeSocket = &DefaultSocket;
  return std::make_shared<DrevloClient>(std::move(session));
}

DrevloClient::DrevloClient(std::shared_ptr<DrevloClientSession> session)
    : session_(std::move(session)) {
  if (!session_->makeSocket) session_->makeSocket = &DefaultSocket;
}

bool DrevloClient::IsAlive(uint64_t& httpCode) {
  int32_t status = 0;
  std::string description;
  const bool alive = CheckHost(status, description);
  httpCode = 0;
  return alive;
}

bool DrevloClient::IsAlive(int32_t& status) {
  std::string description;
  return CheckHost(status, description);
}

void DrevloClient::NextHost() {
  session_->socket.reset();
  if (session_->hosts.empty()) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return;
  }
  session_->hostIndex = (session_->hostIndex + 1) % session_->hosts.size();
}

std::string DrevloClient::CurrentHost() {
  if (session_->hostIndex >= session_->hosts.size()) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return "";
  }
  return session_->hosts[session_->hostIndex];
}

StatusCode DrevloClient::Connect() {
  DrevloClientSession& session = *session_;
  const std::string host = CurrentHost();
  NV_LOG(LogDebug, "Attempting to setup %s connection to Drevlo server at %s",
         session.tls.enabled ? "encrypted" : "unencrypted", host.c_str());
  session.connectedHost = host;
  Transport::SocketConfig config;
  config.address = host;
  config.tls = session.tls;
  session.socket = session.makeSocket(config);
  StatusCode status = StatusCode::Timeout;
  for (int timeout : kConnectTimeouts) {
    status = session.socket->Connect(timeout);
    if (status != StatusCode::Timeout) break;
  }
  if (status == StatusCode::Success) {
    NV_LOG(LogDebug, "Successfully connected to Drevlo server at %s", host.c_str());
    return status;
  }
  NV_LOG(LogError, "Failed to connect to Drevlo server at %s: %s", host.c_str(),
         StatusCode::GetName(status));
  return status;
}

StatusCode DrevloClient::SendData(const std::string& buffer) {
  if (buffer.empty()) return Traced(StatusCode::InvalidParameter);
  DrevloClientSession& session = *session_;
  if (!session.socket || !session.socket->IsConnected()) {
    const StatusCode status = Connect();
    if (status != StatusCode::Success) return status;
  }
  size_t sent = 0;
  const StatusCode status = session.socket->Send(buffer.data(), buffer.size(), &sent);
  if (status != StatusCode::Success) return status;
  if (sent < buffer.size()) return Traced(StatusCode::IoError);
  return StatusCode::Success;
}

StatusCode DrevloClient::SendBatch(DrevloClientSession& session, const DocumentList& documents,
                                   uint32_t& lastAcked) {
  std::string wire;
  uint32_t count = 0;
  size_t uncompressed = 0;
  StatusCode status = FrameBatch(documents, session.maxCount, session.compressionLevel, wire,
                                 count, uncompressed);
  if (status != StatusCode::Success) return status;
  NV_LOG(LogTrace,
         "Drevlo batch processed: document count: %u, uncompressed size: %zu, compressed size: "
         "%zu, compression level: %u, bulk max size: %zu",
         count, uncompressed, wire.size() - 12, static_cast<unsigned>(session.compressionLevel),
         static_cast<size_t>(session.maxCount));
  NV_LOG(LogDebug, "Attempting to send %u documents to drevlo", count);
  status = SendData(wire);
  if (status != StatusCode::Success) return status;

  lastAcked = 0;
  uint8_t buffer[kAckReadSize];
  for (int read = 0; read < kMaxAckReads; ++read) {
    std::memset(buffer, 0, sizeof buffer);
    if (!session.socket || !session.socket->IsConnected()) return Traced(StatusCode::InvalidState);
    size_t received = 0;
    status = session.socket->Receive(buffer, sizeof buffer, &received);
    if (status != StatusCode::Success) return Traced(status);
    if (received != 6) return Traced(StatusCode::CouldNotCreateAValidResponse);
    if (buffer[0] != kVersion || buffer[1] != 'A') return Traced(StatusCode::InvalidVersion);
    const uint32_t sequence = ReadU32(buffer + 2);
    if (sequence > count) {
      NV_LOG(LogDebug, "Invalid sequence number received (seq=%d, expected=%d)",
             static_cast<int>(sequence), static_cast<int>(count));
      return Traced(StatusCode::SendFailure);
    }
    lastAcked = sequence;
    if (sequence == count) return StatusCode::Success;
  }
  return Traced(StatusCode::SendFailure);
}

StatusCode DrevloClient::Send(DocumentList& pending, DocumentList& sent, std::string& lastId) {
  StatusCode status = StatusCode::Success;
  uint32_t lastAcked = 0;
  if (pending.empty() || !sent.empty()) {
    status = Traced(StatusCode::InvalidParameter);
  } else {
    status = SendBatch(*session_, pending, lastAcked);
    if (status != StatusCode::Success) {
      NV_TRACE_CLEANUP(status);
    } else {
      NV_LOG(LogDebug, "Documents received by drevlo, last acknowledged sequence: %u", lastAcked);
      if (lastAcked > pending.size()) {
        NV_LOG(LogError,
               "Drevlo comms invalid state, last acknowledged sequence (%u) is greater than send "
               "queue size (%zu)",
               lastAcked, pending.size());
        status = StatusCode::SendFailure;
      }
    }
  }
  if (status != StatusCode::Success) {
    NextHost();
    return status;
  }
  DocumentList done(pending.begin(), pending.begin() + lastAcked);
  pending.erase(pending.begin(), pending.begin() + lastAcked);
  RaiseMark(lastId, done, pending);
  sent.insert(sent.end(), done.begin(), done.end());
  return StatusCode::Success;
}

bool DrevloClient::CheckHost(int32_t& status, std::string& description) {
  std::string window;
  window += static_cast<char>(kVersion);
  window += 'W';
  AppendU32(window, 0);
  status = SendData(window);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    if (session_->socket) description = session_->socket->LastErrorText();
    NV_LOG(LogDebug, "Drevlo IsAlive check failed, choosing next host");
    NextHost();
  }
  return status == StatusCode::Success;
}

}  // namespace Comms
