#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Identifiers.h"
#include "TrovexClient.h"

namespace symbolizer {

inline constexpr const char* kLeafFramesQueue = "profiling-sq-leafframes";
inline constexpr const char* kExecutablesQueue = "profiling-sq-executables";

// One taken entry before its identifiers are parsed.
struct tvqIDEncoded {
  int64_t retries = 0;
  std::vector<std::string> records;
};

template <class T>
struct withRetries {
  int64_t retries = 0;
  std::vector<T> records;
};

// The hits that were taken (and deleted), with their sources as JSON text; none when nothing
// was taken.
struct QueueHit {
  std::string id;
  std::string source;
};
trovex::Result<std::optional<std::vector<QueueHit>>> dequeue(TrovexClient& client, const std::string& index);
trovex::Result<std::vector<tvqIDEncoded>> dequeueLeafFrames(TrovexClient& client);
trovex::Result<std::vector<tvqIDEncoded>> dequeueExecutables(TrovexClient& client);

// The identifier list of one hit: a text, or a list of texts; the JSON text of the value.
trovex::Result<std::vector<std::string>> arrayOfStrings(const std::optional<std::string>& valueJson);
// Moves a uniform random choice of n elements, in random order, to the front.
template <class T>
void shuffleN(std::vector<T>& list, int64_t n);
std::mt19937_64& ProcessRandom();

void enqueueLeafFrames(TrovexClient& client, const std::vector<symbols::FrameID>& frames, int64_t retries);
// The queue entry document, with its final newline.
std::string LeafFrameSymbolizationData(const std::vector<symbols::FrameID>& frames, int64_t retries,
                                       std::chrono::system_clock::time_point now);
// Due again after 2^retries minutes; retries stays small (the pass's limit).
void enqueueFailedExecutables(TrovexClient& client, const std::vector<std::string>& ids, int64_t retries);
std::string ExecutableSymbolizationData(const std::vector<std::string>& ids, int64_t retries,
                                        std::chrono::system_clock::time_point now);
// RFC 3339 in the local zone, fraction without trailing zeros.
std::string RFC3339Nano(std::chrono::system_clock::time_point time);

template <class T>
void shuffleN(std::vector<T>& list, int64_t n) {
  auto length = static_cast<int64_t>(list.size());
  if (n < 0 || n > length) n = length;
  auto& rng = ProcessRandom();
  for (int64_t i = 0; i < n; ++i) {
    std::uniform_int_distribution<int64_t> pick(0, length - i - 1);
    int64_t j = pick(rng);
    std::swap(list[static_cast<size_t>(i)], list[static_cast<size_t>(i + j)]);
  }
}

}  // namespace symbolizer
