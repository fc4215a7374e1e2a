#include "KafkaClient.h"

#include <mutex>

#include "CheckinErrors.h"
#include "KafkaLibrary.h"
#include "Log.h"
#include "TraceStatus.h"

namespace Comms::Kafka {

namespace {

std::string Unsigned(uint64_t value) { return std::to_string(value); }

}  // namespace

KafkaClient::~KafkaClient() {
  std::shared_ptr<IKafkaProducer> producer;
  producer.swap(session->producer);
}

std::shared_ptr<KafkaClient> KafkaClient::Create(
    const KafkaOutputSettings& settings, const std::map<std::string, std::string>& extraProperties) {
  if (settings.hosts.empty()) {
    NV_TRACE_CLEANUP(StatusCode::InvalidConfiguration);
    return nullptr;
  }
  auto client = std::make_shared<KafkaClient>();
  client->session->extraProperties = extraProperties;
  if (client->session->Initialize(settings) != StatusCode::Success) return nullptr;
  return client;
}

bool KafkaClient::IsAlive(uint64_t& httpCode) {
  httpCode = 0;
  int32_t status = 0;
  return session->IsAlive(status);
}

StatusCode KafkaClient::KafkaClientSession::Initialize(const KafkaOutputSettings& settings) {
  std::unique_lock<std::shared_mutex> locked(lock);
  NV_LOG(LogInfo, "Initializing KafkaClient");
  default_topic = settings.defaultTopic;
  topic_rules = settings.topicRules;
  partitioner = Partitioner::Create(settings);
  flush_timeout_ms = static_cast<int64_t>(settings.timeoutSeconds) * 1000;
  acks_expected = settings.requiredAcks != 0;
  key_format = settings.keyFormat;
  try {
    kafka::Properties properties = BuildProperties(settings);
    for (const auto& [name, value] : extraProperties) properties.put(name, value);
    auto made = std::make_shared<EndpointKafkaProducer>(properties);
    producer = std::move(made);
  } catch (const kafka::KafkaException& e) {
    NV_LOG(LogError, "KafkaClient initialization failed: %s", e.what());
    NV_TRACE_CLEANUP(StatusCode::InvalidCommsClient);
    return StatusCode::InvalidCommsClient;
  } catch (...) {
    NV_LOG(LogError, "Unknown Exception occurred during KafkaClient setup");
    NV_TRACE_CLEANUP(StatusCode::InvalidCommsClient);
    return StatusCode::InvalidCommsClient;
  }
  NV_LOG(LogInfo, "KafkaClient initialized successfully");
  return StatusCode::Success;
}

kafka::Properties KafkaClient::KafkaClientSession::BuildProperties(
    const KafkaOutputSettings& settings) {
  kafka::Properties properties;
  std::weak_ptr<KafkaClientSession> self = weak_from_this();
  properties.setErrorCallback([self](const kafka::Error& error) {
    if (auto live = self.lock()) live->OnError(error);
  });
  properties.setLogCallback([self](int level, const char* file, int line, const char* text) {
    if (auto live = self.lock()) live->OnLog(level, file, line, text);
  });
  std::string servers;
  for (const auto& host : settings.hosts) servers += (servers.empty() ? "" : ",") + host;
  properties.put("bootstrap.servers", servers);
  properties.put("delivery.timeout.ms", Unsigned(static_cast<uint32_t>(settings.timeoutSeconds * 1000u)));
  properties.put("request.required.acks", Unsigned(settings.requiredAcks));
  if (settings.requiredAcks != 0)
    properties.put("request.timeout.ms",
                   Unsigned(static_cast<uint32_t>(settings.brokerTimeoutSeconds * 1000u)));

  auto unknown = [&](const char* line) {
    NV_LOG(LogError, "%s", line);
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
  };
  const KafkaAuthType kind = settings.authType;
  static const char* const kProtocols[] = {"plaintext", "sasl_plaintext", "ssl", "sasl_ssl"};
  const auto kindIndex = static_cast<uint32_t>(kind);
  if (kindIndex < 1 || kindIndex > 4) {
    unknown("Unknown kafka auth type encountered");
  } else {
    properties.put("security.protocol", kProtocols[kindIndex - 1]);
    const bool tls = kind == KafkaAuthType::Tls || kind == KafkaAuthType::SaslTls;
    const bool sasl = kind == KafkaAuthType::SaslPlaintext || kind == KafkaAuthType::SaslTls;
    if (tls) {
      properties.put("ssl.ca.pem", settings.tls.FullCaBundle());
      if (!settings.tls.certificate.empty())
        properties.put("ssl.certificate.pem", settings.tls.certificate);
      if (!settings.tls.key.empty()) properties.put("ssl.key.pem", settings.tls.key);
      if (!settings.tls.keyPassphrase.empty())
        properties.put("ssl.key.password", settings.tls.keyPassphrase);
      properties.put("enable.ssl.certificate.verification",
                     settings.tls.verifyPeer ? "true" : "false");
      properties.put("ssl.endpoint.identification.algorithm",
                     settings.tls.verifyHostname ? "https" : "none");
    }
    bool mechanismKnown = true;
    if (sasl) {
      properties.put("sasl.username", settings.username);
      properties.put("sasl.password", settings.password);
      switch (settings.saslMechanism) {
        case KafkaSaslMechanism::Plain:
        case KafkaSaslMechanism::ScramSha256:
        case KafkaSaslMechanism::ScramSha512:
          // The vocabulary's mechanism names are the client library's own.
          properties.put("sasl.mechanism", KafkaSaslMechanismName(settings.saslMechanism));
          break;
        default:
          unknown("Unknown kafka sasl mechanism encountered");
          mechanismKnown = false;
      }
    }
    if (mechanismKnown) {
      const auto codec = static_cast<uint32_t>(settings.compression);
      if (settings.compressionLevel == 0) {
        properties.put("compression.codec", KafkaCompressionName(KafkaCompression::None));
        properties.put("compression.level", "0");
      } else if (codec < 1 || codec > 4) {
        unknown("Unknown kafka compression codec encountered");
      } else {
        properties.put("compression.codec", KafkaCompressionName(settings.compression));
        properties.put("compression.level",
                       codec == 1 ? std::string("0") : Unsigned(settings.compressionLevel));
      }
    }
  }
  NV_LOG(LogInfo, "kafka config: %s", properties.toString().c_str());
  return properties;
}

void KafkaClient::KafkaClientSession::OnError(const kafka::Error& error) {
  NV_LOG(LogWarning, "Kafka error callback: %s", error.toString().c_str());
  SetError(error);
}

void KafkaClient::KafkaClientSession::OnLog(int level, const char*, int, const char* message) {
  static const char* const kNames[] = {"emergency", "alert",  "critical", "error",
                                       "warning",   "notice", "info",     "debug"};
  if (level < 0 || level > 7) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return;
  }
  NV_LOG(LogDebug, "KafkaInternal - %s: %s", kNames[level], message);
}

void KafkaClient::KafkaClientSession::SetError(const kafka::Error& error) {
  int previous = 0;
  {
    std::shared_lock<std::shared_mutex> reading(error_lock);
    previous = last_error.value();
  }
  StatusCode status = StatusCode::KafkaEncounteredAnUnknownError;
  bool checkin = false;
  switch (error.value()) {
    case RD_KAFKA_RESP_ERR_REQUEST_TIMED_OUT:
    case RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN:
      status = StatusCode::AllKafkaBrokersAreUnavailable;
      checkin = true;
      break;
    case RD_KAFKA_RESP_ERR__TRANSPORT:
      // All brokers down says more than one unreachable broker.
      if (previous == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN) return;
      status = StatusCode::OneOrMoreKafkaBrokersAreUnavailable;
      checkin = true;
      break;
    default:
      break;
  }
  {
    std::unique_lock<std::shared_mutex> writing(error_lock);
    if (checkin) AgentContext::SetCheckinError(StatusCode::UnableToConnectToOutputServer);
    error_status = status;
    last_error = error;
    error_set = true;
  }
  NV_LOG(LogError, "Kafka Error: %s", error.toString().c_str());
}

void KafkaClient::KafkaClientSession::ClearError() {
  std::unique_lock<std::shared_mutex> writing(error_lock);
  if (!error_set) return;
  NV_LOG(LogInfo, "Clearing Kafka error: %d %s", static_cast<int>(error_status),
         StatusCode::GetName(error_status));
  last_error = kafka::Error();
  error_status = StatusCode::Success;
  AgentContext::UnsetCheckinError(StatusCode::UnableToConnectToOutputServer);
  error_set = false;
}

StatusCode KafkaClient::KafkaClientSession::ErrorStatus() {
  std::shared_lock<std::shared_mutex> reading(error_lock);
  return error_status;
}

bool KafkaClient::KafkaClientSession::IsAlive(int32_t& status) {
  rd_kafka_t* handle = producer ? producer->GetClientHandle() : nullptr;
  if (handle == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::KafkaEncounteredAnUnknownError);
    return false;
  }
  // A handle comes from a producer, which could be made only with the library.
  const kafka::Library& rd = kafka::KafkaLibrary();
  const rd_kafka_metadata_t* metadata = nullptr;
  const rd_kafka_resp_err_t err = rd.rd_kafka_metadata(handle, 1, nullptr, &metadata, 5000);
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    rd.rd_kafka_metadata_destroy(metadata);
    return true;
  }
  NV_LOG(LogError, "KafkaClient::IsAlive: rd_kafka_metadata returned %d %s", static_cast<int>(err),
         rd.rd_kafka_err2str(err));
  SetError(kafka::Error(err));
  status = ErrorStatus();
  return false;
}

}  // namespace Comms::Kafka
