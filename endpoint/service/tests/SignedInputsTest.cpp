#include "SignedInputs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "PolicyConfig.h"
#include "PolicyHooks.h"
#include "PolicyTestSupport.h"
#include "StringLib.h"
#include "Value.h"
#include "support/LogCapture.h"

namespace {

Value::Map SignedInputsConfig(const std::function<void(Value::Map&)>& change) {
  Value::Map configuration;
  EXPECT_EQ(configuration.ParseJson(R"({"revision":1,"inputs":[{"id":"i"}]})", false), 0);
  EXPECT_EQ(PolicyTestSupport::Sign(configuration), 0);
  change(configuration);
  return configuration;
}

TEST(SignedInputs, OnlyAVerifiedSignedObjectNamesTheKey) {
  const std::string signer = PolicyTestSupport::PublicKeyDer();
  const std::string other = PolicyTestSupport::OtherPublicKeyDer();
  std::string notJson;
  ASSERT_EQ(StringLib::Base64EncodeTo("{not json", notJson), 0);
  struct Case {
    const char* name;
    std::function<void(Value::Map&)> change;
    std::string heldKey;
    bool found;
    const char* traced;  // a status text the failure traces, or null
  };
  const Case cases[] = {
      {"signed, no key held yet", [](Value::Map&) {}, "", true, nullptr},
      {"signed with the key held", [](Value::Map&) {}, signer, true, nullptr},
      {"signed with another key than the one held", [](Value::Map&) {}, other, false, nullptr},
      {"signature altered",
       [](Value::Map& c) {
         c.SetAtPath("inputs[0].signed.signature", true, std::string_view("AAAA"));
       },
       "", false, nullptr},
      {"no signature", [](Value::Map& c) { c.RemoveAtPath("inputs[0].signed.signature"); }, "",
       false, nullptr},
      {"data not JSON",
       [&notJson](Value::Map& c) {
         c.SetAtPath("inputs[0].signed.data", true, std::string_view(notJson));
       },
       "", false, nullptr},
      {"not signed", [](Value::Map& c) { c.RemoveAtPath("inputs[0].signed"); }, "", false,
       "The object is not signed"},
      {"no input",
       [](Value::Map& c) {
         c.Remove("inputs");
         c.ParseJson(R"({"inputs":[]})", false);
       },
       "", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyHooks hooks;
    const std::string held = c.heldKey;
    hooks.verificationKey = [held] { return held; };
    PolicyConfig::SetHooks(hooks);
    const Value::Map configuration = SignedInputsConfig(c.change);
    std::string key = "left over";
    LogCapture logs({LogTrace});
    EXPECT_EQ(InstallLib::GetSignedInputs(configuration, key), c.found);
    EXPECT_EQ(key, c.found ? signer : "");
    if (c.traced) {
      EXPECT_GE(logs.Count(c.traced), 1u);
    }
  }
  PolicyConfig::SetHooks(PolicyHooks());
}

}  // namespace
