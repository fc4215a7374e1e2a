#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "StatusCode.h"

namespace Value {
class Map;
}

// Where the vault keeps its keys. Each value is stored with the time of its write, as
// KDS time text.
class VaultStore {
 public:
  virtual ~VaultStore() = default;
  virtual StatusCode HasKey(const std::string& key, bool& present) = 0;
  virtual StatusCode ReadKey(const std::string& key, std::string& value, std::string& time) = 0;
  virtual StatusCode WriteKey(const std::string& key, const std::string& value) = 0;
};

// One owner-only file per key below a directory (by default the state directory's "vault/"),
// replaced whole by every write. A file that is not root's own with mode 0600 is refused
// (NotPermitted) and left as it is.
class FileVaultStore : public VaultStore {
 public:
  explicit FileVaultStore(std::string directory);
  StatusCode HasKey(const std::string& key, bool& present) override;
  StatusCode ReadKey(const std::string& key, std::string& value, std::string& time) override;
  StatusCode WriteKey(const std::string& key, const std::string& value) override;

 private:
  std::string PathOf(const std::string& key) const;
  std::string directory_;
};

// The agent's stored configuration: the text under the vault key "config".
class VaultConfig {
 public:
  static VaultConfig& Instance();

  // The stored text and the time it was stored; the default configuration is stored first
  // when the vault holds none.
  StatusCode ReadConfig(std::string& text, std::string& time);
  // The stored text only: NotFound when there is none, and nothing is written or created.
  StatusCode ReadStoredConfig(std::string& text, std::string& time);
  // The same text as a document.
  StatusCode LoadEndpointConfig(Value::Map& document);
  StatusCode WriteConfig(const std::string& text);

  // Another store for the vault (tests); null goes back to the files of the state directory.
  void SetStore(std::shared_ptr<VaultStore> store);

  static const std::string& DefaultConfig();

 private:
  VaultStore& Store();
  // The default store's files live in the state directory, which a fresh install lacks.
  void PrepareWrite();

  std::recursive_mutex lock_;
  std::shared_ptr<VaultStore> store_;
  bool defaultStore_ = false;
};
