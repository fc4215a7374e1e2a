#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include "MaxQueue.h"

namespace {

using Item = std::shared_ptr<int>;

// One producer pushes, one consumer pops; items per second through a queue of the given bound.
// The producer retries a refused push, as a caller that must not drop would.
void BM_MaxQueuePushPopTwoThreads(benchmark::State& state) {
  const uint64_t bound = static_cast<uint64_t>(state.range(0));
  const bool batch = state.range(1) != 0;
  Mantice::MaxQueue<Item> queue(bound);
  const Item item = std::make_shared<int>(1);
  int64_t moved = 0;
  std::thread consumer([&] {
    Item out;
    std::vector<Item> many;
    if (batch) {
      while (queue.WaitPopMany(many, 1000)) many.clear();
    } else {
      while (queue.WaitPop(out)) {
      }
    }
  });
  for (auto _ : state) {
    while (!queue.Push(item)) std::this_thread::yield();
    ++moved;
  }
  queue.Shutdown(false);
  consumer.join();
  state.SetItemsProcessed(moved);
}
BENCHMARK(BM_MaxQueuePushPopTwoThreads)
    ->ArgNames({"bound", "batch"})
    ->Args({5000, 0})
    ->Args({5000, 1})
    ->Args({64, 0})
    ->UseRealTime();

}  // namespace
