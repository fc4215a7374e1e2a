#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "CanonicalizePem.h"
#include "Certificates.h"
#include "TlsConfig.h"
#include "support/LogCapture.h"
#include "support/ScratchDir.h"
#include "support/TestPki.h"

namespace {

size_t CountBlocks(const std::string& pem) {
  size_t count = 0;
  for (size_t at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1))
    ++count;
  return count;
}

std::string Canonical(const std::string& pem) {
  std::string out;
  EXPECT_EQ(CanonicalizePem::Canonicalize(pem, out), 0);
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

class TlsConfigTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Certificates::SetRootSources({{}, {}});
    Certificates::ClearSystemRoots();
  }
  Issued ca_ = TestPki::MakeCa("config CA");
  Issued other_ = TestPki::MakeCa("other CA");
  ScratchDir dir_;
};

TEST_F(TlsConfigTest, LoadPemTakesPathsAndTextAndRefusesTheRest) {
  const std::string both = ca_.certPem + other_.certPem;
  const std::string twoPath = dir_.Put("two.pem", both);
  const std::string badPath = dir_.Put("bad.pem", "not a certificate");
  std::string unterminated = ca_.certPem;
  while (unterminated.back() == '\n') unterminated.pop_back();
  struct Case {
    const char* name;
    std::string input;
    int32_t status;
    std::string expected;
    const char* logged;
  } cases[] = {
      {"file with two certificates", twoPath, 0, Canonical(ca_.certPem) + Canonical(other_.certPem),
       nullptr},
      {"text without its last line feed", unterminated, 0, Canonical(ca_.certPem), nullptr},
      {"empty", "", StatusCode::InvalidPem, "", nullptr},
      {"file without PEM", badPath, StatusCode::InvalidPem, "", "Invalid PEM from file: "},
      {"text without PEM", "neither a path nor PEM", StatusCode::InvalidPem, "",
       "Invalid PEM or path: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    std::string dst;
    EXPECT_EQ(TlsConfig::LoadPem(dst, c.input), c.status);
    EXPECT_EQ(dst, c.expected);
    if (c.status == 0) {
      EXPECT_EQ(dst.back(), '\n');
    }
    if (c.logged != nullptr) {
      EXPECT_EQ(log.Count(c.logged), 1u);
    }
  }
  std::string kept = "kept\n";
  EXPECT_NE(TlsConfig::AppendPem(kept, "junk"), 0);
  EXPECT_EQ(kept, "kept\n");
}

TEST_F(TlsConfigTest, RejectedKeyTextNeverReachesTheLog) {
  LogCapture log;
  std::string dst;
  const std::string secret = ca_.keyPem.substr(0, ca_.keyPem.size() / 2);
  EXPECT_NE(TlsConfig::LoadPem(dst, secret), 0);
  ASSERT_EQ(log.Count("Invalid PEM or path"), 1u);
  const std::string body = secret.substr(secret.find('\n') + 1, 20);
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find(body), std::string::npos) << line;
}

TEST_F(TlsConfigTest, LoadCaBundleKeepsTheRecordOnFailure) {
  TlsConfig tls;
  ASSERT_EQ(tls.LoadCaBundle(ca_.certPem), 0);
  EXPECT_EQ(tls.caBundle, Canonical(ca_.certPem));
  EXPECT_EQ(tls.LoadCaBundle("junk"), StatusCode::InvalidPem);
  EXPECT_EQ(tls.certificateAuthorities, Canonical(ca_.certPem));
  ASSERT_EQ(tls.LoadCaBundle(other_.certPem), 0);
  EXPECT_EQ(CountBlocks(tls.caBundle), 2u);
}

TEST_F(TlsConfigTest, SessionCaMatchesTheExactFingerprintOnce) {
  std::string upper = ca_.fingerprint;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  struct Case {
    const char* name;
    std::string setting;
    std::string offered;
    bool accepted;
  } cases[] = {
      {"equal", ca_.fingerprint, ca_.fingerprint, true},
      {"offered in upper case", ca_.fingerprint, upper, false},
      {"no setting", "", ca_.fingerprint, false},
      {"shorter", ca_.fingerprint.substr(0, 63), ca_.fingerprint, false},
      {"another certificate", ca_.fingerprint, other_.fingerprint, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsConfig tls;
    tls.caTrustedFingerprint = c.setting;
    EXPECT_EQ(tls.AddSessionCa(ca_.certPem, c.offered), c.accepted);
    EXPECT_EQ(tls.acceptedCaAdded, c.accepted);
    EXPECT_EQ(tls.caBundle.empty(), !c.accepted);
  }

  TlsConfig tls;
  ASSERT_EQ(tls.LoadCaBundle(other_.certPem), 0);
  tls.caTrustedFingerprint = ca_.fingerprint;
  ASSERT_TRUE(tls.AddSessionCa(ca_.certPem, ca_.fingerprint));
  EXPECT_EQ(tls.caBundle, Canonical(other_.certPem) + Canonical(ca_.certPem));
  EXPECT_TRUE(tls.AddSessionCa(other_.certPem, "anything"));
  EXPECT_EQ(tls.acceptedCa, ca_.certPem);
}

TEST_F(TlsConfigTest, DescribeListsOnlyWhatIsSet) {
  TlsConfig tls;
  EXPECT_EQ(tls.Describe(), (std::vector<std::string>{"Verify TLS Peer          : yes",
                                                      "Verify TLS Peer Hostname : yes",
                                                      "CA SHA256                : "}));
  tls.verifyHostname = false;
  tls.caSha256 = "abc";
  tls.supportedProtocols = {2, 3, 7};
  tls.cipherSuites = {16, 22, 99};
  tls.curveTypes = {0, 3, 4};
  EXPECT_EQ(tls.Describe(),
            (std::vector<std::string>{
                "Verify TLS Peer          : yes", "Verify TLS Peer Hostname : no",
                "CA SHA256                : abc",
                "Supported protocols      : TLSv1.2,TLSv1.3,Unknown",
                "Supported ciphers        : TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,"
                "TLS_AES_128_GCM_SHA256,Unknown",
                "Supported curves         : P-256,X25519,Unknown"}));
}

TEST_F(TlsConfigTest, SystemRootsComeFromTheFirstUsableBundleAndTheFolders) {
  const Issued single = TestPki::MakeCa("single");
  const Issued linked = TestPki::MakeCa("linked from elsewhere");
  const Issued hashed = TestPki::MakeCa("hashed");
  ScratchDir outside;
  ASSERT_EQ(mkdir((dir_ / "certs").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_ / "certs/sub").c_str(), 0755), 0);
  const std::string bundle = dir_.Put("certs/bundle.crt", ca_.certPem + other_.certPem);
  const std::string junk = dir_.Put("junk.crt", "no certificates here");
  dir_.Put("certs/single.pem", single.certPem);
  dir_.Put("certs/sub/hashed.pem", hashed.certPem);
  ASSERT_EQ(symlink("hashed.pem", (dir_ / "certs/sub/1a2b3c4d.0").c_str()), 0);
  ASSERT_EQ(symlink(outside.Put("linked.pem", linked.certPem).c_str(),
                    (dir_ / "certs/linked.pem").c_str()),
            0);
  Certificates::SetRootSources({{dir_ / "missing.crt", junk, bundle}, {dir_ / "certs"}});

  std::string roots;
  ASSERT_EQ(Certificates::ReadSystemRoots(roots), 0);
  EXPECT_EQ(CountBlocks(roots), 5u);
  for (const Issued* cert : std::vector<const Issued*>{&ca_, &other_, &single, &hashed, &linked})
    EXPECT_NE(roots.find(Canonical(cert->certPem)), std::string::npos);
  EXPECT_EQ(roots.find(Canonical(ca_.certPem)), 0u) << "the bundle comes first";

  Certificates::AppendSystemRoots();
  EXPECT_EQ(Certificates::CachedSystemRoots(), roots);
  TlsConfig tls;
  ASSERT_EQ(tls.LoadCaBundle(single.certPem), 0);
  EXPECT_EQ(tls.FullCaBundle(), roots + Canonical(single.certPem));

  LogCapture log;
  Certificates::SetRootSources({{dir_ / "missing.crt"}, {dir_ / "no-such-folder"}});
  std::string none = "untouched";
  EXPECT_EQ(Certificates::ReadSystemRoots(none), StatusCode::NotFound);
  EXPECT_EQ(none, "untouched");
  Certificates::AppendSystemRoots();
  EXPECT_EQ(log.Count("Failed to read system root certificates"), 1u);
  EXPECT_EQ(Certificates::CachedSystemRoots(), roots);
}

}  // namespace

namespace {

void Rewrite(const std::string& path, const std::string& text) {
  FILE* file = fopen(path.c_str(), "r+");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(fwrite(text.data(), 1, text.size(), file), text.size());
  ASSERT_EQ(ftruncate(fileno(file), static_cast<off_t>(text.size())), 0);
  fclose(file);
}

}  // namespace

TEST_F(TlsConfigTest, CachedRootsAreReadAgainOnlyWhenABundleOrFolderChanged) {
  const Issued a = TestPki::MakeCa("root a");
  const Issued b = TestPki::MakeCa("root b");
  const Issued c = TestPki::MakeCa("root c");
  struct Case {
    const char* name;
    std::function<void(const ScratchDir&)> change;
    std::vector<const Issued*> expected;
  };
  const Case cases[] = {
      {"nothing changed", [](const ScratchDir&) {}, {&ca_, &b}},
      {"bundle rewritten in place",
       [&](const ScratchDir& d) { Rewrite(d / "bundle.crt", other_.certPem); },
       {&other_, &b}},
      {"bundle replaced",
       [&](const ScratchDir& d) {
         const std::string fresh = d.Put("fresh.crt", a.certPem);
         ASSERT_EQ(rename(fresh.c_str(), (d / "bundle.crt").c_str()), 0);
       },
       {&a, &b}},
      {"preferred bundle appears",
       [&](const ScratchDir& d) { d.Put("first.crt", c.certPem); },
       {&c, &b}},
      {"certificate added to the folder",
       [&](const ScratchDir& d) { d.Put("certs/c.pem", c.certPem); },
       {&ca_, &b, &c}},
      {"certificate removed from the folder",
       [&](const ScratchDir& d) { ASSERT_EQ(unlink((d / "certs/b.pem").c_str()), 0); },
       {&ca_}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScratchDir dir;
    ASSERT_EQ(mkdir((dir / "certs").c_str(), 0755), 0);
    const std::string bundle = dir.Put("bundle.crt", ca_.certPem);
    dir.Put("certs/b.pem", b.certPem);
    Certificates::ClearSystemRoots();
    Certificates::SetRootSources({{dir / "first.crt", bundle}, {dir / "certs"}});
    Certificates::AppendSystemRoots();
    ASSERT_EQ(CountBlocks(Certificates::CachedSystemRoots()), 2u);

    k.change(dir);
    Certificates::AppendSystemRoots();
    const std::string roots = Certificates::CachedSystemRoots();
    EXPECT_EQ(CountBlocks(roots), k.expected.size());
    for (const Issued* cert : k.expected)
      EXPECT_NE(roots.find(Canonical(cert->certPem)), std::string::npos);
  }

  // A bundle whose content changed behind a kept name, size and time is not read again: the
  // same two certificates, swapped.
  ScratchDir dir;
  const std::string bundle = dir.Put("bundle.crt", ca_.certPem + other_.certPem);
  struct stat before {};
  ASSERT_EQ(stat(bundle.c_str(), &before), 0);
  Certificates::SetRootSources({{bundle}, {}});
  Certificates::AppendSystemRoots();
  const std::string first = Certificates::CachedSystemRoots();
  ASSERT_EQ(first.find(Canonical(ca_.certPem)), 0u);
  Rewrite(bundle, other_.certPem + ca_.certPem);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, bundle.c_str(), times, 0), 0);
  Certificates::AppendSystemRoots();
  EXPECT_EQ(Certificates::CachedSystemRoots(), first);
  // A new time alone is enough to read it again.
  ASSERT_EQ(utimensat(AT_FDCWD, bundle.c_str(), nullptr, 0), 0);
  Certificates::AppendSystemRoots();
  EXPECT_EQ(Certificates::CachedSystemRoots().find(Canonical(other_.certPem)), 0u);
}
