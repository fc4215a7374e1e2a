#include <gtest/gtest.h>

#include <deque>

#include "Chunk.h"

namespace agent {
namespace {

proto::CheckinExpected Expected(std::optional<int64_t> seconds, std::vector<std::string> units,
                                uint64_t featuresIdx = 0) {
  proto::CheckinExpected m;
  if (seconds) m.mutable_units_timestamp()->set_seconds(*seconds);
  for (const auto& id : units) m.add_units()->set_id(id);
  m.set_features_idx(featuresIdx);
  return m;
}

class Script : public CheckinExpectedReceiver {
 public:
  explicit Script(std::vector<proto::CheckinExpected> messages)
      : messages_(messages.begin(), messages.end()) {}
  Result<proto::CheckinExpected> Recv() override {
    if (messages_.empty()) return EndOfStream();
    auto m = std::move(messages_.front());
    messages_.pop_front();
    return m;
  }

 private:
  std::deque<proto::CheckinExpected> messages_;
};

std::vector<std::string> Ids(const proto::CheckinExpected& m) {
  std::vector<std::string> ids;
  for (const auto& u : m.units()) ids.push_back(u.id());
  return ids;
}

TEST(RecvExpected, JoinsSequences) {
  struct Case {
    const char* name;
    std::vector<proto::CheckinExpected> received;
    // The logical messages, as unit ids and features index, then the end of the stream.
    std::vector<std::pair<std::vector<std::string>, uint64_t>> want;
  };
  const Case cases[] = {
      {"whole message", {Expected(std::nullopt, {"a"}, 4)}, {{{"a"}, 4}}},
      {"three chunks",
       {Expected(10, {"u1", "u2"}, 7), Expected(10, {"u3"}, 99), Expected(10, {})},
       {{{"u1", "u2", "u3"}, 7}}},
      {"earlier chunk ignored",
       {Expected(10, {"u1"}, 1), Expected(5, {"b1"}, 2), Expected(10, {})},
       {{{"u1"}, 1}}},
      {"later sequence supersedes",
       {Expected(10, {"u1"}, 1), Expected(20, {"u9"}, 2), Expected(20, {})},
       {{{"u9"}, 2}}},
      {"whole message inside a sequence drops it",
       {Expected(10, {"u1"}, 1), Expected(std::nullopt, {"w"}, 5), Expected(10, {})},
       {{{"w"}, 5}, {{}, 0}}},
      {"start without units is returned at once", {Expected(10, {}, 3)}, {{{}, 3}}},
      {"cut-off sequence is dropped", {Expected(10, {"u1"})}, {}},
  };
  for (const auto& c : cases) {
    Script script(c.received);
    for (const auto& [ids, featuresIdx] : c.want) {
      auto got = RecvExpected(script);
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(Ids(got.value()), ids) << c.name;
      EXPECT_EQ(got->features_idx(), featuresIdx) << c.name;
    }
    auto end = RecvExpected(script);
    ASSERT_FALSE(end.ok()) << c.name;
    EXPECT_TRUE(IsEndOfStream(end.error())) << c.name;
  }
}

proto::CheckinObserved ObservedWith(const std::vector<size_t>& messageSizes) {
  proto::CheckinObserved m;
  m.set_token("tok");
  m.mutable_version_info()->set_name("frame-symbolizer");
  m.set_features_idx(3);
  m.set_component_idx(4);
  m.add_supports(proto::CheckinChunking);
  for (size_t i = 0; i < messageSizes.size(); ++i) {
    auto* u = m.add_units();
    u->set_id("u" + std::to_string(i));
    u->set_message(std::string(messageSizes[i], 'x'));
  }
  return m;
}

const auto kStamp = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

TEST(ObservedSplit, SmallOrSingleMessagesGoWhole) {
  for (const auto& m : {ObservedWith({10, 10}), ObservedWith({5000})}) {
    auto got = Observed(m, 1000, {.timestamp = kStamp});
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front().SerializeAsString(), m.SerializeAsString());
  }
}

TEST(ObservedSplit, SplitsSmallestFirstAndEndsWithAnEmptyChunk) {
  // Each unit is 105 bytes alone ("u" + digit id, 100 bytes of message).
  const auto msg = ObservedWith({100, 100, 100, 100, 100, 90});
  const size_t maxSize = 300;
  auto got = Observed(msg, maxSize, {.timestamp = kStamp});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const auto& chunks = got.value();
  ASSERT_GE(chunks.size(), 3u);
  std::vector<std::string> seen;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const auto& c = chunks[i];
    EXPECT_LE(c.ByteSizeLong(), maxSize) << i;
    EXPECT_EQ(c.token(), "tok");
    EXPECT_EQ(c.units_timestamp().seconds(), 1700000000);
    EXPECT_EQ(c.has_version_info(), i == 0) << i;
    EXPECT_EQ(c.features_idx(), i == 0 ? 3u : 0u) << i;
    EXPECT_EQ(c.component_idx(), i == 0 ? 4u : 0u) << i;
    EXPECT_EQ(c.supports_size(), i == 0 ? 1 : 0) << i;
    for (const auto& u : c.units()) seen.push_back(u.id());
    EXPECT_EQ(c.units_size() == 0, i + 1 == chunks.size()) << i;
  }
  // The smallest unit leads; equal sizes keep their order.
  EXPECT_EQ(seen, (std::vector<std::string>{"u5", "u0", "u1", "u2", "u3", "u4"}));
}

TEST(ObservedSplit, SplitsRoundTripThroughTheJoiner) {
  const auto msg = ObservedWith({300, 10, 200, 50, 120, 7, 64});
  auto got = Observed(msg, 400, {.timestamp = kStamp});
  ASSERT_TRUE(got.ok());
  std::vector<proto::CheckinExpected> wire;
  for (const auto& c : got.value()) {
    proto::CheckinExpected e;
    *e.mutable_units_timestamp() = c.units_timestamp();
    e.set_features_idx(c.features_idx());
    for (const auto& u : c.units()) e.add_units()->set_id(u.id());
    wire.push_back(e);
  }
  Script script(wire);
  auto joined = RecvExpected(script);
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(joined->units_size(), msg.units_size());
  EXPECT_EQ(joined->features_idx(), 3u);
}

TEST(ObservedSplit, RefusesWhatCannotFit) {
  proto::UnitObserved probe;
  probe.set_id("u1");
  probe.set_message(std::string(100, 'x'));
  const size_t unitSize = probe.ByteSizeLong();
  struct Case {
    const char* name;
    proto::CheckinObserved msg;
    size_t maxSize;
    std::string want;
  };
  const Case cases[] = {
      {"unit of exactly maxSize", ObservedWith({10, 100}), unitSize,
       "rpc error: code = ResourceExhausted desc = unable to chunk proto.CheckinObserved the unit "
       "u1 is larger than max (" + std::to_string(unitSize) + " vs. " + std::to_string(unitSize) + ")"},
      {"first chunk over the limit", ObservedWith({100, 100}), unitSize + 1,
       "rpc error: code = ResourceExhausted desc = unable to chunk proto.CheckinObserved the first "
       "chunk with unit u0 is larger than max ("},
      {"later chunk over the limit", ObservedWith({0, 100}), unitSize + 1,
       "rpc error: code = ResourceExhausted desc = unable to chunk proto.CheckinObserved the chunk "
       "with unit u1 is larger than max ("},
  };
  for (const auto& c : cases) {
    auto got = Observed(c.msg, c.maxSize, {.timestamp = kStamp});
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Message().substr(0, c.want.size()), c.want) << c.name;
  }
}

class Recorder : public CheckinObservedSender {
 public:
  explicit Recorder(int failAt = -1) : failAt_(failAt) {}
  Error Send(const proto::CheckinObserved& m) override {
    if (static_cast<int>(sent.size()) == failAt_) return EndOfStream();
    sent.push_back(m);
    return {};
  }
  std::vector<proto::CheckinObserved> sent;

 private:
  int failAt_;
};

TEST(SendObservedChunked, SendsWholeOrInChunksAndStopsAtAFailure) {
  const auto big = ObservedWith({100, 100, 100});
  Recorder whole;
  EXPECT_FALSE(sendObservedChunked(whole, big, false, 200));
  EXPECT_EQ(whole.sent.size(), 1u);

  Recorder chunked;
  EXPECT_FALSE(sendObservedChunked(chunked, big, true, 200));
  EXPECT_EQ(chunked.sent.size(), 4u);  // one unit each, then the end

  Recorder failing(1);
  EXPECT_TRUE(IsEndOfStream(sendObservedChunked(failing, big, true, 200)));
  EXPECT_EQ(failing.sent.size(), 1u);

  Recorder refused;
  EXPECT_TRUE(sendObservedChunked(refused, ObservedWith({10, 500}), true, 200));
  EXPECT_TRUE(refused.sent.empty());
}

}  // namespace
}  // namespace agent
