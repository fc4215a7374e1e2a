#pragma once

#include <string>
#include <vector>

namespace agent::testpeer {

struct KeyPair {
  std::string certificate;  // PEM
  std::string key;          // PEM, unencrypted
};

// A certificate authority made at run time, and certificates it signs.
class Pki {
 public:
  Pki();
  ~Pki();
  Pki(const Pki&) = delete;
  Pki& operator=(const Pki&) = delete;

  const std::string& CaCertificate() const { return caCert_; }
  // names: DNS names or IP addresses for the subject alternative names; the first is also the
  // common name.
  // commonName, when given, replaces the first name as the common name.
  KeyPair Issue(const std::vector<std::string>& names, bool client,
                const std::string& commonName = "") const;

 private:
  struct Impl;
  Impl* impl_;
  std::string caCert_;
};

}  // namespace agent::testpeer
