#pragma once

#include <chrono>
#include <functional>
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

// The encrypted vault of a directory (by default the state directory's "vault/"). Each call
// opens the process's vault instance; one that cannot be opened answers InvalidState. A vault
// folder that does not exist holds no key and is not made by a look.
class VaultLibStore : public VaultStore {
 public:
  explicit VaultLibStore(std::string directory);
  StatusCode HasKey(const std::string& key, bool& present) override;
  StatusCode ReadKey(const std::string& key, std::string& value, std::string& time) override;
  StatusCode WriteKey(const std::string& key, const std::string& value) override;

 private:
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
  // The key that checks the next configuration (DER), under its own vault key: the stored
  // configuration need not name it. NotFound when none is kept. A seal does not hold it.
  StatusCode ReadVerificationKey(std::string& der);
  StatusCode WriteVerificationKey(const std::string& der);

  // The seal an upgrade or an unenroll puts on the stored configuration: the state text replaces
  // it, the previous text is kept in memory and WriteConfig answers ReadOnly while the seal
  // holds. A seal made with restoreAfterTimeout is undone once its deadline, armed at the next
  // disconnection of the management agent, has passed. ReadOnly when already sealed.
  StatusCode SealConfig(const std::string& state, bool restoreAfterTimeout);
  // The caller holds SealLock(). Whether the seal holds; a passed deadline restores the previous
  // text first and marks the configuration restored.
  bool CheckSealTimeout();
  std::recursive_mutex& SealLock() { return lock_; }
  // Arms the deadline of a seal that waits for a disconnection; an armed one is left as it is.
  void StartSealDeadline();
  // Takes and clears the restored mark.
  bool TakeSealRestored();
  void SetSealTimeout(std::chrono::nanoseconds timeout);
  // The monotonic clock of the seal's deadline (tests); empty goes back to the real one.
  void SetSealClock(std::function<std::chrono::steady_clock::time_point()> clock);

  // Another store for the vault (tests); null goes back to the files of the state directory.
  void SetStore(std::shared_ptr<VaultStore> store);

  static const std::string& DefaultConfig();

 private:
  VaultStore& Store();
  // The default store's files live in the state directory, which a fresh install lacks.
  void PrepareWrite();
  std::chrono::steady_clock::time_point SealNow() const;

  std::recursive_mutex lock_;
  std::shared_ptr<VaultStore> store_;
  std::function<std::chrono::steady_clock::time_point()> sealClock_;
  bool defaultStore_ = false;

  struct Seal {
    bool sealed = false;
    bool restored = false;
    bool armed = false;
    bool startAtDisconnect = false;
    std::chrono::steady_clock::time_point deadline;
    std::string saved;
    std::chrono::nanoseconds timeout = std::chrono::seconds(900);
  };
  Seal seal_;
};
