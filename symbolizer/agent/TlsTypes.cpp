#include "TlsTypes.h"

#include <map>
#include <vector>

namespace agent::tlscommon {

namespace {

template <class V>
struct Table {
  std::vector<std::pair<std::string, V>> entries;
  std::map<std::string, V> byName;
  std::map<V, std::string> byValue;
  explicit Table(std::vector<std::pair<std::string, V>> list) : entries(std::move(list)) {
    for (const auto& [name, value] : entries) {
      byName.emplace(name, value);
      byValue.emplace(value, name);  // the first name of a value is its text form
    }
  }
  const std::string* Name(V value) const {
    auto it = byValue.find(value);
    return it == byValue.end() ? nullptr : &it->second;
  }
  const V* Value(const std::string& name) const {
    auto it = byName.find(name);
    return it == byName.end() ? nullptr : &it->second;
  }
};

const Table<TLSVerificationMode>& Modes() {
  static const Table<TLSVerificationMode> t({{"full", TLSVerificationMode::Full},
                                             {"none", TLSVerificationMode::None},
                                             {"certificate", TLSVerificationMode::Certificate},
                                             {"strict", TLSVerificationMode::Strict}});
  return t;
}

const Table<TLSVersion>& Versions() {
  static const Table<TLSVersion> t(
      {{"TLSv1.0", 0x0301}, {"TLSv1", 0x0301}, {"TLSv1.1", 0x0302}, {"TLSv1.2", 0x0303}, {"TLSv1.3", 0x0304}});
  return t;
}

const Table<TLSClientAuth>& ClientAuths() {
  static const Table<TLSClientAuth> t({{"none", TLSClientAuth::None},
                                       {"optional", TLSClientAuth::Optional},
                                       {"required", TLSClientAuth::Required}});
  return t;
}

const Table<TLSRenegotiationSupport>& Renegotiations() {
  static const Table<TLSRenegotiationSupport> t({{"never", TLSRenegotiationSupport::Never},
                                                 {"once", TLSRenegotiationSupport::Once},
                                                 {"freely", TLSRenegotiationSupport::Freely}});
  return t;
}

const Table<CurveType>& Curves() {
  static const Table<CurveType> t({{"P-256", 23}, {"P-384", 24}, {"P-521", 25}, {"X25519", 29}});
  return t;
}

const Table<CipherSuite>& Suites() {
  static const Table<CipherSuite> t({
      {"ECDHE-ECDSA-AES-128-CBC-SHA", 0xC009},    {"ECDHE-ECDSA-AES-128-CBC-SHA256", 0xC023},
      {"ECDHE-ECDSA-AES-128-GCM-SHA256", 0xC02B}, {"ECDHE-ECDSA-AES-256-CBC-SHA", 0xC00A},
      {"ECDHE-ECDSA-AES-256-GCM-SHA384", 0xC02C}, {"ECDHE-ECDSA-CHACHA20-POLY1305", 0xCCA9},
      {"ECDHE-ECDSA-RC4-128-SHA", 0xC007},        {"ECDHE-RSA-3DES-CBC3-SHA", 0xC012},
      {"ECDHE-RSA-AES-128-CBC-SHA", 0xC013},      {"ECDHE-RSA-AES-128-CBC-SHA256", 0xC027},
      {"ECDHE-RSA-AES-128-GCM-SHA256", 0xC02F},   {"ECDHE-RSA-AES-256-CBC-SHA", 0xC014},
      {"ECDHE-RSA-AES-256-GCM-SHA384", 0xC030},   {"ECDHE-RSA-CHACHA20-POLY1205", 0xCCA8},
      {"ECDHE-RSA-RC4-128-SHA", 0xC011},          {"RSA-RC4-128-SHA", 0x0005},
      {"RSA-3DES-CBC3-SHA", 0x000A},              {"RSA-AES-128-CBC-SHA", 0x002F},
      {"RSA-AES-128-CBC-SHA256", 0x003C},         {"RSA-AES-128-GCM-SHA256", 0x009C},
      {"RSA-AES-256-CBC-SHA", 0x0035},            {"RSA-AES-256-GCM-SHA384", 0x009D},
      {"TLS-AES-128-GCM-SHA256", 0x1301},         {"TLS-AES-256-GCM-SHA384", 0x1302},
      {"TLS-CHACHA20-POLY1305-SHA256", 0x1303},
  });
  return t;
}

template <class V>
Result<V> Lookup(const Table<V>& table, const std::string& text, const std::string& what) {
  if (const V* v = table.Value(text)) return *v;
  return Error::New(what + " '" + text + "'");
}

template <class V>
Result<std::string> Marshal(const Table<V>& table, V value) {
  if (const std::string* name = table.Name(value)) return *name;
  return Error::New("could not marshal '" + std::to_string(static_cast<int64_t>(value)) + "' to text");
}

}  // namespace

Result<TLSVerificationMode> UnpackVerificationMode(const nlohmann::json& value) {
  if (value.is_null()) return TLSVerificationMode::Full;
  if (!value.is_string()) return Error::New("verification mode must be an identifier");
  const std::string text = value.get<std::string>();
  if (text.empty()) return TLSVerificationMode::Full;
  return Lookup(Modes(), text, "unknown verification mode");
}

Result<TLSClientAuth> UnpackClientAuth(const std::string& text) {
  if (text.empty()) return TLSClientAuth::None;
  return Lookup(ClientAuths(), text, "unknown client authentication mode");
}

Result<TLSVersion> UnpackVersion(const std::string& text) {
  return Lookup(Versions(), text, "invalid tls version");
}
Result<CipherSuite> UnpackCipherSuite(const std::string& text) {
  return Lookup(Suites(), text, "invalid tls cipher suite");
}
Result<CurveType> UnpackCurveType(const std::string& text) {
  return Lookup(Curves(), text, "invalid tls curve type");
}
Result<TLSRenegotiationSupport> UnpackRenegotiation(const std::string& text) {
  return Lookup(Renegotiations(), text, "invalid tls renegotiation type");
}

std::string String(TLSVerificationMode value) {
  const std::string* name = Modes().Name(value);
  return name ? *name : "unknown";
}
std::string VersionString(TLSVersion value) {
  const std::string* name = Versions().Name(value);
  return name ? *name : "unknown";
}
std::string String(TLSClientAuth value) {
  const std::string* name = ClientAuths().Name(value);
  return name ? *name : "unknown";
}
std::string String(TLSRenegotiationSupport value) {
  const std::string* name = Renegotiations().Name(value);
  return name ? *name : "<unknown>";
}
std::string CipherSuiteString(CipherSuite value) {
  const std::string* name = Suites().Name(value);
  return name ? *name : "unknown";
}

Result<std::string> MarshalText(TLSVerificationMode value) { return Marshal(Modes(), value); }
Result<std::string> MarshalText(TLSClientAuth value) { return Marshal(ClientAuths(), value); }
Result<std::string> MarshalText(TLSRenegotiationSupport value) { return Marshal(Renegotiations(), value); }
Result<std::string> MarshalYAML(TLSRenegotiationSupport value) { return Marshal(Renegotiations(), value); }

}  // namespace agent::tlscommon
