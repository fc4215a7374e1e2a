#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SimpleSql.h"

// Bytes kept per (component, key) with a type tag, under a byte quota.
class KeyValueStore {
 public:
  struct Entry {
    std::string component;
    std::string key;
    int32_t dataType = 0;
  };

  virtual ~KeyValueStore() = default;
  virtual StatusCode Store(const std::string& component, const std::string& key, uint32_t dataType,
                           const std::string& data) = 0;
  virtual StatusCode StoreString(const std::string& component, const std::string& key,
                                 uint32_t dataType, const char* text, size_t length) = 0;
  virtual StatusCode ReadTyped(const std::string& component, const std::string& key,
                               uint32_t dataType, std::string& out) = 0;
  virtual StatusCode ReadInto(const std::string& component, const std::string& key,
                              uint32_t dataType, void* buffer, uint64_t* size) = 0;
  virtual StatusCode Delete(const std::string& component, const std::string& key) = 0;
  virtual bool GetDataType(const std::string& component, const std::string& key, int32_t* out) = 0;
  virtual StatusCode Enumerate(std::vector<Entry>* out) = 0;
  virtual StatusCode GetDataSize(const std::string& component, const std::string& key,
                                 uint64_t& out) = 0;
  virtual uint64_t GetUsedSize() = 0;
  virtual uint64_t GetCapacity() = 0;
};

// The key/value store on a connection, and the upkeep of its database file.
class SQLiteStorage : public SimpleSql, public KeyValueStore {
 public:
  enum JournalMode : int32_t { JournalDelete = 0, JournalTruncate = 1, JournalWal = 2 };

  explicit SQLiteStorage(SimpleSqlConfig config) : SimpleSql(std::move(config)) {}

  StatusCode Store(const std::string& component, const std::string& key, uint32_t dataType,
                   const std::string& data) override;
  StatusCode StoreString(const std::string& component, const std::string& key, uint32_t dataType,
                         const char* text, size_t length) override;
  StatusCode ReadTyped(const std::string& component, const std::string& key, uint32_t dataType,
                       std::string& out) override;
  StatusCode ReadInto(const std::string& component, const std::string& key, uint32_t dataType,
                      void* buffer, uint64_t* size) override;
  StatusCode Delete(const std::string& component, const std::string& key) override;
  bool GetDataType(const std::string& component, const std::string& key, int32_t* out) override;
  StatusCode Enumerate(std::vector<Entry>* out) override;
  StatusCode GetDataSize(const std::string& component, const std::string& key,
                         uint64_t& out) override;
  uint64_t GetUsedSize() override;
  uint64_t GetCapacity() override { return Config().capacity; }

  StatusCode CheckIntegrity();
  StatusCode SetJournalMode(int32_t mode);
  StatusCode SetSynchronous(uint32_t level);
  StatusCode Checkpoint();

  int32_t JournalModeSet() const { return journalMode_; }
  int32_t SynchronousSet() const { return synchronous_; }

 private:
  StatusCode CreateStorageTable();

  uint64_t used_ = 0;
  int32_t journalMode_ = -1;
  int32_t synchronous_ = -1;
};
