#include <gtest/gtest.h>

#include <string>

#include "PolicyConfig.h"
#include "Value.h"

namespace {

TEST(RedactionTest, SecretKeysIgnoreCase) {
  struct Case {
    const char* key;
    bool secret;
  };
  for (const Case& c : {Case{"password", true}, Case{"Password", true}, Case{"api_key", true},
                        Case{"access_api_key", true}, Case{"ca_cert", true},
                        Case{"client_certificate_x", true}, Case{"passphrase", true},
                        Case{"passwd", true}, Case{"client_secret", true},
                        Case{"reputation_auth", true}, Case{"credentials", true},
                        Case{"cred", true}, Case{"CRED", true}, Case{"credible", false},
                        Case{"headers", true}, Case{"routekey", false}, Case{"RouteKey", false},
                        Case{"Routekey2", true}, Case{"routekeys", true}, Case{"hosts", false},
                        Case{"", false}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(PolicyConfig::IsSecretKey(c.key), c.secret);
  }
}

TEST(RedactionTest, SecretsAreReplacedWholeAndTheSourceKept) {
  Value::Map source;
  ASSERT_EQ(source.ParseJson(R"({"output":{"password":"hunter2","hosts":["h1","h2"],"kafka":{"headers":[{"key":"k","value":"Bearer abc"}]}},"token":5,"keys":["a",{"plain":"b"}],"routekey":"r","ssl":{"key":{"pem":"p"}}})",
                             false),
            StatusCode::Success);
  // The JSON reader takes no list of lists, so the nested one is added here.
  Value::Vector* keys = nullptr;
  ASSERT_EQ(source.GetVector("keys", keys), StatusCode::Success);
  auto nested = std::make_shared<Value::Vector>();
  nested->PushString("c", false);
  keys->Push(nested);
  std::shared_ptr<Value::Map> copy = PolicyConfig::Redact(source);
  const std::string json = copy->ToJson();
  for (const char* hidden : {"hunter2", "Bearer abc", "\"a\"", "\"b\"", "\"c\"", "\"p\""}) {
    EXPECT_EQ(json.find(hidden), std::string::npos) << hidden << " in " << json;
  }
  for (const char* kept : {"h1", "h2", "\"r\""}) {
    EXPECT_NE(json.find(kept), std::string::npos) << kept << " in " << json;
  }
  std::string text;
  EXPECT_EQ(copy->GetAtPath("token", text), StatusCode::Success);
  EXPECT_EQ(text, "<REDACTED>");
  EXPECT_EQ(source.GetAtPath("output.password", text), StatusCode::Success);
  EXPECT_EQ(text, "hunter2");
  EXPECT_TRUE(PolicyConfig::Redact(Value::Map())->IsEmpty());
}

}  // namespace
