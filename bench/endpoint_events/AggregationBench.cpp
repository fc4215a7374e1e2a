#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "EventUpdater.h"
#include "NetworkEventAggregator.h"
#include "ProcessEventAggregator.h"

namespace {

std::shared_ptr<ProcessEvent> MakeProcess(uint64_t serial, uint32_t opcode) {
  auto event = MakeProcessEvent(false);
  event->SetOpcode(opcode);
  event->SetPid(static_cast<int32_t>(serial));
  event->SetUniquePid("uniq-" + std::to_string(serial));
  event->SetProcessName(std::string("sh"));
  event->SetCommandLine(std::string("/bin/sh -c true"));
  event->SetTimestamp(133800000000000000ull + serial);
  event->SetId("id-" + std::to_string(serial));
  return event;
}

std::shared_ptr<NetworkEvent> MakeConnection(uint64_t serial, uint32_t opcode) {
  auto event = MakeNetworkEvent(false);
  event->SetOpcode(opcode);
  event->SetNetworkDirection(std::string("egress"));
  event->SetSourceAddress(std::string("10.0.0.1"));
  event->SetSourcePort(static_cast<uint32_t>(1024 + serial % 60000));
  event->SetDestinationAddress(std::string("10.0.0.2"));
  event->SetDestinationPort(443);
  event->SetTimestamp(133800000000000000ull + serial);
  return event;
}

// The thread's output step: process aggregator, then network, then flush both.
size_t OutputStep(const std::shared_ptr<Event>& event, std::vector<std::shared_ptr<Event>>& out) {
  auto& processes = ProcessEventAggregator::Instance();
  auto& network = NetworkEventAggregator::Instance();
  size_t sent = 0;
  if (processes.Offer(event) != 0 && network.Offer(event) != 0) ++sent;
  out.clear();
  processes.FlushDue(out);
  network.FlushDue(out);
  return sent + out.size();
}

// One end event of a new process against 10,000 open groups: offer, then the flush that
// hands it back.
void BM_OfferFlushWithPendingGroups(benchmark::State& state) {
  ProcessEventAggregator aggregator;
  aggregator.Configure(true);
  for (uint64_t i = 0; i < static_cast<uint64_t>(state.range(0)); ++i)
    aggregator.Offer(MakeProcess(i, 9));
  auto end = MakeProcess(1u << 30, 2);
  EventUpdater::UpdateProcessEvent(end.get());
  for (auto _ : state) {
    aggregator.Offer(end);
    benchmark::DoNotOptimize(aggregator.Flush());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OfferFlushWithPendingGroups)->Arg(10000);

// Building the events alone, the base line of the streams below.
void BM_ForkExecEndBuild(benchmark::State& state) {
  uint64_t serial = 0;
  for (auto _ : state) {
    ++serial;
    for (uint32_t opcode : {9u, 5u, 2u}) benchmark::DoNotOptimize(MakeProcess(serial, opcode));
  }
  state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_ForkExecEndBuild);

void BM_ForkExecEndUpdater(benchmark::State& state) {
  uint64_t serial = 0;
  for (auto _ : state) {
    ++serial;
    for (uint32_t opcode : {9u, 5u, 2u}) {
      auto event = MakeProcess(serial, opcode);
      EventUpdater::UpdateProcessEvent(event.get());
      benchmark::DoNotOptimize(event);
    }
  }
  state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_ForkExecEndUpdater);

// A stream of bursts through the updater and the output step; one document per burst is
// expected.
template <class Maker>
void RunStream(benchmark::State& state, Maker make, std::initializer_list<uint32_t> burst) {
  ProcessEventAggregator::Instance().Configure(true);
  NetworkEventAggregator::Instance().Configure(true);
  std::vector<std::shared_ptr<Event>> out;
  uint64_t serial = 0;
  size_t sent = 0;
  for (auto _ : state) {
    ++serial;
    for (uint32_t opcode : burst) sent += OutputStep(make(serial, opcode), out);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(burst.size()));
  state.counters["documents_per_burst"] =
      benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kAvgIterations);
}

void BM_ForkExecEndAggregated(benchmark::State& state) {
  RunStream(
      state,
      [](uint64_t serial, uint32_t opcode) {
        auto event = MakeProcess(serial, opcode);
        EventUpdater::UpdateProcessEvent(event.get());
        return std::shared_ptr<Event>(event);
      },
      {9, 5, 2});
}
BENCHMARK(BM_ForkExecEndAggregated);

void BM_ConnectDisconnectAggregated(benchmark::State& state) {
  RunStream(
      state,
      [](uint64_t serial, uint32_t opcode) {
        auto event = MakeConnection(serial, opcode);
        EventUpdater::UpdateNetworkEvent(event.get());
        return std::shared_ptr<Event>(event);
      },
      {12, 13});
}
BENCHMARK(BM_ConnectDisconnectAggregated);

}  // namespace
