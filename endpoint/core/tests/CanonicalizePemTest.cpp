#include "CanonicalizePem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// 150 body characters: three canonical lines of 64, 64 and 22.
const std::string kBody =
    "MIIBszCCAVmgAwIBAgIUQ0FBQkJDQ0RERUVGRkdHSEhJSUpKS0tMTE1NTk5PT1BQUVFSUlNTVFRVVVZWV1dYWFlZ"
    "WlphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0NTY3ODkrL0FCQ0RFRkdI";

std::string Canonical(const std::string& label, const std::string& body) {
  std::string out = "-----BEGIN " + label + "-----\n";
  for (size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
  return out + "-----END " + label + "-----\n";
}

std::string Wrapped(const std::string& label, const std::string& body, size_t width,
                    const std::string& eol) {
  std::string out = "-----BEGIN " + label + "-----" + eol;
  for (size_t i = 0; i < body.size(); i += width) out += body.substr(i, width) + eol;
  return out + "-----END " + label + "-----" + eol;
}

TEST(CanonicalizePemTest, ArrivalFormsBecomeCanonical) {
  const std::string cert = Canonical("CERTIFICATE", kBody);
  const std::string key = Canonical("PUBLIC KEY", kBody);
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  std::string joined = Wrapped("CERTIFICATE", kBody, 64, " ");
  const Case cases[] = {
      {"quoted, 76 columns, CR LF", "\"" + Wrapped("CERTIFICATE", kBody, 76, "\r\n") + "\"", cert},
      {"joined by spaces", joined, cert},
      {"public key after whitespace and quotes", "\n\n  '\"" + key, key},
      {"public key then certificate", key + cert, cert},
      {"certificate then public key", cert + key, cert},
      {"certificate after other text", "junk" + cert, cert},
      {"two certificates", cert + cert, cert + cert},
      {"empty body", "-----BEGIN CERTIFICATE----------END CERTIFICATE-----", Canonical("CERTIFICATE", "")},
  };
  for (const Case& c : cases) {
    std::string out = "untouched";
    ASSERT_EQ(CanonicalizePem::Canonicalize(c.input, out), 0) << c.name;
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(CanonicalizePemTest, RejectsWhatIsNotASupportedBlock) {
  const std::string cert = Canonical("CERTIFICATE", kBody);
  struct Case {
    const char* name;
    std::string input;
    int32_t expected;
  };
  const Case cases[] = {
      {"empty", "", StatusCode::InvalidPem},
      {"only spaces", "    ", StatusCode::InvalidPem},
      {"only quotes", "\"''\"", StatusCode::InvalidInput},
      {"public key after text", "x" + Canonical("PUBLIC KEY", kBody), StatusCode::InvalidPem},
      {"PKCS#1 public key", Canonical("RSA PUBLIC KEY", kBody), StatusCode::InvalidPem},
      {"second end marker missing", cert + "-----BEGIN CERTIFICATE-----\nAAAA\n",
       StatusCode::InvalidParameter},
  };
  for (const Case& c : cases) {
    std::string out = "untouched";
    EXPECT_EQ(CanonicalizePem::Canonicalize(c.input, out), c.expected) << c.name;
    EXPECT_EQ(out, "untouched") << c.name;
  }
}

TEST(CanonicalizePemTest, SplitGivesOneEntryPerBlock) {
  const std::string a = Canonical("CERTIFICATE", kBody);
  const std::string b = Canonical("CERTIFICATE", kBody.substr(0, 10));
  std::vector<std::string> blocks = {"stale"};
  ASSERT_EQ(CanonicalizePem::SplitBlocks(a + "\n\n" + b, blocks), 0);
  EXPECT_EQ(blocks, (std::vector<std::string>{a, b}));
}

}  // namespace
