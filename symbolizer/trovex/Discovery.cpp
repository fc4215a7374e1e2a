#include <nlohmann/json.hpp>

#include "Transport.h"

namespace trovex::norvanetransport {

namespace {

// Members other than "roles" and "publish_address" match regardless of case.
const nlohmann::json* Member(const nlohmann::json& object, std::string_view name) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    if (key.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < key.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(key[i])) != std::tolower(static_cast<unsigned char>(name[i]))) same = false;
    }
    if (same) return &*it;
  }
  return nullptr;
}

// host: before the first "/" when there is one, else before the first ":"; port: after the last ":".
Url NodeUrl(const std::string& publish, const std::string& scheme) {
  std::string host;
  if (auto slash = publish.find('/'); slash != std::string::npos) {
    host = publish.substr(0, slash);
  } else {
    host = publish.substr(0, publish.find(':'));
  }
  auto colon = publish.rfind(':');
  std::string port = colon == std::string::npos ? std::string() : publish.substr(colon + 1);
  Url url;
  url.scheme = scheme;
  url.host = port.empty() ? host : host + ":" + port;
  return url;
}

}  // namespace

Result<std::vector<ConnectionPtr>> ParseNodesInfo(const std::string& body, const std::string& scheme) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Error::New("invalid character in the nodes answer: not JSON");
  if (!doc.is_object() || !doc.contains("nodes")) return Error::New("unexpected end of JSON input: no \"nodes\" member");
  const auto& nodes = doc["nodes"];
  if (!nodes.is_object()) return Error::New("json: cannot unmarshal " + std::string(nodes.type_name()) + " into nodes");
  std::vector<ConnectionPtr> out;
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    if (!it->is_object()) return Error::New("json: cannot unmarshal " + std::string(it->type_name()) + " into nodeInfo");
    auto connection = std::make_shared<Connection>();
    connection->ID = it.key();
    if (auto* name = Member(*it, "name"); name && name->is_string()) connection->Name = name->get<std::string>();
    if (it->contains("roles") && (*it)["roles"].is_array()) {
      for (const auto& role : (*it)["roles"]) {
        if (!role.is_string()) return Error::New("json: cannot unmarshal role into string");
        connection->Roles.push_back(role.get<std::string>());
      }
    }
    if (auto* attributes = Member(*it, "attributes"); attributes && attributes->is_object()) {
      for (auto a = attributes->begin(); a != attributes->end(); ++a) connection->Attributes[a.key()] = a->dump();
    }
    std::string publish;
    if (auto* http = Member(*it, "http"); http && http->is_object() && http->contains("publish_address")) {
      const auto& address = (*http)["publish_address"];
      if (!address.is_string()) return Error::New("json: cannot unmarshal publish_address into string");
      publish = address.get<std::string>();
    }
    connection->URL = NodeUrl(publish, scheme);
    out.push_back(std::move(connection));
  }
  return out;
}

}  // namespace trovex::norvanetransport
