#include <benchmark/benchmark.h>
#include <msgpack.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "DocumentArena.h"
#include "EventDocument.h"
#include "Value.h"

// The replacement pair below is matched; GCC sees only the free() inside.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Every allocation of the process is counted, so that a benchmark can report allocations per
// document.
static std::atomic<uint64_t> gAllocations{0};

void* operator new(size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using bench_documents::BuildEvent;
using bench_documents::EventJson;
using bench_documents::LargeJson;

int Collect(void* data, const char* bytes, size_t length) {
  static_cast<std::string*>(data)->append(bytes, length);
  return 0;
}

void BuildEvents(benchmark::State& state, bool inArena) {
  uint64_t allocations = 0;
  uint64_t documents = 0;
  for (auto _ : state) {
    uint64_t before = gAllocations.load(std::memory_order_relaxed);
    Value::Map doc;
    if (inArena) {
      Value::DocumentArena arena;
      BuildEvent(doc, documents);
    } else {
      BuildEvent(doc, documents);
    }
    allocations += gAllocations.load(std::memory_order_relaxed) - before;
    ++documents;
    benchmark::DoNotOptimize(doc);
  }
  state.counters["allocs/doc"] = static_cast<double>(allocations) / static_cast<double>(documents);
  state.SetItemsProcessed(static_cast<int64_t>(documents));
}

void BM_BuildEvent(benchmark::State& state) { BuildEvents(state, false); }
BENCHMARK(BM_BuildEvent);

// The same event built in a document arena, as a document built and dropped whole can be.
void BM_BuildEventInArena(benchmark::State& state) { BuildEvents(state, true); }
BENCHMARK(BM_BuildEventInArena);

void BM_ReadEvent(benchmark::State& state) {
  Value::Map doc;
  BuildEvent(doc, 1);
  std::string text;
  uint64_t pid = 0;
  Value::Map sub;
  for (auto _ : state) {
    doc.GetAtPath("process.parent.executable", text);
    doc.GetAtPath("process.pid", pid);
    doc.GetAtPath("host.os.kernel", text);
    doc.GetAtPath("Endpoint.policy.applied.version", pid);
    doc.GetAtPath("process.args[2]", text);
    doc.GetMap("event", sub);
    sub.GetString("action", text);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 6);
}
BENCHMARK(BM_ReadEvent);

void BM_WriteJsonEvent(benchmark::State& state) {
  Value::Map doc;
  BuildEvent(doc, 1);
  std::string out;
  for (auto _ : state) {
    out.clear();
    doc.AppendJson(out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_WriteJsonEvent);

void BM_ParseJsonEvent(benchmark::State& state) {
  const std::string text = EventJson();
  uint64_t allocations = 0;
  for (auto _ : state) {
    uint64_t before = gAllocations.load(std::memory_order_relaxed);
    Value::Map doc;
    if (doc.ParseJson(text) != 0) state.SkipWithError("parse failed");
    allocations += gAllocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["allocs/doc"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ParseJsonEvent);

void BM_WriteJsonLarge(benchmark::State& state) {
  Value::Map doc;
  doc.ParseJson(LargeJson());
  std::string out;
  for (auto _ : state) {
    out.clear();
    doc.AppendJson(out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteJsonLarge);

void BM_ParseJsonLarge(benchmark::State& state) {
  const std::string text = LargeJson();
  for (auto _ : state) {
    Value::Map doc;
    if (doc.ParseJson(text) != 0) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseJsonLarge);

void BM_PackEvent(benchmark::State& state) {
  Value::Map doc;
  BuildEvent(doc, 1);
  std::string out;
  msgpack_packer packer;
  msgpack_packer_init(&packer, &out, Collect);
  for (auto _ : state) {
    out.clear();
    doc.Pack(&packer);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PackEvent);

void BM_UnpackEvent(benchmark::State& state) {
  Value::Map doc;
  BuildEvent(doc, 1);
  std::string bytes;
  msgpack_packer packer;
  msgpack_packer_init(&packer, &bytes, Collect);
  doc.Pack(&packer);
  for (auto _ : state) {
    Value::Map back;
    if (back.UnpackMessage(bytes) != 0) state.SkipWithError("unpack failed");
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_UnpackEvent);

}  // namespace
