#include "ServiceConfig.h"

#include <openssl/evp.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "Dialer.h"
#include "HttpTransport.h"
#include "TlsConfig.h"

namespace kelvara {
using symbolizer::tvqconfig::MetricsConfig;
using symbolizer::tvqconfig::SymbolizerInputConfig;

// The records that the tree is unpacked into; "ssl" sections are read as plain values.
struct InputRecord {
  std::string host, endpoint, memoryLimit;
  bool verbose = false;
  int64_t maxConnections = 0;
  std::chrono::nanoseconds shutdownTimeout{0};
  std::string prometheusHost, expvarHost;
};
struct OutputRecord {
  std::string protocol, path, serviceToken, serviceTokenPath, proxyURL, apiKey, username, password;
  std::vector<std::string> hosts;
  std::map<std::string, std::string> headers, proxyHeaders;
  bool proxyDisable = false;
};
void kelvara_describe(RecordBuilder<InputRecord>& b) {
  b.named("SymbolizerInputConfig");
  b.field("Host", &InputRecord::host, R"(config:"host")");
  b.field("Zivededi", &InputRecord::endpoint, R"(config:"endpoint")");
  b.field("Verbose", &InputRecord::verbose, R"(config:"verbose")");
  b.field("MemoryLimit", &InputRecord::memoryLimit, R"(config:"memory_limit")");
  b.field("MaxConnections", &InputRecord::maxConnections, R"(config:"max_connections")");
  b.field("ShutdownTimeout", &InputRecord::shutdownTimeout, R"(config:"shutdown_timeout")");
  b.field("PrometheusHost", &InputRecord::prometheusHost, R"(config:"metrics.prometheus_host")");
  b.field("ExpvarHost", &InputRecord::expvarHost, R"(config:"metrics.expvar_host")");
}
void kelvara_describe(RecordBuilder<OutputRecord>& b) {
  b.named("Output");
  b.field("Protocol", &OutputRecord::protocol, R"(config:"protocol")");
  b.field("Hosts", &OutputRecord::hosts, R"(config:"hosts")");
  b.field("Path", &OutputRecord::path, R"(config:"path")");
  b.field("ServiceToken", &OutputRecord::serviceToken, R"(config:"service_token")");
  b.field("ServiceTokenPath", &OutputRecord::serviceTokenPath, R"(config:"service_token_path")");
  b.field("Headers", &OutputRecord::headers, R"(config:"headers")");
  b.field("ProxyURL", &OutputRecord::proxyURL, R"(config:"proxy_url")");
  b.field("ProxyDisable", &OutputRecord::proxyDisable, R"(config:"proxy_disable")");
  b.field("ProxyHeaders", &OutputRecord::proxyHeaders, R"(config:"proxy_headers")");
  b.field("APIKey", &OutputRecord::apiKey, R"(config:"api_key")");
  b.field("Username", &OutputRecord::username, R"(config:"username")");
  b.field("Password", &OutputRecord::password, R"(config:"password")");
}
}  // namespace kelvara

namespace symbolizer::tvqconfig {

namespace {

trovex::Error E(const std::string& context, const kelvara::Err& err) {
  return trovex::Error::New(context + ": " + (err ? err->Text() : std::string("<nil>")));
}

nlohmann::json ToJSON(const kelvara::Any& value) {
  return std::visit(
      [](const auto& v) -> nlohmann::json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, kelvara::Any::List>) {
          nlohmann::json out = nlohmann::json::array();
          for (const auto& e : v) out.push_back(ToJSON(e));
          return out;
        } else if constexpr (std::is_same_v<T, kelvara::Any::Dict>) {
          nlohmann::json out = nlohmann::json::object();
          for (const auto& [k, e] : v) out[k] = ToJSON(e);
          return out;
        } else {
          return v;
        }
      },
      value.v);
}

// A subtree as a plain value, or none when the path is absent.
trovex::Result<std::optional<nlohmann::json>> Plain(const kelvara::ConfigPtr& config, const std::string& path) {
  const auto& opts = agent::config::DefaultOptions();
  bool has = false;
  if (auto err = config->Has(path, -1, has, opts); err || !has) return std::optional<nlohmann::json>{};
  kelvara::ConfigPtr sub;
  if (auto err = config->Child(path, -1, sub, opts)) {
    kelvara::Any scalar;
    if (auto e2 = kelvara::Unpack(config, &scalar, opts)) return E("reading " + path, err);
    return std::optional<nlohmann::json>{};
  }
  // A subtree unpacks as a dictionary or a list, never as a value of unknown kind.
  kelvara::Any::Dict dict;
  if (!agent::config::Unpack(sub, &dict)) return std::optional<nlohmann::json>{ToJSON(kelvara::Any(std::move(dict)))};
  kelvara::Any::List list;
  if (auto err = agent::config::Unpack(sub, &list)) return E("unpacking " + path, err);
  return std::optional<nlohmann::json>{ToJSON(kelvara::Any(std::move(list)))};
}

// The -E collector: arguments that start with an override key also set that override.
class SettingsWithOverrides : public agent::flags::Value {
 public:
  SettingsWithOverrides(std::shared_ptr<agent::config::SettingsFlag> settings,
                        std::map<std::string, std::shared_ptr<agent::config::OverwriteFlag>> overrides)
      : settings_(std::move(settings)), overrides_(std::move(overrides)) {}
  std::string Set(const std::string& text) override {
    for (const auto& [key, flag] : overrides_) {
      if (!text.starts_with(key)) continue;
      auto eq = text.find('=');
      std::string name = text.substr(0, eq);
      std::string value = eq == std::string::npos ? std::string() : text.substr(eq + 1);
      if (name != key) return "overriding CLI flag " + key + " from " + text + ": no such flag -" + name;
      if (auto err = flag->Set(value); !err.empty()) return "overriding CLI flag " + key + " from " + text + ": " + err;
    }
    return settings_->Set(text);
  }
  std::string String() const override { return {}; }

 private:
  std::shared_ptr<agent::config::SettingsFlag> settings_;
  std::map<std::string, std::shared_ptr<agent::config::OverwriteFlag>> overrides_;
};

bool IsStdBase64(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  size_t pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') {
      ++pad;
      if (i < text.size() - 2) return false;
      continue;
    }
    if (pad) return false;
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) return false;
  }
  return pad <= 2;
}

bool IsScheme(const std::string& host) {
  auto pos = host.find("://");
  if (pos == std::string::npos || pos == 0) return false;
  if (!std::islower(static_cast<unsigned char>(host[0]))) return false;
  for (size_t i = 1; i < pos; ++i) {
    char c = host[i];
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '+' ||
          c == '-' || c == '.')) {
      return false;
    }
  }
  return true;
}

}  // namespace

trovex::Result<std::shared_ptr<Service>> Service::NewService() {
  auto service = std::shared_ptr<Service>(new Service());
  const auto& opts = agent::config::DefaultOptions();
  service->config_ = kelvara::Config::New();
  if (auto err = service->config_->SetChild("output.trovex", -1, kelvara::Config::New(), opts)) {
    return E("adding output config to 'output.trovex' key", err);
  }
  kelvara::InputRecord empty;
  kelvara::ConfigPtr input;
  if (auto err = kelvara::NewFrom(empty, opts, input)) return E("parsing input config to create new Service", err);
  if (auto err = service->config_->SetChild(kServiceName, -1, input, opts)) {
    return E(std::string("adding input config to '") + kServiceName + "' key", err);
  }
  return service;
}

trovex::Result<bool> Service::SourceConfigurations(agent::flags::FlagSet& set, const std::vector<std::string>& args,
                                                   const AgentOverwriteFlags& overwrites) {
  auto norvane = set.Bool("norvane", false,
                          std::string(kServiceName) + " service is installed and managed by the Norvane Agent");
  auto file = set.String("c", "", std::string("Path of configuration file for ") + kServiceName);
  std::lock_guard lock(mut_);
  auto settings = agent::config::NewSettingsFlag();
  std::map<std::string, std::shared_ptr<agent::config::OverwriteFlag>> overrides;
  for (const auto& [name, path] : overwrites) {
    overrides[name] = agent::config::ConfigOverwriteFlag(set, config_, name, path, "", "overwrite the " + path + " config field");
  }
  set.Var(std::make_shared<SettingsWithOverrides>(settings, overrides), "E",
          "overwrite config parameters with CLI arguments");
  set.ParseOrExit(args);
  if (settings->Error()) return E("parsing -E settings", settings->Error());

  kelvara::ConfigPtr yaml = kelvara::Config::New();
  if (!file->empty()) {
    std::ifstream in(*file);
    if (!in.is_open()) {
      return trovex::Error::New("processing YAML: reading file " + *file + ": open " + *file +
                                ": no such file or directory");
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (auto err = agent::config::NewConfigWithYAML(text.str(), *file, yaml)) return E("processing YAML", err);
  }
  kelvara::ConfigPtr merged;
  if (auto err = agent::config::MergeConfigs({config_, yaml, settings->Config()}, merged)) {
    return E("merging configurations", err);
  }
  config_ = merged;
  agentOverwrites_ = overwrites;
  return *norvane;
}

trovex::Error Service::InputTo(SymbolizerInputConfig& out) {
  std::lock_guard lock(mut_);
  const auto& opts = agent::config::DefaultOptions();
  bool has = false;
  (void)config_->Has(kServiceName, -1, has, opts);
  if (!has) return {};
  kelvara::ConfigPtr sub;
  if (auto err = config_->Child(kServiceName, -1, sub, opts)) {
    return E(std::string("missing top-level config key '") + kServiceName + "'", err);
  }
  kelvara::InputRecord record;
  if (auto err = agent::config::Unpack(sub, &record)) return E("unpacking Service config to SymbolizerInputConfig", err);
  out.Host = record.host;
  out.Zivededi = record.endpoint;
  out.Verbose = record.verbose;
  out.MemoryLimit = record.memoryLimit;
  out.MaxConnections = record.maxConnections;
  out.ShutdownTimeout = record.shutdownTimeout;
  out.Metrics.PrometheusHost = record.prometheusHost;
  out.Metrics.ExpvarHost = record.expvarHost;
  auto ssl = Plain(sub, "ssl");
  if (!ssl.ok()) return ssl.error();
  out.TLSPresent = ssl.value().has_value() && !ssl.value()->is_null();
  if (out.TLSPresent) out.SSL = *ssl.value();
  if (out.TLSPresent && ssl.value()->is_object() && ssl.value()->contains("enabled") &&
      (*ssl.value())["enabled"].is_boolean()) {
    out.TLSEnabled = (*ssl.value())["enabled"].get<bool>();
  }
  return {};
}

trovex::Result<nlohmann::json> Service::InputMap() {
  std::lock_guard lock(mut_);
  const auto& opts = agent::config::DefaultOptions();
  kelvara::ConfigPtr sub;
  if (auto err = config_->Child(kServiceName, -1, sub, opts)) {
    return E(std::string("configuration has no child ") + kServiceName, err);
  }
  kelvara::Any::Dict value;
  if (auto err = agent::config::Unpack(sub, &value)) return E("unpacking Service input config", err);
  return ToJSON(kelvara::Any(std::move(value)));
}

trovex::Result<Output> Service::GetOutput() {
  std::lock_guard lock(mut_);
  const auto& opts = agent::config::DefaultOptions();
  Output out;
  bool has = false;
  (void)config_->Has("output.trovex", -1, has, opts);
  if (!has) return out;
  kelvara::ConfigPtr sub;
  if (auto err = config_->Child("output.trovex", -1, sub, opts)) return E("missing top-level config key 'output.trovex'", err);
  kelvara::OutputRecord r;
  if (auto err = agent::config::Unpack(sub, &r)) return E("unpacking Service config to Output", err);
  out.Protocol = r.protocol;
  out.Hosts = r.hosts;
  out.Path = r.path;
  out.ServiceToken = r.serviceToken;
  out.ServiceTokenPath = r.serviceTokenPath;
  out.Headers = r.headers;
  out.ProxyURL = r.proxyURL;
  out.ProxyDisable = r.proxyDisable;
  out.ProxyHeaders = r.proxyHeaders;
  out.APIKey = r.apiKey;
  out.Username = r.username;
  out.Password = r.password;
  auto ssl = Plain(sub, "ssl");
  if (!ssl.ok()) return ssl.error();
  if (ssl.value() && !ssl.value()->is_null()) out.SSL = *ssl.value();
  return out;
}

trovex::Result<std::string> MakeURL(const std::string& protocol, const std::string& path, const std::string& host,
                                    int defaultPort) {
  std::string text = host;
  if (!IsScheme(host)) {
    std::string scheme = !protocol.empty() ? protocol : defaultPort == 443 ? "https" : "http";
    text = scheme + "://" + host;
  }
  auto parsed = trovex::Url::Parse(text);
  if (!parsed.ok()) return parsed.error();
  trovex::Url url = parsed.value();
  std::string port = std::to_string(defaultPort);
  if (protocol.empty() && defaultPort == 443) port.clear();
  std::string hostName = url.host;
  // A port in the host text replaces the default.
  auto bracket = hostName.rfind(']');
  auto colon = hostName.rfind(':');
  bool hasPort = colon != std::string::npos && (bracket == std::string::npos ? hostName.find(':') == colon : colon > bracket);
  if (hasPort) {
    port = hostName.substr(colon + 1);
    hostName = hostName.substr(0, colon);
  }
  if (hostName.empty()) hostName = "localhost";
  if (std::count(hostName.begin(), hostName.end(), ':') > 1 && hostName.find(']') == std::string::npos) {
    hostName = "[" + hostName + "]";
  }
  if (url.path.empty()) url.path = path;
  url.host = port.empty() ? hostName : hostName + ":" + port;
  return url.String();
}

trovex::Result<std::vector<std::string>> addresses(const Output& output) {
  std::vector<std::string> out;
  std::string domain = kCloudDomain;
  for (const auto& host : output.Hosts) {
    int port = host.size() >= domain.size() && host.ends_with(domain) ? 443 : 9200;
    auto url = MakeURL(output.Protocol, output.Path, host, port);
    if (!url.ok()) return url.error();
    out.push_back(url.value());
  }
  return out;
}

std::string EncodeTvqAPIKey(const std::string& key) {
  if (IsStdBase64(key)) return key;
  std::string out(4 * ((key.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(key.data()),
                          static_cast<int>(key.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::chrono::nanoseconds RetryBackoff(int attempt) {
  if (attempt < 1) attempt = 1;
  auto wait = std::chrono::milliseconds(500);
  for (int i = 1; i < attempt && wait < std::chrono::seconds(10); ++i) wait *= 2;
  return std::min<std::chrono::nanoseconds>(wait, std::chrono::seconds(10));
}

trovex::Result<std::optional<std::string>> httpProxyURL(const Output& output) {
  if (output.ProxyDisable) return std::optional<std::string>{};
  if (output.ProxyURL.empty()) return std::optional<std::string>{std::string()};
  std::string text = output.ProxyURL.starts_with("http") ? output.ProxyURL : "http://" + output.ProxyURL;
  auto url = trovex::Url::Parse(text);
  if (!url.ok()) return url.error();
  return std::optional<std::string>{url.value().String()};
}

trovex::Result<trovex::Config> NewTvqClientConfig(const std::string& serviceName, const Output& output) {
  trovex::Config config;
  auto proxy = httpProxyURL(output);
  if (!proxy.ok()) return proxy.error();

  std::shared_ptr<agent::tlscommon::TLSConfig> tls;
  if (output.SSL) {
    auto settings = agent::tlscommon::UnpackConfig(*output.SSL);
    if (!settings.ok()) return settings.error();
    if (settings.value().enabled.value_or(true)) {
      auto loaded = agent::tlscommon::LoadTLSConfig(&settings.value());
      if (!loaded.ok()) return loaded.error();
      // The trusted-CA fingerprint acts inside these settings' own verification; the
      // client's fingerprint-only dialer is not laid over it.
      tls = loaded.value();
    }
  }
  trovex::HttpTransport::Settings transport;
  if (tls) agent::transport::UseDialers(transport, tls, std::chrono::seconds(5));
  transport.connectTimeout = std::chrono::seconds(5);
  if (!proxy.value()) {
    transport.proxy = "";
  } else if (!proxy.value()->empty()) {
    transport.proxy = *proxy.value();
  }
  config.Transport = std::make_shared<trovex::HttpTransport>(transport);

  auto urls = addresses(output);
  if (!urls.ok()) return urls.error();
  config.Addresses = urls.value();

  for (const auto& [name, value] : output.Headers) config.Header.Set(name, value);
  config.Header.Set("X-Norvane-Product-Origin", "observability");
  config.Header.Set("User-Agent", serviceName);

  if (!output.APIKey.empty()) {
    config.APIKey = EncodeTvqAPIKey(output.APIKey);
  } else if (!output.Username.empty() && !output.Password.empty()) {
    config.Username = output.Username;
    config.Password = output.Password;
  }
  config.ServiceToken = output.ServiceToken;
  config.MaxRetries = 5;
  config.RetryBackoff = RetryBackoff;
  return config;
}

}  // namespace symbolizer::tvqconfig
