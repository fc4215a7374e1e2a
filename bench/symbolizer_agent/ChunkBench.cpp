#include <benchmark/benchmark.h>

#include <deque>

#include "Chunk.h"

namespace {

// 1,000 units of 4 KiB each, about 4 MiB, split under a limit of 1 MiB.
proto::CheckinObserved Report() {
  proto::CheckinObserved m;
  m.set_token("token");
  m.mutable_version_info()->set_name("frame-symbolizer");
  for (int i = 0; i < 1000; ++i) {
    auto* u = m.add_units();
    u->set_id("unit-" + std::to_string(i));
    u->set_message(std::string(4096, 'm'));
  }
  return m;
}

void BM_SplitObserved(benchmark::State& state) {
  const auto report = Report();
  size_t chunks = 0;
  for (auto _ : state) {
    auto got = agent::Observed(report, 1024 * 1024);
    chunks = got.value().size();
    benchmark::DoNotOptimize(chunks);
  }
  state.counters["chunks"] = static_cast<double>(chunks);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(report.ByteSizeLong()));
}
BENCHMARK(BM_SplitObserved)->Unit(benchmark::kMillisecond);

class Replay : public agent::CheckinExpectedReceiver {
 public:
  explicit Replay(const std::vector<proto::CheckinExpected>& messages) : messages_(messages) {}
  trovex::Result<proto::CheckinExpected> Recv() override {
    if (next_ == messages_.size()) return agent::EndOfStream();
    return messages_[next_++];
  }

 private:
  const std::vector<proto::CheckinExpected>& messages_;
  size_t next_ = 0;
};

void BM_JoinExpected(benchmark::State& state) {
  // The same 1,000 units as an agent sends them, in chunks of 100.
  std::vector<proto::CheckinExpected> chunks;
  for (int c = 0; c <= 10; ++c) {
    proto::CheckinExpected m;
    m.mutable_units_timestamp()->set_seconds(1700000000);
    for (int i = 0; c < 10 && i < 100; ++i) {
      auto* u = m.add_units();
      u->set_id("unit-" + std::to_string(c * 100 + i));
      (*u->mutable_config()->mutable_source()->mutable_fields())["blob"].set_string_value(std::string(4096, 'c'));
    }
    chunks.push_back(std::move(m));
  }
  for (auto _ : state) {
    Replay replay(chunks);
    auto joined = agent::RecvExpected(replay);
    benchmark::DoNotOptimize(joined.value().units_size());
  }
}
BENCHMARK(BM_JoinExpected)->Unit(benchmark::kMillisecond);

}  // namespace
