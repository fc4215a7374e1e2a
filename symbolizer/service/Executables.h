#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Identifiers.h"
#include "PublicSymbols.h"
#include "Queues.h"
#include "RunDelayed.h"
#include "Symbfile.h"

namespace symbolizer {

inline constexpr const char* kExecutablesIndex = "profiling-executables";
inline constexpr const char* kGlobalSymbolsIndex = "profiling-symbols-global";
inline constexpr const char* kPrivateSymbolsIndex = "profiling-symbols-private";
// Failed executables go back while the next count stays below this.
inline constexpr int64_t kExecutableRetryLimit = 4;

struct Executable {
  std::string ID;
  std::string FileName;
  std::string BuildID;
};

// The process-wide public symbols client, set once at start.
void SetSymbolsClient(std::shared_ptr<symbols::symbolization::Client> client);
std::shared_ptr<symbols::symbolization::Client> SymbolsClient();

struct ExecutableEntries {
  std::vector<withRetries<Executable>> entries;
  bool wait = false;
};
// A failing filter search puts the entries not yet filtered back with their own counts.
trovex::Result<ExecutableEntries> getExecutables(TrovexClient& client);
std::string filterExecutablesBody(const std::vector<std::string>& ids, int64_t now);
// None when the search was refused.
trovex::Result<std::optional<withRetries<Executable>>> filterExecutables(TrovexClient& client, int64_t retries,
                                                                         const std::vector<std::string>& ids);

class UploadedRanges;
// Cancellations come back with the kind Canceled; other refusals are logged and skipped. Private
// ranges are checked (by `checked`, or among themselves) before each is written.
symbols::Error writeRangeBasedDebugInfo(TrovexClient& client, const symbols::FileID& file,
                                        symbols::symbfile::Reader& reader, bool isPrivate,
                                        UploadedRanges* checked = nullptr);
symbols::Error writeNonLeafSymbols(TrovexClient& client, const symbols::FileID& file,
                                   symbols::symbfile::Reader& reader);

symbols::Result<std::unique_ptr<symbols::symbfile::Reader>> getReturnPadsFile(const symbols::FileID& file);
symbols::Result<std::unique_ptr<symbols::symbfile::Reader>> getRangesFile(const symbols::FileID& file);
// A missing public file stays recognisable with IsNotFoundError.
symbols::Error indexPublicReturnPads(TrovexClient& client, const std::string& id);
symbols::Error indexPublicRanges(TrovexClient& client, const std::string& id);

std::string buildScriptedUpsert(const std::string& fileName, const std::string& buildID, int64_t nextTime,
                                int64_t now);
void setSymbolizationDone(TrovexClient& client, const Executable& executable);

class ExecutablePass {
 public:
  ExecutablePass(std::shared_ptr<TrovexClient> client, std::chrono::nanoseconds idle)
      : client_(std::move(client)), idle_(idle) {}
  std::chrono::nanoseconds operator()();

 private:
  // True when the executable counts as failed.
  bool Process(const Executable& executable);

  std::shared_ptr<TrovexClient> client_;
  std::chrono::nanoseconds idle_;
};

Stopper startProcessingExecutables(std::shared_ptr<trovex::Clock> clock, std::shared_ptr<TrovexClient> client,
                                   std::chrono::nanoseconds idle);

}  // namespace symbolizer
