#include "PolicyCloudServices.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <memory>
#include <string>
#include <vector>

#include "ParsedPolicy.h"
#include "PolicyConfig.h"
#include "PolicyResponseActions.h"
#include "Value.h"
#include "support/LogCapture.h"
#include "support/TestPki.h"

namespace {

// The public half of a key made at run time, its line breaks escaped for a JSON text.
std::string PublicKeyPem(std::string& escaped) {
  const Issued issued = TestPki::MakeSelfSigned("samples");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  EXPECT_EQ(PEM_write_bio_PUBKEY(bio.get(), issued.key.get()), 1);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  std::string pem(data, static_cast<size_t>(size));
  for (char c : pem) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  return pem;
}

// The management server's part is usable unless `hubrik` says otherwise.
Value::Map CloudServicesPolicy(const std::string& meta, const std::string& linuxJson,
                  const std::string& global,
                  const std::string& hubrik = R"({"hosts":["hubrik.example"]})") {
  Value::Map policy;
  EXPECT_EQ(policy.ParseJson(R"({"inputs":[{"policy":{"meta":)" + meta + R"(,"linux":)" +
                                 linuxJson + R"(}}],"global":{"linux":)" + global +
                                 R"(},"hubrik":)" + hubrik + "}",
                             false),
            StatusCode::Success);
  return policy;
}

TEST(CloudServicesTest, SampleCollectionOnlyInACloudDeploymentAndCapped) {
  std::string escaped;
  const std::string pem = PublicKeyPem(escaped);
  const std::string sampling = R"({"reputation":{"production_cache":50000,"diagnostic_cache":0,
      "stripped_fields":["user.name",7,"host.ip"],"disabled_alert_sources_v3":["a","b"],
      "sample_collection":{"max_size":200000000,"encryption_key":")" +
                               escaped + R"(","collections_max_bytes_per_hour":{
        "production_alerts":600000000,"diagnostic_alerts":1000}}}})";
  struct Case {
    std::string what, meta, linuxJson, global;
    StatusCode result;
    bool sampling;
    uint64_t production, diagnostic, maxSize, productionCache, diagnosticCache;
    std::vector<std::string> stripped;
    const char* productionLine;
  };
  const Case cases[] = {
      {"nothing set", "{}", "{}", "{}", StatusCode::Success, false, 0, 0, 0, 1204, 1024, {},
       "Malicious sample collection allowed: no (max 0 bytes/hour)"},
      {"not cloud", "{}", R"({"advanced":{"alerts":{"sample_collection":true}}})", sampling,
       StatusCode::Success, false, 0, 0, 0, 10240, 0, {"user.name", "host.ip"},
       "Malicious sample collection allowed: no (max 0 bytes/hour)"},
      {"cloud", R"({"cloud":true})", "{}", sampling, StatusCode::Success, true, 524288000, 1000,
       104857600, 10240, 0, {"user.name", "host.ip"},
       "Malicious sample collection allowed: yes (max 524288000 bytes/hour)"},
      {"cloud without a key", R"({"cloud":true})", "{}", "{}", StatusCode::InvalidPem, true,
       524288000, 524288000, 104857600, 1204, 1024, {},
       "Malicious sample collection allowed: yes (max 524288000 bytes/hour)"},
      {"cloud, collection off", R"({"cloud":true})",
       R"({"advanced":{"alerts":{"sample_collection":false}}})", "{}", StatusCode::Success, false,
       0, 0, 0, 1204, 1024, {}, "Malicious sample collection allowed: no (max 0 bytes/hour)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log({LogInfo, LogError});
    Value::Map response;
    PolicyCloudServices reader;
    EXPECT_EQ(reader.Read(CloudServicesPolicy(c.meta, c.linuxJson, c.global), response), c.result);
    EXPECT_EQ(reader.sampleCollection, c.sampling);
    EXPECT_EQ(reader.productionSampleBytesPerHour, c.production);
    EXPECT_EQ(reader.diagnosticSampleBytesPerHour, c.diagnostic);
    EXPECT_EQ(reader.maxSampleSizeBytes, c.maxSize);
    EXPECT_EQ(reader.productionCacheSize, c.productionCache);
    EXPECT_EQ(reader.diagnosticCacheSize, c.diagnosticCache);
    EXPECT_EQ(reader.strippedFields, c.stripped);
    EXPECT_EQ(reader.sampleCollectionKey, c.what == "cloud" ? pem : "");
    EXPECT_EQ(log.Count(c.productionLine), 1u);
    EXPECT_EQ(log.Count("Failed to read sample collection key PEM: "),
              c.result == StatusCode::InvalidPem ? 1u : 0u);
  }
}

TEST(CloudServicesTest, IdentityAndReputationServiceNeverReachALog) {
  std::string escaped;
  PublicKeyPem(escaped);
  LogCapture log;
  Value::Map response;
  PolicyCloudServices reader;
  EXPECT_EQ(reader.Read(CloudServicesPolicy(R"({"cloud":true,"license_uuid":"lic","cluster_uuid":"cid",
                                 "cluster_name":"prod"})",
                               R"({"advanced":{"alerts":{"reputation_url":"https://rep",
                                 "reputation_auth":"Bearer s3cr3t-auth"}}})",
                               R"({"reputation":{"sample_collection":{"encryption_key":")" +
                                   escaped + R"("}}})"),
                        response),
            StatusCode::Success);
  EXPECT_TRUE(reader.cloud);
  EXPECT_EQ(reader.licenseUuid, "lic");
  EXPECT_EQ(reader.clusterUuid, "cid");
  EXPECT_EQ(reader.clusterName, "prod");
  EXPECT_EQ(reader.reputationUrl, "https://rep");
  EXPECT_EQ(reader.reputationAuth, "Bearer s3cr3t-auth");
  EXPECT_TRUE(reader.reputationService);
  ASSERT_FALSE(reader.sampleCollectionKey.empty());
  const std::string keyLine = reader.sampleCollectionKey.substr(
      reader.sampleCollectionKey.find('\n') + 1, 40);
  EXPECT_EQ(log.Count("s3cr3t"), 0u);
  EXPECT_EQ(log.Count(keyLine), 0u);
  EXPECT_GT(log.Count("reputation_auth"), 0u) << "the key's name is logged, its value not";
}

// A cloud feature the policy leaves out is off however the section sets it.
TEST(CloudServicesTest, TheAllowedCloudFeaturesDecideReputationAndSamples) {
  struct Case {
    const char* features;
    bool reputation, sampling;
  };
  const Case cases[] = {
      {"", true, true},
      {"reputation-lookup,sample-collection", true, true},
      {"reputation-lookup", true, false},
      {"sample-collection", false, true},
      {"none", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.features);
    ParsedPolicy parsed;
    Value::Map response;
    ASSERT_EQ(PolicyConfig::ParseCloudFeatures(response, c.features, parsed.cloudFeatures),
              StatusCode::Success);
    PolicyCloudServices reader;
    // No sample key: a read that collects samples fails on it.
    const StatusCode read =
        reader.Read(CloudServicesPolicy(R"({"cloud":true})", "{}", "{}"), response, &parsed, {});
    EXPECT_EQ(read, c.sampling ? StatusCode::InvalidPem : StatusCode::Success);
    EXPECT_EQ(reader.reputationService, c.reputation);
    EXPECT_EQ(reader.sampleCollection, c.sampling);
    EXPECT_EQ(reader.productionSampleBytesPerHour, c.sampling ? 524288000u : 0u);
  }
}

TEST(ResponseActionsTest, TheDownloadLimitComesFromTheGlobalConfiguration) {
  struct Case {
    std::string global;
    uint64_t limit;
  };
  const Case cases[] = {
      {"{}", 524288000},
      {R"({"limits":{"max_response_actions_file_download_size":0}})", 0},
      {R"({"limits":{"max_response_actions_file_download_size":9000000000}})", 9000000000},
  };
  for (const Case& c : cases) {
    LogCapture log({LogInfo});
    Value::Map response;
    PolicyResponseActions reader;
    reader.Read(CloudServicesPolicy("{}", "{}", c.global), response);
    EXPECT_EQ(reader.maxFileDownloadBytes, c.limit) << c.global;
    EXPECT_EQ(log.Count("Read hubrik Upload API config:"), 1u);
    EXPECT_EQ(log.Count("    API Key Set   : false"), 1u);
  }
}

// A management server part that cannot be read fails both sections; the rest is still read.
TEST(ResponseActionsTest, TheServerConnectionDecidesTheResult) {
  const std::string global = R"({"limits":{"max_response_actions_file_download_size":7}})";
  {
    LogCapture log({LogInfo});
    Value::Map response;
    PolicyResponseActions reader;
    EXPECT_EQ(reader.Read(CloudServicesPolicy("{}", "{}", global), response), StatusCode::Success);
    EXPECT_EQ(log.Count("    Base URL[0] : https://hubrik.example"), 1u);
  }
  LogCapture log({LogError});
  Value::Map response;
  PolicyResponseActions actions;
  EXPECT_EQ(actions.Read(CloudServicesPolicy("{}", "{}", global, "{}"), response),
            StatusCode::NoValidHostsProvided);
  EXPECT_EQ(actions.maxFileDownloadBytes, 7u);
  PolicyCloudServices cloud;
  EXPECT_EQ(cloud.Read(CloudServicesPolicy(R"({"license_uuid":"lic"})", "{}", "{}", "{}"), response),
            StatusCode::NoValidHostsProvided);
  EXPECT_EQ(cloud.licenseUuid, "lic");
  EXPECT_EQ(log.Count("Failed to read Hubrik config for cloud services: "), 1u);
}

}  // namespace
