#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "Queues.h"
#include "RunDelayed.h"
#include "StackFrame.h"
#include "Symbolizer.h"

namespace symbolizer {

inline constexpr const char* kStackFramesIndex = "profiling-stackframes";

struct LeafFrames {
  std::vector<withRetries<symbols::FrameID>> entries;
  bool wait = false;
};
trovex::Result<LeafFrames> getLeafFrames(TrovexClient& client);

// The search body for the frames' candidate ranges.
std::string rangeQueryBody(const std::vector<symbols::FrameID>& frames);
// One result per frame, or an empty list when nothing matched.
trovex::Result<std::vector<symbols::StackFrame>> getSymbolsFromRangeIndex(TrovexClient& client,
                                                                         const std::vector<symbols::FrameID>& frames);
// The frames whose documents the bulk indexer refused; a cancellation comes back as the error.
trovex::Error writeSymbolsForLeafFrames(TrovexClient& client, const std::vector<symbols::FrameID>& frames,
                                        const std::vector<symbols::StackFrame>& stackFrames,
                                        std::vector<size_t>& refused);

class LeafFramePass {
 public:
  LeafFramePass(std::shared_ptr<TrovexClient> client, std::shared_ptr<Service> symbolizer, std::chrono::nanoseconds idle)
      : client_(std::move(client)), symbolizer_(std::move(symbolizer)), idle_(idle) {}
  std::chrono::nanoseconds operator()();

 private:
  std::shared_ptr<TrovexClient> client_;
  std::shared_ptr<Service> symbolizer_;
  std::chrono::nanoseconds idle_;
  std::shared_ptr<std::atomic<bool>> degraded_ = std::make_shared<std::atomic<bool>>(false);
};

Stopper startProcessingLeafFrames(std::shared_ptr<trovex::Clock> clock, std::shared_ptr<TrovexClient> client,
                                  std::shared_ptr<Service> symbolizer, std::chrono::nanoseconds idle);

}  // namespace symbolizer
