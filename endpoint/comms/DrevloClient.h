#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ClientIface.h"
#include "CommsSettings.h"
#include "TlsConfig.h"
#include "TransportSocket.h"

namespace Comms {

// Sends batches to a log-pipeline server in its framed protocol (version 2): one window frame,
// then one zlib frame holding a JSON frame per document; the server acknowledges sequence
// numbers. Only a batch acknowledged in full counts as delivered.
class DrevloClient : public ClientIface {
 public:
  static constexpr uint8_t kVersion = '2';
  static constexpr size_t kMaxBatchBytes = 10485760;
  static constexpr int kMaxAckReads = 120;
  static constexpr size_t kAckReadSize = 512;
  static constexpr int kConnectTimeouts[] = {3, 7, 15, 30};

  using SocketFactory =
      std::function<std::shared_ptr<Transport::SocketIface>(const Transport::SocketConfig&)>;

  struct DrevloClientSession {
    std::shared_ptr<Transport::SocketIface> socket;
    std::string connectedHost;
    TlsConfig tls;
    uint64_t hostIndex = 0;
    std::vector<std::string> hosts;
    uint32_t maxCount = 2048;
    int16_t compressionLevel = 3;
    // TcpSocket or SslSocket by tls.enabled unless a test replaces it.
    SocketFactory makeSocket;
  };

  // Null when no host is configured.
  static std::shared_ptr<DrevloClient> Create(const DrevloSettings& settings);
  explicit DrevloClient(std::shared_ptr<DrevloClientSession> session);

  bool IsAlive(uint64_t& httpCode) override;
  bool IsAlive(int32_t& status) override;
  std::string Name() override { return "Drevlo"; }
  OutputType Type() override { return OutputType::Drevlo; }
  void NextHost() override;
  size_t CurrentHostIndex() override { return session_->hostIndex; }
  size_t HostCount() override { return session_->hosts.size(); }
  size_t BatchSize() override { return session_->maxCount; }
  StatusCode Send(DocumentList& pending, DocumentList& sent, std::string& lastId) override;

  // Frames and sends the leading documents that fit one batch, then awaits its acknowledgements.
  StatusCode SendBatch(DrevloClientSession& session, const DocumentList& documents,
                       uint32_t& lastAcked);
  StatusCode Connect();
  StatusCode SendData(const std::string& buffer);
  // Sends an empty window; a failure moves to the next host.
  bool CheckHost(int32_t& status, std::string& description);
  std::string CurrentHost();

  DrevloClientSession& Session() { return *session_; }

  // The wire form of one batch (window and compressed frame) of the first documents that fit;
  // count receives how many.
  static StatusCode FrameBatch(const DocumentList& documents, uint32_t maxCount, int level,
                               std::string& wire, uint32_t& count, size_t& uncompressed);
  static void AppendJsonFrame(const DataStreamDocument& document, uint32_t sequence,
                              std::string& out);
  static void AppendU32(std::string& out, uint32_t value);

 private:
  std::shared_ptr<DrevloClientSession> session_;
};

}  // namespace Comms
