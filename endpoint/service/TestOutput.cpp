#include "TestOutput.h"

#include <algorithm>
#include <cstdarg>
#include <mutex>

#include "DrevloClient.h"
#include "Environment.h"
#include "HttpClient.h"
#include "HttpLib.h"
#include "JsonReader.h"
#include "Log.h"
#include "OutputState.h"
#include "ParsedPolicy.h"
#include "PolicyConfig.h"
#include "PolicyHooks.h"
#include "PolicyLogging.h"
#include "QA.h"
#include "PolicyOutputs.h"
#include "ProxySettings.h"
#include "ServiceComms.h"
#include "TraceStatus.h"
#include "TransportSocket.h"
#include "TrovexClient.h"
#include "Value.h"
#include "VaultConfig.h"

namespace TestOutput {

namespace {

constexpr const char* kMakerAddress = "https://www.norvane.example/";
constexpr const char* kInspectHelp = "        Help: Use inspect command to examine the configuration\n";

std::mutex gLock;
FILE* gStream = nullptr;
OutputReader gReader;

FILE* Out() { return gStream != nullptr ? gStream : stdout; }

__attribute__((format(printf, 1, 2))) void Print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(Out(), format, args);
  va_end(args);
  std::fflush(Out());
}

StatusCode Traced(StatusCode status) {
  NV_TRACE_CLEANUP(status);
  return status;
}

void NoHosts(const char* kind) {
  Print("%s server:\n", kind);
  Print("        Status: No valid hosts\n");
  Print("%s", kInspectHelp);
  Print("\n");
}

std::string CandidateText(ProxySettings& proxies, uint64_t kind) {
  const std::string proxy = proxies.GetCurrent(kind);
  return proxy.empty() ? std::string("none") : ProxySettings::MaskUrl(proxy);
}

// Every host through every candidate proxy; the selection starts again for each host.
StatusCode EachHostAndProxy(ProxySettings& proxies, const std::vector<std::string>& hosts,
                            const char* kind,
                            const std::function<StatusCode(const std::string& host)>& attempt,
                            uint64_t proxyKind = ProxyKindOutput) {
  StatusCode result = StatusCode::Success;
  for (const std::string& host : hosts) {
    do {
      Print("%s server: %s\n", kind, host.c_str());
      Print("With proxy: %s\n\n", CandidateText(proxies, proxyKind).c_str());
      const StatusCode status = attempt(host);
      if (status != StatusCode::Success) result = status;
    } while (proxies.Next(proxyKind));
    proxies.Reset();
    NV_LOG(LogInfo, "Proxy enumeration for test output");
  }
  return result;
}

StatusCode TestTrovex(ProxySettings& proxies, const Comms::CommsSettings& settings) {
  return EachHostAndProxy(proxies, settings.trovex.hosts, "Trovex", [&](const std::string& host) {
    Comms::TrovexSettings one = settings.trovex;
    one.hosts = {host};
    Comms::OutputState state;
    state.maxResponseSize.store(settings.maxTrovexResponseSize);
    int64_t httpCode = 0;
    int64_t transferCode = 0;
    std::string answer;
    StatusCode status = StatusCode::InvalidState;
    if (auto client = Comms::TrovexClient::Create(one, settings.trovexTls, state)) {
      status = client->CheckAlive(httpCode, transferCode, answer, true);
      if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
    } else {
      NV_TRACE_CLEANUP(status);
    }
    PrintResult(status, transferCode, httpCode, answer);
    return status;
  });
}

// 0 also when the health API cannot be reached: the frame port answered.
StatusCode DrevloHealth(Comms::DrevloClient& client) {
  auto& session = client.Session();
  if (session.hostIndex >= session.hosts.size()) return Traced(StatusCode::UnexpectedFailure);
  const std::string& host = session.hosts[session.hostIndex];
  const size_t colon = host.find(':');
  if (colon == std::string::npos) {
    NV_LOG(LogError, "Couldn't parse host:port sting: %s", host.c_str());
    return Traced(StatusCode::InvalidState);
  }
  // The host as the frame connection splits it, so that a bracketed IPv6 address stays whole.
  std::string name;
  std::string port;
  if (!Comms::Transport::SplitHostPort(host, name, port)) name = host.substr(0, colon);
  if (name.find(':') != std::string::npos) name = "[" + name + "]";
  const std::string url =
      std::string(session.tls.enabled ? "https://" : "http://") + name + ":9600";
  auto http = HttpClientFactory::Create();
  StatusCode status = http->Configure({url}, session.tls, HttpCredentials(), ProxyKindOutput, {},
                                      "", 300);
  HttpClient::ResponseInfo response;
  if (status == StatusCode::Success) {
    http->SetResponseLimit(10485760);
    status = http->MakeRequest(HttpLib::Get, {"", "pretty", "", ""}, response);
  }
  if (status != StatusCode::Success) {
    if (status == StatusCode::TooBig) NV_LOG(LogError, "Drevlo status returned too much data");
    NV_LOG(LogDebug, "Cannot reach Drevlo HTTP API at %s, error: %s", url.c_str(),
           StatusCode::GetName(status));
    return StatusCode::Success;
  }
  NV_LOG(LogDebug, "Drevlo health response:\n %s", response.body.c_str());
  Value::Map health;
  std::string state;
  if (Value::JsonDeserializer::Parse(response.body.c_str(), response.body.size(), health, false) !=
          StatusCode::Success ||
      health.GetString("status", state) != StatusCode::Success || state == "red") {
    NV_LOG(LogError, "Response from Drevlo doesn't match expected. Response:\n %s",
           response.body.c_str());
    return Traced(StatusCode::HealthStatusError);
  }
  return StatusCode::Success;
}

std::string DrevloStatusText(StatusCode code) {
  switch (code) {
    case StatusCode::CouldNotCreateAValidResponse:
      return "ACK not received, invalid response";
    case StatusCode::InvalidVersion:
      return "ACK not received, invalid ACK version";
    case StatusCode::SendFailure:
      return "ACK not received, timeout";
    case StatusCode::OpenSslFailure:
      return "OpenSSL library call failed";
    case StatusCode::CertificateVerificationFailed:
      return "Certificate verification failed";
    default: {
      char text[256];
      std::snprintf(text, sizeof text, "error (%d): %s", static_cast<int>(code),
                    StatusCode::GetName(code));
      return text;
    }
  }
}

StatusCode TestDrevlo(ProxySettings& proxies, const Comms::CommsSettings& settings) {
  return EachHostAndProxy(proxies, settings.drevlo.hosts, "Drevlo", [&](const std::string& host) {
    Comms::DrevloSettings one = settings.drevlo;
    one.hosts = {host};
    StatusCode status = StatusCode::Success;
    StatusCode shown = StatusCode::Success;
    std::string description;
    auto client = Comms::DrevloClient::Create(one);
    if (!client) {
      status = Traced(StatusCode::InvalidState);
      shown = StatusCode::Undefined;
    } else {
      int32_t checked = StatusCode::Success;
      if (!client->CheckHost(checked, description)) {
        status = checked;
      } else {
        status = DrevloHealth(*client);
      }
      shown = status;
      if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
    }
    std::string line = "\tStatus: ";
    line += status == StatusCode::Success ? std::string("Success") : DrevloStatusText(shown);
    if (status != StatusCode::Success && !description.empty()) line += " [" + description + "]";
    Print("%s\n", line.c_str());
    if (shown == StatusCode::CertificateVerificationFailed && status != StatusCode::Success)
      Print("%s\n",
            "\tHelp: Host needs to trust server cert or server cert needs to be added to Drevlo "
            "config");
    Print("\n");
    return status;
  });
}

void ReportReadResult(const Value::Map& result) {
  Value::Map action;
  if (result.GetAtPath("actions[0]", action) != StatusCode::Success) {
    NV_LOG(LogError, "Comms config read returned no vaild actions result message: %s",
           result.ToJson().c_str());
    return;
  }
  std::string status;
  std::string message;
  action.GetString("status", status);
  action.GetString("message", message);
  if (status == "success") return;
  Print("Warning: output configuration did not load cleanly\n");
  Print("        Status: %s\n", status.c_str());
  Print("        Message: %s\n", message.c_str());
  Print("%s", kInspectHelp);
  Print("\n");
}

void SetAction(Value::Map& result, const std::string& status, const std::string& message) {
  Value::Map action;
  action.SetString("status", status);
  action.SetString("message", message);
  std::string json = R"({"actions":[)" + action.ToJson() + "]}";
  result.ParseJson(json, false);
}

}  // namespace

void SetStream(FILE* stream) {
  std::lock_guard<std::mutex> locked(gLock);
  gStream = stream;
}

void SetOutputReader(OutputReader reader) {
  std::lock_guard<std::mutex> locked(gLock);
  gReader = std::move(reader);
}

StatusCode ReadOutputSection(const Value::Map& config, Comms::CommsSettings& settings,
                             Value::Map& result) {
  Value::Map section;
  Value::Map response;
  StatusCode status = StatusCode::Success;
  std::string failure;
  if (config.GetAtPath("output.trovex", section) == StatusCode::Success) {
    settings.type = Comms::OutputType::Trovex;
    PolicyOutputs::ReadHosts(config, response, "output.trovex.hosts", settings.trovex.hosts);
  } else if (config.GetAtPath("output.drevlo", section) == StatusCode::Success) {
    settings.type = Comms::OutputType::Drevlo;
    status = PolicyOutputs::ReadDrevloSettings(config, response, settings.drevlo);
    if (status != StatusCode::Success)
      failure = std::string("Failed to read drevlo output configuration: ") +
                StatusCode::GetName(status);
  } else if (config.GetAtPath("output.file", section) == StatusCode::Success) {
    settings.type = Comms::OutputType::File;
    config.GetAtPath("output.file.path", settings.filePath);
  } else if (config.GetAtPath("output.kafka", section) == StatusCode::Success) {
    settings.type = Comms::OutputType::Kafka;
    status = PolicyOutputs::ReadKafkaSettings(config, response, settings.kafka);
    if (status != StatusCode::Success)
      failure = std::string("Failed to read kafka output configuration: ") +
                StatusCode::GetName(status);
  }
  if (failure.empty()) {
    SetAction(result, "success", "Successfully read output configuration");
  } else {
    SetAction(result, "failure", failure);
  }
  return StatusCode::Success;
}

void PrintResult(StatusCode status, int64_t transferCode, int64_t httpCode,
                 const std::string& answer) {
  std::string line = "\tStatus: ";
  if (status == StatusCode::RequestedFeatureIsNotConfigured) {
    line += "Skipped. Not configured or not allowed by policy";
  } else if (status == StatusCode::Success) {
    line += "Success";
  } else if (status == StatusCode::InvalidResponseBody) {
    line += "Invalid response body";
  } else if (status == StatusCode::HealthStatusError) {
    line += "Output reachable but unhealthy";
  } else if (transferCode != 0) {
    line += HttpLib::GetStatusText(static_cast<uint64_t>(transferCode));
    if (!answer.empty()) line += " [" + answer + "]";
  } else if (httpCode != 0) {
    line += HttpLib::StatusText(httpCode);
  } else {
    char text[256];
    std::snprintf(text, sizeof text, "error (%d): %s", static_cast<int>(status),
                  StatusCode::GetName(status));
    line += text;
  }
  Print("%s\n", line.c_str());
  const char* help = nullptr;
  if (status == StatusCode::InvalidResponseBody) {
    help = "Make sure the URL is pointing at the right resource";
  } else if (status == StatusCode::HealthStatusError) {
    help = "This might be only temporary state, suggested retry.";
  } else if (transferCode == 35 || transferCode == 60 || transferCode == 98) {
    help = "Host needs to trust server cert or server cert needs to be added to Trovex/Hubrik config";
  } else if (httpCode == 400) {
    help = "Possibly an invalid or inactive API key";
  } else if (transferCode == 7) {
    help = "Make sure the server address is correct and that hosts can connect to it";
  }
  if (help != nullptr) Print("\tHelp: %s\n", help);
  Print("\n");
}

StatusCode TestConfiguredOutputs(const Value::Map& config, const std::string& proxySnapshot) {
  ProxySettings& proxies = ProxySettings::Instance();
  proxies.FromJson(proxySnapshot);
  proxies.Reset();
  proxies.SetEnumerating(true);

  OutputReader reader;
  {
    std::lock_guard<std::mutex> locked(gLock);
    reader = gReader;
  }
  Comms::CommsSettings settings;
  Value::Map result;
  StatusCode status = reader ? reader(config, settings, result)
                             : ReadOutputSection(config, settings, result);
  if (status != StatusCode::Success) {
    std::fprintf(stderr, "Error: Error parsing Trovex output from config\n");
    std::fflush(stderr);
    status = Traced(StatusCode::InvalidInput);
  } else {
    ReportReadResult(result);
    switch (settings.type) {
      case Comms::OutputType::Trovex:
        if (settings.trovex.hosts.empty()) {
          NoHosts("Trovex");
          status = StatusCode::NoValidHostsProvided;
        } else {
          status = TestTrovex(proxies, settings);
        }
        break;
      case Comms::OutputType::Drevlo:
        if (settings.drevlo.hosts.empty()) {
          NoHosts("Drevlo");
          status = StatusCode::NoValidHostsProvided;
        } else {
          status = TestDrevlo(proxies, settings);
        }
        break;
      case Comms::OutputType::File:
        Print("File output: %s\n", settings.filePath.c_str());
        break;
      case Comms::OutputType::Kafka:
        if (settings.kafka.hosts.empty()) {
          NoHosts("Kafka");
          status = StatusCode::NoValidHostsProvided;
        }
        for (const std::string& host : settings.kafka.hosts) {
          Print("Kafka server: %s\n", host.c_str());
          Print("        Status: N/A\n");
          Print("        Help: Output test not implemented for Kafka\n");
          Print("\n");
        }
        break;
      default:
        Print("Output not configured:\n");
        Print("        Status: Invalid configuration\n");
        Print("%s", kInspectHelp);
        Print("\n");
        status = StatusCode::InvalidConfiguration;
    }
  }
  proxies.EndSelection();
  return status;
}

namespace {

// The relative URL of the first artifact of the user manifest, in key order.
StatusCode FirstArtifactPath(const Value::Map& config, std::string& path) {
  Value::Map response;
  Value::Map artifacts;
  if (PolicyLogging::ReadObject(config, response, "inputs[0].artifact_manifest.artifacts",
                                artifacts, true) != StatusCode::Success)
    return Traced(StatusCode::InvalidConfiguration);
  std::vector<std::string> keys;
  artifacts.GetKeys(keys);
  std::sort(keys.begin(), keys.end());
  for (const std::string& key : keys) {
    Value::Map entry;
    if (artifacts.GetMap(key, entry) == StatusCode::Success &&
        entry.GetString("relative_url", path) == StatusCode::Success)
      return StatusCode::Success;
  }
  path.clear();
  return StatusCode::Success;
}

StatusCode TestOneArtifactServer(const Value::Map& config, const ParsedPolicy& parsed,
                                 const ArtifactSourceConfig& source, int32_t kind,
                                 const std::string& baseUrl, HttpClient::ResponseInfo& response) {
  if (kind == 1 && !parsed.cloudFeatures[0].load())
    return StatusCode::RequestedFeatureIsNotConfigured;
  // Only the user agent text is wanted of it.
  auto manager = std::make_shared<NoArtifactManager>();
  PolicyConfig::SetArtifactUserAgent(parsed, manager);
  HttpClient::HeaderMap headers;
  if (QA::State.active.load()) headers["X-Norvane-QA"] = "true";
  std::string path;
  std::string userAgent;
  if (kind == 1) {
    path = source.relativeUrl;
    userAgent = manager->GetUserAgent();
  } else {
    headers["Norvane-Api-Version"] = "2023-06-01";
    const StatusCode read = FirstArtifactPath(config, path);
    if (read != StatusCode::Success) return read;
  }
  HttpCredentials credentials;
  credentials.apiKey = source.apiKey;
  auto http = HttpClientFactory::Create();
  StatusCode status = http->Configure({baseUrl}, source.tls, credentials,
                                      static_cast<uint64_t>(kind) + 2, headers, userAgent, 300);
  if (status != StatusCode::Success) return Traced(status);
  http->SetResponseLimit(10485760);
  status = http->MakeRequest(HttpLib::Get, {path, "", "", ""}, response);
  if (status == StatusCode::TooBig)
    NV_LOG(LogError, "Artifact manifest lookup returned too much data");
  if (status != StatusCode::Success) return Traced(status);
  if (response.httpCode < 200 || response.httpCode > 299) return Traced(StatusCode::HttpNon200);
  return StatusCode::Success;
}

}  // namespace

void TestArtifactServers(const Value::Map& config, const std::string& proxySnapshot,
                         int32_t kind) {
  ProxySettings& proxies = ProxySettings::Instance();
  proxies.FromJson(proxySnapshot);
  proxies.Reset();
  proxies.SetEnumerating(true);
  ParsedPolicy parsed;
  ArtifactSourceConfig source(kind);
  StatusCode status = PolicyConfig::Parse(parsed, config);
  if (status != StatusCode::Success) {
    std::fprintf(stderr, "Error: Error parsing policy from config: [%s]\n",
                 StatusCode::GetName(status));
  } else if ((status = parsed.GetArtifactSourceConfig(kind, source)) != StatusCode::Success) {
    std::fprintf(stderr, "Error: Error retrieving manifest config from policy: [%s]\n",
                 StatusCode::GetName(status));
  } else {
    EachHostAndProxy(
        proxies, source.baseUrls, kind == 1 ? "Global artifact" : "Hubrik",
        [&](const std::string& baseUrl) {
          HttpClient::ResponseInfo response;
          const StatusCode result =
              TestOneArtifactServer(config, parsed, source, kind, baseUrl, response);
          PrintResult(result, response.transferCode, response.httpCode, response.errorText);
          return result;
        },
        static_cast<uint64_t>(kind) + 2);
  }
  std::fflush(stderr);
  proxies.EndSelection();
}

StatusCode RunWith(const std::filesystem::path& socketPath,
                   const std::function<StatusCode(std::string& configJson)>& readConfig,
                   const std::function<bool(const Value::Map& config)>& hasPolicy) {
  Print("%s\n", Environment::GetVersionBanner().c_str());
  Print("%s\n\n", kMakerAddress);
  Print("Testing connections\n\n");
  int32_t commandStatus = StatusCode::Undefined;
  std::string snapshot;
  StatusCode status = ServiceComms::SendCommand(socketPath, 5000, ServiceComms::TestOutput, "",
                                                commandStatus, snapshot);
  if (status != StatusCode::Success || commandStatus != StatusCode::Success) {
    NV_LOG(LogError,
           "Failure sending Zivededi test output message. Send status: %s. Command Status: %s",
           StatusCode::GetName(status), StatusCode::GetName(commandStatus));
    snapshot.clear();
  }
  if (snapshot.empty()) {
    Print("Failed to retrieve proxy configuration from NorvaneEndpoint daemon\n");
    Print("\tHelp: Check if NorvaneEndpoint daemon is running\n");
    return Traced(StatusCode::ExternalFailure);
  }
  std::string text;
  status = readConfig(text);
  Value::Map config;
  if (status == StatusCode::Success)
    status = Value::JsonDeserializer::Parse(text.c_str(), text.size(), config, false);
  if (status != StatusCode::Success) {
    Print("Error reading Zivededi config from vault\n");
    return Traced(StatusCode::InvalidInput);
  }
  if (!hasPolicy(config)) {
    Print("Zivededi is not yet configured with a policy\n");
    return Traced(StatusCode::InvalidConfiguration);
  }
  TestConfiguredOutputs(config, snapshot);
  TestArtifactServers(config, snapshot, 1);
  TestArtifactServers(config, snapshot, 2);
  return StatusCode::Success;
}

StatusCode Run() {
  return RunWith(
      ServiceComms::GetSocketPath(),
      [](std::string& text) {
        std::string time;
        return VaultConfig::Instance().ReadStoredConfig(text, time);
      },
      [](const Value::Map& config) { return PolicyConfig::GetSignedInputs(config); });
}

}  // namespace TestOutput
