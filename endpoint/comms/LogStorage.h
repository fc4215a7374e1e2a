#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "KeyInfo.h"
#include "RwLock.h"
#include "StatusCode.h"
#include "TLogStore.h"

// The directory of store files: the store being written and the closed ones, oldest first.
class LogStorage {
 public:
  // Closed stores walk in the order of their first record's id (ids grow across restarts), the
  // creation second from the name and then the order of entry only breaking ties; no entry
  // ever takes the place of another.
  struct StoreKey {
    std::string firstId;
    uint32_t created = 0;
    uint64_t entry = 0;
    bool operator<(const StoreKey& other) const;
  };

  LogStorage();
  ~LogStorage();
  LogStorage(const LogStorage&) = delete;
  LogStorage& operator=(const LogStorage&) = delete;

  StatusCode LoadExisting(const std::string& directory, const KeyInfo& key);
  // The caller holds the storage lock exclusively.
  StatusCode CreateStore();
  // A store whose write failed is given up and the document goes into a new one.
  StatusCode Append(const std::string& id, const void* payload, uint64_t length);
  // Walks every closed store, then the current one. A store that fails is skipped; a callback
  // that stops the walk or fails ends it. With resume, each store goes on where the previous
  // resumed walk stopped.
  void ForEachStore(RecordCallback callback, void* userData, bool resume = false);
  void CloseAll();
  // The next resumed walk starts every store from its first record.
  void ForgetReaders();
  // Closes the current store and enters it among the closed ones; the caller holds the storage
  // lock exclusively.
  StatusCode RetireCurrentStore();

  // Key and IV from the host identifier alone: the same host reads its stores after every
  // restart, another host cannot.
  static StatusCode GenerateKey(const std::string& hostId, uint8_t ivDigestByte, KeyInfo& out);

  struct MaintenanceOptions {
    bool pruneFlushed = true;
    bool smallRollover = false;
    std::string pruneUpToId;
  };
  static constexpr uint64_t kPruneSize = 524288000;
  static constexpr uint64_t kSmallPruneSize = 5242880;
  // Sync, rollover, size pruning, synced pruning and the pending removals, under the storage
  // lock held exclusively.
  void MaintenancePass(const MaintenanceOptions& options);
  // Pushes what the current store holds to disk; appends may run beside it.
  StatusCode SyncCurrent();

  static bool IsValidStore(const std::string& path);
  static StatusCode ParseNameField(const char* text, size_t length, uint16_t& out);
  // Seconds of local time that a store name gives (daylight saving time off), or InvalidInput.
  static StatusCode NameTime(const std::string& path, uint32_t& out);

  RwLock& StorageLock() { return lock_; }
  std::vector<std::shared_ptr<TLogStore>> ClosedStores();
  std::shared_ptr<TLogStore> CurrentStore();
  std::vector<std::string> PendingRemovals();
  uint64_t PruneSize();

 private:
  // Unknown: the file could not be opened or read (descriptors, memory, I/O, access), so its
  // contents are unproven either way.
  enum class Verdict { Valid, Invalid, Gone, Unknown };
  static Verdict Examine(const std::string& path);
  // True for a valid store and for one that could not be examined, which is logged once.
  bool KeepsStore(const std::string& path, Verdict verdict);
  void Remove(const std::string& path);
  void Enter(const std::shared_ptr<TLogStore>& store, uint32_t created);
  void GiveUp(const TLogStore* failed);
  void Rollover(uint64_t budget, bool small);
  void PruneBySize(uint64_t budget, bool pruneFlushed);
  void PruneSynced(const MaintenanceOptions& options);
  void RetryRemovals();

  RwLock lock_{RwLock::PreferWriters{}};
  std::string directory_;
  KeyInfo key_;
  std::map<StoreKey, std::shared_ptr<TLogStore>> closed_;
  std::vector<std::string> pendingRemovals_;
  std::set<std::string> unexamined_;
  std::shared_ptr<TLogStore> current_;
  std::atomic<bool> currentOpen_{false};
  uint32_t currentKey_ = 0;
  uint64_t entries_ = 0;
  bool loaded_ = false;
  RwLock settingsLock_;
  uint64_t pruneSize_ = 0;
};
