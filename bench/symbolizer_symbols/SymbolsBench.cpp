// Address lookups over the range documents of the build's norvane-endpoint (converted from its
// DWARF), against llvm-symbolizer resolving the same addresses in one run. Also the tree build,
// ULEB128 decoding and the symbol file reader on 1M ranges.
//
// The executable is taken from SYMBOLS_BENCH_BINARY, else ../endpoint/service/norvane-endpoint
// beside this program; llvm-symbolizer from SYMBOLS_BENCH_LLVM_SYMBOLIZER, else the PATH.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <random>

#include "DwarfConverter.h"
#include "IntervalTree.h"
#include "Resolution.h"
#include "SearchReply.h"
#include "Symbfile.h"
#include "SymbfileWriter.h"
#include "Uleb128.h"

// Counting allocator: live bytes and allocation counts of the whole process.
namespace {
std::atomic<int64_t> gLiveBytes{0};
std::atomic<uint64_t> gAllocations{0};
}  // namespace

// GCC sees new and free meet in the replaced operators themselves.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  gLiveBytes += int64_t(malloc_usable_size(p));
  ++gAllocations;
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  gLiveBytes -= int64_t(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

using namespace symbols;

std::string BinaryPath() {
  if (const char* env = std::getenv("SYMBOLS_BENCH_BINARY")) return env;
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path() / "../endpoint/service/norvane-endpoint").lexically_normal().string();
}

std::string SymbolizerPath() {
  if (const char* env = std::getenv("SYMBOLS_BENCH_LLVM_SYMBOLIZER")) return env;
  return "llvm-symbolizer";
}

const FileID kFile{0x0102030405060708ULL, 0x1112131415161718ULL};

struct LookupSet {
  std::string binary;
  size_t documents = 0;
  size_t documentBytes = 0;
  int64_t setBytes = 0;
  std::unique_ptr<SymbolsResponse> response;
  std::unique_ptr<RangeIndex> index;
  std::vector<uint64_t> addresses;
  std::string error;
};

LookupSet& Set() {
  static LookupSet set = [] {
    LookupSet s;
    s.binary = BinaryPath();
    auto ranges = testsupport::ReadDwarfRanges(s.binary);
    if (!ranges.ok()) {
      s.error = ranges.error().Message();
      return s;
    }
    std::mt19937_64 rng(11);
    std::vector<const testsupport::ConvertedRange*> outer;
    for (const auto& r : *ranges) {
      if (r.depth == 0) outer.push_back(&r);
    }
    for (int i = 0; i < 20000 && !outer.empty(); ++i) {
      const auto* r = outer[rng() % outer.size()];
      s.addresses.push_back(r->start + rng() % r->length);
    }
    auto reply = testsupport::RangesToSearchReply(testsupport::WriteRangesSymbfile(*ranges), kFile);
    ranges->clear();
    ranges->shrink_to_fit();
    if (!reply.ok()) {
      s.error = reply.error().Message();
      return s;
    }
    s.documents = reply->documents;
    s.documentBytes = reply->documentBytes;
    const int64_t before = gLiveBytes.load();
    auto parsed = SymbolsResponse::Parse(reply->json);
    if (!parsed.ok()) {
      s.error = parsed.error().Message();
      return s;
    }
    s.response = std::make_unique<SymbolsResponse>(std::move(*parsed));
    s.index = std::make_unique<RangeIndex>(RangeIndex::FromResponse(*s.response));
    s.setBytes = gLiveBytes.load() - before;
    return s;
  }();
  return set;
}

void BM_Lookup(benchmark::State& state) {
  LookupSet& s = Set();
  if (!s.error.empty() || s.addresses.empty()) {
    state.SkipWithError(("no lookup set: " + s.error).c_str());
    return;
  }
  FrameResolver resolver(*s.index, *s.response);
  FrameResolver::Chain chain;
  size_t i = 0, frames = 0;
  for (auto _ : state) {
    resolver.Resolve(FrameID{kFile, s.addresses[i]}, chain);
    frames += chain.functionName.size();
    benchmark::DoNotOptimize(chain.lineNumber.data());
    if (++i == s.addresses.size()) i = 0;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["ns_per_lookup"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["frames_per_lookup"] = double(frames) / double(state.iterations());
  state.counters["documents"] = double(s.documents);
  state.counters["document_bytes"] = double(s.documentBytes);
  state.counters["lookup_set_bytes"] = double(s.setBytes);
  state.counters["set_to_documents"] = double(s.setBytes) / double(s.documentBytes);
}
BENCHMARK(BM_Lookup);

double RunSymbolizer(const std::string& binary, const std::vector<uint64_t>& addresses) {
  char input[] = "/tmp/symbols-bench-XXXXXX";
  int fd = ::mkstemp(input);
  std::string text;
  char buf[32];
  for (uint64_t a : addresses) {
    std::snprintf(buf, sizeof buf, "0x%llx\n", static_cast<unsigned long long>(a));
    text += buf;
  }
  if (::write(fd, text.data(), text.size()) != ssize_t(text.size())) return -1;
  ::close(fd);
  const std::string command = SymbolizerPath() + " --inlining --obj=" + binary + " < " + input + " > /dev/null";
  auto start = std::chrono::steady_clock::now();
  int rc = std::system(command.c_str());
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::unlink(input);
  return rc == 0 ? seconds : -1;
}

// llvm-symbolizer's rate with its start-up taken out: (run over N) - (run over 1), per address.
void BM_LlvmSymbolizer(benchmark::State& state) {
  LookupSet& s = Set();
  if (!s.error.empty() || s.addresses.empty()) {
    state.SkipWithError(("no lookup set: " + s.error).c_str());
    return;
  }
  double perAddress = 0;
  for (auto _ : state) {
    double one = RunSymbolizer(s.binary, {s.addresses[0]});
    double all = RunSymbolizer(s.binary, s.addresses);
    if (one < 0 || all < 0) {
      state.SkipWithError("llvm-symbolizer failed");
      return;
    }
    perAddress = (all - one) / double(s.addresses.size() - 1);
    state.SetIterationTime(all - one);
  }
  state.counters["addresses_per_second"] = 1.0 / perAddress;
  state.counters["ns_per_lookup"] = perAddress * 1e9;
}
BENCHMARK(BM_LlvmSymbolizer)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TreeBuild10k(benchmark::State& state) {
  std::mt19937_64 rng(5);
  std::vector<intervaltree::IntervalTree::Node> nodes;
  for (uint32_t i = 0; i < 10000; ++i) {
    uint64_t start = rng() % (1u << 24);
    uint64_t end = start + 1 + rng() % 4096;
    nodes.push_back({start, end, end, i});
  }
  for (auto _ : state) {
    auto tree = intervaltree::IntervalTree::FromNodes(nodes);
    benchmark::DoNotOptimize(tree.Len());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 10000);
}
BENCHMARK(BM_TreeBuild10k);

void BM_UlebDecode(benchmark::State& state) {
  std::mt19937 rng(9);
  std::string bytes;
  for (int i = 0; i < 1 << 20; ++i) uleb128::Encode(bytes, rng() % (i % 4 == 0 ? 1u << 20 : 200u));
  std::vector<uint64_t> values;
  Error err;
  for (auto _ : state) {
    uleb128::DecodeArrayInto(bytes, values, err);
    benchmark::DoNotOptimize(values.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_UlebDecode);

// Reading 1M ranges (plain and zstd): records/s and allocations per record.
void BM_ReaderRecords(benchmark::State& state) {
  static const std::string plain = [] {
    testsupport::SymbfileWriter w;
    w.Header().StringTable({"main", "helper", "a.c", "b.h"});
    std::mt19937 rng(1);
    for (int i = 0; i < 1000000; ++i) {
      ::symbfile::RangeV1 r;
      r.set_deltaelfva(int64_t(rng() % 64));
      r.set_length(16 + rng() % 64);
      r.set_funcref(rng() % 2);
      r.set_fileref(2 + rng() % 2);
      r.set_depth(rng() % 3);
      for (int k = 0; k < 4; ++k) {
        r.mutable_linetable()->add_offset(rng() % 16);
        r.mutable_linetable()->add_linenumber(rng() % 2000);
      }
      w.Range(r);
    }
    return w.Bytes();
  }();
  static const std::string packed = testsupport::ZstdCompress(plain);
  const bool zstd = state.range(0) != 0;
  uint64_t records = 0, allocations = 0;
  for (auto _ : state) {
    MemoryStream in(zstd ? packed : plain);
    auto reader = zstd ? symbols::symbfile::Reader::NewStream(in) : symbols::symbfile::Reader::NewReader(in);
    if (!reader.ok()) {
      state.SkipWithError(reader.error().Message().c_str());
      return;
    }
    const uint64_t before = gAllocations.load();
    uint64_t n = 0;
    for (;;) {
      auto m = (*reader)->Next();
      if (!m.ok() || m->End()) break;
      ++n;
    }
    allocations += gAllocations.load() - before;
    records += n;
  }
  state.SetItemsProcessed(int64_t(records));
  state.counters["allocations_per_record"] = double(allocations) / double(records);
}
BENCHMARK(BM_ReaderRecords)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
