#include "TlsConfig.h"

namespace agent::tlscommon {

namespace {

using nlohmann::json;

Result<std::string> Text(const json& value, const char* key) {
  if (!value.is_string()) return Error::New(std::string("'") + key + "' must be a text");
  return value.get<std::string>();
}

template <class V>
Error List(const json& settings, const char* key, Result<V> (*unpack)(const std::string&), std::vector<V>& out) {
  if (!settings.contains(key)) return {};
  const json& list = settings.at(key);
  if (!list.is_array()) return Error::New(std::string("'") + key + "' must be a list");
  for (const auto& item : list) {
    auto text = Text(item, key);
    if (!text.ok()) return text.error();
    auto value = unpack(text.value());
    if (!value.ok()) return value.error();
    out.push_back(value.value());
  }
  return {};
}

Error Texts(const json& settings, const char* key, std::vector<std::string>& out) {
  if (!settings.contains(key)) return {};
  const json& list = settings.at(key);
  if (!list.is_array()) return Error::New(std::string("'") + key + "' must be a list");
  for (const auto& item : list) {
    auto text = Text(item, key);
    if (!text.ok()) return text.error();
    out.push_back(text.value());
  }
  return {};
}

Error One(const json& settings, const char* key, std::string& out) {
  if (!settings.contains(key)) return {};
  auto text = Text(settings.at(key), key);
  if (!text.ok()) return text.error();
  out = text.value();
  return {};
}

template <class V, class Out>
Error Enum(const json& settings, const char* key, Result<V> (*unpack)(const std::string&), Out& out) {
  if (!settings.contains(key)) return {};
  auto text = Text(settings.at(key), key);
  if (!text.ok()) return text.error();
  auto value = unpack(text.value());
  if (!value.ok()) return value.error();
  out = value.value();
  return {};
}

template <class R>
Error Common(const json& settings, R& out) {
  if (!settings.is_object()) return Error::New("TLS settings must be an object");
  if (settings.contains("enabled")) {
    if (!settings.at("enabled").is_boolean()) return Error::New("'enabled' must be a boolean");
    out.enabled = settings.at("enabled").get<bool>();
  }
  if (settings.contains("verification_mode")) {
    auto mode = UnpackVerificationMode(settings.at("verification_mode"));
    if (!mode.ok()) return mode.error();
    out.verificationMode = mode.value();
  }
  if (Error e = List(settings, "supported_protocols", UnpackVersion, out.versions)) return e;
  if (Error e = List(settings, "cipher_suites", UnpackCipherSuite, out.cipherSuites)) return e;
  if (Error e = List(settings, "curve_types", UnpackCurveType, out.curves)) return e;
  if (Error e = Texts(settings, "certificate_authorities", out.certificateAuthorities)) return e;
  if (Error e = Texts(settings, "ca_sha256", out.caSha256)) return e;
  if (Error e = One(settings, "certificate", out.certificate.certificate)) return e;
  if (Error e = One(settings, "key", out.certificate.key)) return e;
  if (Error e = One(settings, "key_passphrase", out.certificate.passphrase)) return e;
  if (Error e = One(settings, "key_passphrase_path", out.certificate.passphrasePath)) return e;
  return {};
}

}  // namespace

Result<Config> UnpackConfig(const json& settings) {
  Config config;
  if (Error e = Common(settings, config)) return e;
  if (Error e = Enum(settings, "renegotiation", UnpackRenegotiation, config.renegotiation)) return e;
  if (Error e = One(settings, "ca_trusted_fingerprint", config.caTrustedFingerprint)) return e;
  if (Error e = config.Validate()) return e;
  return config;
}

Result<ServerConfig> UnpackServerConfig(json settings) {
  if (settings.is_object() && settings.contains("certificate_authorities") &&
      !settings.contains("client_authentication")) {
    settings["client_authentication"] = "required";
  }
  ServerConfig config;
  if (Error e = Common(settings, config)) return e;
  if (Error e = Enum(settings, "client_authentication", UnpackClientAuth, config.clientAuth)) return e;
  if (Error e = config.Validate()) return e;
  return config;
}

}  // namespace agent::tlscommon
