#include <algorithm>
#include <cctype>

#include "PolicyConfig.h"
#include "Value.h"

namespace PolicyConfig {
namespace {

constexpr const char* kSecretWords[] = {"certificate", "passphrase", "password", "passwd",
                                        "token",       "key",        "ca_cert",  "secret",
                                        "credential",  "auth"};
// Whole names only: "cred" is the test-mode credential, "headers" the Kafka output's header
// list, whose values carry credentials as often as not.
constexpr const char* kSecretNames[] = {"cred", "headers"};

std::string Lower(const std::string& text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

}  // namespace

bool IsSecretKey(const std::string& key) {
  const std::string lower = Lower(key);
  if (lower == "routekey") return false;
  for (const char* name : kSecretNames) {
    if (lower == name) return true;
  }
  for (const char* word : kSecretWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::shared_ptr<Value::Map> Redact(const Value::Map& document) {
  return Value::Map::RedactedCopy(document, IsSecretKey, "<REDACTED>");
}

}  // namespace PolicyConfig
