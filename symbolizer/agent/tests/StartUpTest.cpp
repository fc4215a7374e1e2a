#include <gtest/gtest.h>

#include <sstream>

#include "Client.h"
#include "Pki.h"

namespace agent {
namespace {

struct Material {
  testpeer::Pki pki;
  testpeer::KeyPair client = pki.Issue({"frame-symbolizer"}, true);
  testpeer::KeyPair other = pki.Issue({"other"}, true);
};

Material& Shared() {
  static Material m;
  return m;
}

proto::StartUpInfo Good() {
  proto::StartUpInfo info;
  info.set_addr("127.0.0.1:1");
  info.set_token("tok");
  info.set_server_name("localhost");
  info.set_ca_cert("garbage before\n" + Shared().pki.CaCertificate() + "trailing words");
  info.set_peer_cert(Shared().client.certificate);
  info.set_peer_key(Shared().client.key);
  info.add_services(proto::CheckinV2);
  return info;
}

TEST(NewV2FromReader, StartUpMessages) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // empty: a client is made
    std::vector<Service> services;
    std::optional<AgentInfo> agentInfo;
  };
  auto with = [](auto change) {
    proto::StartUpInfo info = Good();
    change(info);
    return info.SerializeAsString();
  };
  const Case cases[] = {
      {"good", Good().SerializeAsString(), "", {proto::CheckinV2}, std::nullopt},
      {"services the client does not use",
       with([](auto& i) { i.add_services(proto::Store); i.add_services(proto::Artifact); i.add_services(proto::Log); }),
       "", {proto::CheckinV2, proto::Store, proto::Artifact, proto::Log}, std::nullopt},
      {"agent info, mode and unprivileged ignored",
       with([](auto& i) {
         auto* a = i.mutable_agent_info();
         a->set_id("agent-1"); a->set_version("8.19.25"); a->set_snapshot(true);
         a->set_mode(proto::STANDALONE); a->set_unprivileged(true);
       }),
       "", {proto::CheckinV2}, AgentInfo{"agent-1", "8.19.25", true}},
      {"chunking and a message size", with([](auto& i) { i.add_supports(proto::CheckinChunking); i.set_max_message_size(1024); }),
       "", {proto::CheckinV2}, std::nullopt},
      {"no services", with([](auto& i) { i.clear_services(); }), "v2 protocol is not available",
       {proto::Checkin}, std::nullopt},
      {"unparseable", std::string("\x0a\xff\xff\xff", 4), "proto: cannot parse invalid wire-format data", {}, std::nullopt},
      {"key of another certificate", with([](auto& i) { i.set_peer_key(Shared().other.key); }),
       "tls: private key does not match public key", {}, std::nullopt},
      {"garbage certificate PEM", with([](auto& i) { i.set_peer_cert("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"); }),
       "tls: failed to parse certificate", {}, std::nullopt},
      {"garbage key PEM", with([](auto& i) { i.set_peer_key("not a key"); }),
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.bytes);
    NewV2Result got = NewV2FromReader(in, "frame-symbolizer", {}, "hash");
    const std::string error = got.error ? got.error.Message() : "";
    EXPECT_EQ(error.substr(0, c.error.empty() ? std::string::npos : c.error.size()), c.error) << c.name;
    EXPECT_EQ(got.client != nullptr, c.error.empty()) << c.name;
    EXPECT_EQ(got.services, c.services) << c.name;
    if (got.client) {
      EXPECT_EQ(got.client->GetAgentInfo(), c.agentInfo) << c.name;
      got.client->Stop();  // never started: returns at once
    }
  }
}

}  // namespace
}  // namespace agent
