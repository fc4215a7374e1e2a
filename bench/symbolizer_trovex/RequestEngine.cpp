// One table call (options, record, Do, HTTP request) through an in-process transport that
// answers at once: time and heap allocations per call of Search and Bulk.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "Trovex.h"

namespace {
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// The replaced operator new allocates with malloc, so free is the matching release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

class AnswerAtOnce : public trovex::tvqapi::Transport {
 public:
  AnswerAtOnce() : response_(std::make_shared<trovex::HttpResponse>()) { response_->statusCode = 200; }
  trovex::Reply Perform(trovex::HttpRequest& request) override {
    benchmark::DoNotOptimize(request);
    return {response_, {}};
  }

 private:
  std::shared_ptr<trovex::HttpResponse> response_;
};

const std::string kQuery = R"({"query":{"terms":{"_id":["frame-1","frame-2","frame-3"]}}})";
const std::string kBulk = "{\"index\":{\"_index\":\"profiling-stackframes\",\"_id\":\"frame-1\"}}\n{\"a\":1}\n";

template <class Call>
void Measure(benchmark::State& state, Call call) {
  long before = allocations.load();
  for (auto _ : state) {
    auto sent = call();
    if (!sent.ok()) {
      state.SkipWithError("call failed");
      break;
    }
    benchmark::DoNotOptimize(sent);
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocations.load() - before), benchmark::Counter::kAvgIterations);
}

// The symbolizer's lookup: an index, a track-total-hits value, a size, a source list, a body.
void BM_SearchDo(benchmark::State& state) {
  AnswerAtOnce transport;
  auto api = trovex::tvqapi::New(&transport);
  Measure(state, [&] {
    return api.Search(api.Search.WithIndex({"profiling-stackframes"}), api.Search.WithTrackTotalHits(false),
                      api.Search.WithSize(1000), api.Search.WithSource({"Stackframe.function.name", "Stackframe.file.name"}),
                      api.Search.WithBody(trovex::MakeBody(kQuery)));
  });
}
BENCHMARK(BM_SearchDo);

void BM_BulkDo(benchmark::State& state) {
  AnswerAtOnce transport;
  auto api = trovex::tvqapi::New(&transport);
  Measure(state, [&] { return api.Bulk(trovex::MakeBody(kBulk), api.Bulk.WithIndex("profiling-stackframes"), api.Bulk.WithRefresh("false")); });
}
BENCHMARK(BM_BulkDo);

}  // namespace
