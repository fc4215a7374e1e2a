#include <yaml-cpp/yaml.h>

#include "ServiceConfig.h"

namespace symbolizer::tvqconfig {

namespace {

bool SecretKey(const std::string& key) {
  return key == "api_key" || key == "password" || key == "service_token" || key == "key_passphrase";
}

// Secrets are replaced wherever they sit; so is an inline PEM key of an "ssl" section.
void Mask(nlohmann::json& value, const std::string& parent) {
  if (!value.is_object()) {
    if (value.is_array()) {
      for (auto& e : value) Mask(e, parent);
    }
    return;
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    auto& member = it.value();
    bool filled = !(member.is_null() || (member.is_string() && member.get<std::string>().empty()));
    if (SecretKey(key) && filled) {
      member = kSecretMask;
    } else if ((key == "headers" || key == "proxy_headers") && member.is_object()) {
      for (auto& header : member) {
        if (!(header.is_string() && header.get<std::string>().empty())) header = kSecretMask;
      }
    } else if (parent == "ssl" && key == "key" && member.is_string() &&
               member.get<std::string>().find("-----BEGIN") != std::string::npos) {
      member = kSecretMask;
    } else {
      Mask(member, key);
    }
  }
}

void Emit(YAML::Emitter& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      out << YAML::BeginMap;
      for (auto it = value.begin(); it != value.end(); ++it) {
        out << YAML::Key << it.key() << YAML::Value;
        Emit(out, it.value());
      }
      out << YAML::EndMap;
      break;
    case nlohmann::json::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& e : value) Emit(out, e);
      out << YAML::EndSeq;
      break;
    case nlohmann::json::value_t::string:
      out << value.get<std::string>();
      break;
    case nlohmann::json::value_t::boolean:
      out << value.get<bool>();
      break;
    case nlohmann::json::value_t::number_integer:
      out << value.get<int64_t>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      out << value.get<uint64_t>();
      break;
    case nlohmann::json::value_t::number_float:
      out << value.get<double>();
      break;
    default:
      out << YAML::Null;
  }
}

trovex::Error Write(std::ostream& stream, const nlohmann::json& document) {
  YAML::Emitter out;
  out.SetOutputCharset(YAML::EmitNonAscii);
  Emit(out, document);
  if (!out.good()) return trovex::Error::New("writing YAML: " + out.GetLastError());
  stream << out.c_str() << "\n";
  return stream ? trovex::Error() : trovex::Error::New("writing YAML: write failed");
}

}  // namespace

trovex::Error InputToYAML(std::ostream& out, Service& service) {
  auto input = service.InputMap();
  if (!input.ok()) return input.error();
  nlohmann::json document = nlohmann::json::object();
  document[kServiceName] = input.value();
  Mask(document, "");
  return Write(out, document);
}

trovex::Error OutputToYAML(std::ostream& out, Service& service) {
  auto read = service.GetOutput();
  if (!read.ok()) return trovex::Error::New("configuration has no child output.trovex: " + read.error().Message());
  const Output& o = read.value();
  // Written in the record's order; a key whose empty value says nothing is left out.
  YAML::Emitter y;
  y.SetOutputCharset(YAML::EmitNonAscii);
  auto masked = [](const std::string& v) { return v.empty() ? v : std::string(kSecretMask); };
  auto map = [&](const std::map<std::string, std::string>& m) {
    y << YAML::BeginMap;
    for (const auto& [k, v] : m) y << YAML::Key << k << YAML::Value << masked(v);
    y << YAML::EndMap;
  };
  y << YAML::BeginMap << YAML::Key << "output" << YAML::Value << YAML::BeginMap << YAML::Key << "trovex" << YAML::Value
    << YAML::BeginMap;
  y << YAML::Key << "protocol" << YAML::Value << o.Protocol;
  y << YAML::Key << "hosts" << YAML::Value << YAML::BeginSeq;
  for (const auto& h : o.Hosts) y << h;
  y << YAML::EndSeq;
  if (!o.Path.empty()) y << YAML::Key << "path" << YAML::Value << o.Path;
  if (!o.ServiceToken.empty()) y << YAML::Key << "service_token" << YAML::Value << masked(o.ServiceToken);
  if (!o.ServiceTokenPath.empty()) y << YAML::Key << "service_token_path" << YAML::Value << o.ServiceTokenPath;
  if (o.SSL) {
    nlohmann::json ssl = {{"ssl", *o.SSL}};
    Mask(ssl, "");
    y << YAML::Key << "ssl" << YAML::Value;
    Emit(y, ssl["ssl"]);
  }
  if (!o.Headers.empty()) {
    y << YAML::Key << "headers" << YAML::Value;
    map(o.Headers);
  }
  if (!o.ProxyURL.empty()) y << YAML::Key << "proxy_url" << YAML::Value << o.ProxyURL;
  if (o.ProxyDisable) y << YAML::Key << "proxy_disable" << YAML::Value << true;
  if (!o.ProxyHeaders.empty()) {
    y << YAML::Key << "proxy_headers" << YAML::Value;
    map(o.ProxyHeaders);
  }
  y << YAML::Key << "api_key" << YAML::Value << masked(o.APIKey);
  if (!o.Username.empty()) y << YAML::Key << "username" << YAML::Value << o.Username;
  if (!o.Password.empty()) y << YAML::Key << "password" << YAML::Value << masked(o.Password);
  y << YAML::EndMap << YAML::EndMap << YAML::EndMap;
  if (!y.good()) return trovex::Error::New("writing YAML: " + y.GetLastError());
  out << y.c_str() << "\n";
  return {};
}

}  // namespace symbolizer::tvqconfig
