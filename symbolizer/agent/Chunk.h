#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "Error.h"
#include "norvane-agent-client.pb.h"

namespace agent {

using trovex::Error;
using trovex::Result;

// The normal end of a stream, as a receive or a send reports it.
Error EndOfStream();
bool IsEndOfStream(const Error& error);

class CheckinExpectedReceiver {
 public:
  virtual ~CheckinExpectedReceiver() = default;
  virtual Result<proto::CheckinExpected> Recv() = 0;
};

class CheckinObservedSender {
 public:
  virtual ~CheckinObservedSender() = default;
  virtual Error Send(const proto::CheckinObserved& message) = 0;
};

// The next logical CheckinExpected, joined from its chunks when it came in pieces.
Result<proto::CheckinExpected> RecvExpected(CheckinExpectedReceiver& receiver);

struct ChunkOptions {
  std::optional<std::chrono::system_clock::time_point> timestamp;  // now when unset
  size_t repeatPadding = 3;
};

// The messages to send in place of msg so that none is larger than maxSize.
Result<std::vector<proto::CheckinObserved>> Observed(const proto::CheckinObserved& msg,
                                                     size_t maxSize,
                                                     const ChunkOptions& options = {});

Error sendObservedChunked(CheckinObservedSender& sender, const proto::CheckinObserved& msg,
                          bool chunkingAllowed, size_t maxSize);

}  // namespace agent
