#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ClientIface.h"
#include "CommsSettings.h"
#include "HttpClient.h"
#include "TlsConfig.h"

namespace Comms {

// Delivers documents through the database's bulk API, one gzip body per Send.
class TrovexClient : public ClientIface {
 public:
  static constexpr size_t kMaxBulkBytes = 5242880;
  static constexpr uint64_t kRootResponseLimit = 10485760;

  // Null when no host is configured.
  static std::shared_ptr<TrovexClient> Create(const TrovexSettings& settings, const TlsConfig& tls,
                                              const OutputState& state);

  TrovexClient(const TrovexSettings& settings, const TlsConfig& tls, const OutputState& state,
               std::shared_ptr<HttpClient> http);

  bool IsAlive(uint64_t& httpCode) override;
  bool IsAlive(int32_t& status) override;
  std::string Name() override { return "Trovex"; }
  OutputType Type() override { return OutputType::Trovex; }
  void NextHost() override;
  size_t CurrentHostIndex() override { return hostIndex_; }
  size_t HostCount() override { return hostCount_; }
  size_t BatchSize() override { return bulkMaxSize_; }
  StatusCode Send(DocumentList& pending, DocumentList& sent, std::string& lastId) override;

  // The root test, and with health set the cluster health as well.
  StatusCode CheckAlive(int64_t& httpCode, int64_t& transferCode, std::string& body, bool health);
  StatusCode ConfigureStatus() const { return configured_; }

 private:
  StatusCode AliveStatus(uint64_t& httpCode);
  StatusCode Get(const std::string& path, HttpClient::ResponseInfo& response);
  StatusCode ReadItems(const std::string& answer, DocumentList& pending, DocumentList& sent,
                       bool& refused);

  std::shared_ptr<HttpClient> http_;
  const OutputState& state_;
  StatusCode configured_;
  bool alive_ = false;
  uint64_t bulkMaxSize_;
  size_t hostIndex_ = 0;
  size_t hostCount_;
};

}  // namespace Comms
