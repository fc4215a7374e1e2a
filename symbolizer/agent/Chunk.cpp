#include "Chunk.h"

#include <algorithm>
#include <numeric>

namespace agent {

namespace {

bool HasTimestamp(const proto::CheckinExpected& m) { return m.has_units_timestamp(); }

int Compare(const google::protobuf::Timestamp& a, const google::protobuf::Timestamp& b) {
  if (a.seconds() != b.seconds()) return a.seconds() < b.seconds() ? -1 : 1;
  if (a.nanos() != b.nanos()) return a.nanos() < b.nanos() ? -1 : 1;
  return 0;
}

Error ResourceExhausted(const std::string& what) {
  return Error::New("rpc error: code = ResourceExhausted desc = " + what);
}

std::string TooLarge(const char* what, const std::string& id, size_t size, size_t max) {
  return std::string("unable to chunk proto.CheckinObserved ") + what + " " + id +
         " is larger than max (" + std::to_string(size) + " vs. " + std::to_string(max) + ")";
}

}  // namespace

Error EndOfStream() { return Error::New("EOF"); }
bool IsEndOfStream(const Error& error) { return error && error.Message() == "EOF"; }

Result<proto::CheckinExpected> RecvExpected(CheckinExpectedReceiver& receiver) {
  std::optional<proto::CheckinExpected> assembly;
  for (;;) {
    auto received = receiver.Recv();
    if (!received.ok()) return received.error();
    proto::CheckinExpected& msg = received.value();
    if (!HasTimestamp(msg)) return std::move(msg);
    bool started = false;
    if (!assembly) {
      started = true;
    } else {
      const int order = Compare(assembly->units_timestamp(), msg.units_timestamp());
      if (order > 0) continue;  // out of date
      if (order < 0) started = true;
    }
    if (started) assembly = std::move(msg);
    if (started ? assembly->units_size() == 0 : msg.units_size() == 0) return std::move(*assembly);
    if (!started) {
      for (auto& unit : *msg.mutable_units()) *assembly->add_units() = std::move(unit);
    }
  }
}

Result<std::vector<proto::CheckinObserved>> Observed(const proto::CheckinObserved& msg,
                                                     size_t maxSize,
                                                     const ChunkOptions& options) {
  const auto when = options.timestamp.value_or(std::chrono::system_clock::now());
  const auto sinceEpoch = when.time_since_epoch();
  google::protobuf::Timestamp stamp;
  const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  stamp.set_seconds(seconds.count());
  stamp.set_nanos(static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds).count()));

  if (msg.ByteSizeLong() <= maxSize || msg.units_size() < 2) return std::vector{msg};

  std::vector<size_t> sizes;
  for (const auto& unit : msg.units()) {
    sizes.push_back(unit.ByteSizeLong());
    if (sizes.back() >= maxSize)
      return ResourceExhausted(TooLarge("the unit", unit.id(), sizes.back(), maxSize));
  }
  std::vector<size_t> order(sizes.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return sizes[a] < sizes[b]; });

  auto bare = [&](size_t unit) {
    proto::CheckinObserved chunk;
    chunk.set_token(msg.token());
    *chunk.mutable_units_timestamp() = stamp;
    *chunk.add_units() = msg.units(static_cast<int>(unit));
    return chunk;
  };

  std::vector<proto::CheckinObserved> chunks;
  proto::CheckinObserved current = bare(order[0]);
  if (msg.has_version_info()) *current.mutable_version_info() = msg.version_info();
  current.set_features_idx(msg.features_idx());
  current.set_component_idx(msg.component_idx());
  *current.mutable_supports() = msg.supports();
  size_t size = current.ByteSizeLong();
  if (size >= maxSize)
    return ResourceExhausted(TooLarge("the first chunk with unit", msg.units(static_cast<int>(order[0])).id(), size, maxSize));

  for (size_t i = 1; i < order.size(); ++i) {
    const size_t unit = order[i];
    if (size + sizes[unit] + options.repeatPadding < maxSize) {
      *current.add_units() = msg.units(static_cast<int>(unit));
      size += sizes[unit] + options.repeatPadding;
      continue;
    }
    chunks.push_back(std::move(current));
    current = bare(unit);
    size = current.ByteSizeLong();
    // The token and the timestamp beside a unit just under the limit can still push a
    // chunk over it; such a chunk would be refused by the peer, so the split fails.
    if (size >= maxSize)
      return ResourceExhausted(TooLarge("the chunk with unit", msg.units(static_cast<int>(unit)).id(), size, maxSize));
  }
  chunks.push_back(std::move(current));
  proto::CheckinObserved last;
  last.set_token(msg.token());
  *last.mutable_units_timestamp() = stamp;
  chunks.push_back(std::move(last));
  return chunks;
}

Error sendObservedChunked(CheckinObservedSender& sender, const proto::CheckinObserved& msg,
                          bool chunkingAllowed, size_t maxSize) {
  if (!chunkingAllowed) return sender.Send(msg);
  auto chunks = Observed(msg, maxSize);
  if (!chunks.ok()) return chunks.error();
  for (const auto& chunk : chunks.value()) {
    if (Error error = sender.Send(chunk)) return error;
  }
  return {};
}

}  // namespace agent
