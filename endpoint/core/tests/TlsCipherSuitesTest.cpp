#include "TlsCipherSuites.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace {

TEST(TlsCipherSuitesTest, NamesOfIds) {
  EXPECT_EQ(TlsCipherSuites::GetOpenSslName(16), "ECDHE-RSA-AES128-GCM-SHA256");
  EXPECT_EQ(TlsCipherSuites::GetOpenSslName(0), "RC4-SHA");
  EXPECT_EQ(TlsCipherSuites::GetOpenSslName(26), "TLS_AES_128_CCM_8_SHA256");
  EXPECT_EQ(TlsCipherSuites::GetOpenSslName(27), "Unknown");
  EXPECT_EQ(TlsCipherSuites::GetOpenSslName(UINT16_MAX), "Unknown");
}

TEST(TlsCipherSuitesTest, FindByAnyNameExactly) {
  struct Case {
    std::string name;
    int id;
  } cases[] = {
      {"TLS_AES_128_GCM_SHA256", 22},
      {"ECDHE-RSA-AES-128-GCM-SHA256", 16},
      {"ECDHE-RSA-AES128-GCM-SHA256", 16},
      {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 16},
      {"ECDHE-RSA-CHACHA20-POLY1305", 20},
      {"DES-CBC3-SHA", 1},
      {"tls_aes_128_gcm_sha256", -1},
      {" RC4-SHA", -1},
      {"RC4-SHA ", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TlsCipherSuite* suite = TlsCipherSuites::FindByName(c.name);
    if (c.id < 0) {
      EXPECT_EQ(suite, nullptr);
    } else {
      ASSERT_NE(suite, nullptr);
      EXPECT_EQ(suite->id, c.id);
    }
  }
}

// Every name of every entry finds that entry and lower-cased names find nothing.
TEST(TlsCipherSuitesTest, WholeTableIsConsistent) {
  for (uint16_t id = 0; id < TlsCipherSuites::kCount; ++id) {
    const std::string openssl(TlsCipherSuites::GetOpenSslName(id));
    const TlsCipherSuite* suite = TlsCipherSuites::FindByName(openssl);
    ASSERT_NE(suite, nullptr) << id;
    EXPECT_EQ(suite->id, id);
    EXPECT_EQ(TlsCipherSuites::FindByName(suite->iana_name)->id, id);
    EXPECT_EQ(TlsCipherSuites::FindByName(suite->settings_name)->id, id);
    std::string lower = openssl;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_EQ(TlsCipherSuites::FindByName(lower), nullptr) << lower;
    EXPECT_EQ(openssl.rfind("TLS_", 0) == 0, id >= TlsCipherSuites::kFirstTls13Id) << openssl;
  }
}

}  // namespace
