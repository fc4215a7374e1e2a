#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FileCacheDatabase.h"
#include "FileRowWrites.h"
#include "RwLock.h"

// The component "fileCache": cache.db in the state folder, opened, checked and kept across
// restarts, and the process-wide file-object cache.
namespace FileCache {

struct Settings {
  // Empty: the install's state folder.
  std::string stateDirectory;
  // The codec key is the SHA-256 of this text; never logged.
  std::string keyInput;
  uint32_t retryBudgetMs = 2000;
};
Settings& GetSettings();
std::string DefaultKeyInput();

// What the FILE-row code shares: the lock orders it before a connection's own lock.
struct Shared {
  RwLock lock;
  std::shared_ptr<Database> current;
  std::atomic<bool> stopping{false};
};
Shared& State();

const char* Name();
StatusCode Start();
StatusCode Stop();
// Without a maximum the configuration was unreadable and the cache stays as it is.
StatusCode Configure(std::optional<uint32_t> maxFileObjects);
void Flush();

std::string DatabasePath();
// cache.db and the companions SQLite locks or writes beside it. A POSIX lock belongs to the
// process and goes with the close of any descriptor of its file, so nothing else of the agent
// may open and close these: the connection would lose its locks, and the next reader that takes
// itself for the last would remove the log the agent still writes to.
std::vector<std::string> DatabaseFiles();

// Makes the path's FILE row belong to that version (a new row counts against the limit, -10
// once reached) and runs update on it, under the file-cache lock and the connection lock. On a
// thread that defers its writes this only queues them and answers 0.
StatusCode UpdateFileRow(RowWrite kind, const std::string& path, const std::string& modifiedTs,
                         const std::string& changedTs, std::function<StatusCode(Database&)> update);
// The same at once, whatever the thread; for the queue's runs.
StatusCode WriteFileRowNow(const std::string& path, const std::string& modifiedTs,
                           const std::string& changedTs,
                           const std::function<StatusCode(Database&)>& update);

// The scanner's store hook, installed by Start beside Database::SelectYaraResult.
StatusCode YaraStoreHook(const std::string& hash, const std::string& identifier,
                         const std::string& version, const YaraMatches& matches);

}  // namespace FileCache
