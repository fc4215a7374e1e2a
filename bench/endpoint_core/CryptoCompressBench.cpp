#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "CompressLib.h"
#include "CryptoLib.h"
#include "Lz4.h"

namespace {

std::string JsonText(size_t bytes) {
  std::string text;
  for (size_t i = 0; text.size() < bytes; ++i) {
    text += "{\"@timestamp\":\"2026-12-15T03:00:00.000000000Z\",\"event\":{\"kind\":\"event\",\"id\":" +
            std::to_string(i) + "},\"process\":{\"pid\":" + std::to_string(1000 + i % 500) +
            ",\"executable\":\"/usr/bin/bash\"}}\n";
  }
  text.resize(bytes);
  return text;
}

void BM_Aes256GcmSeal(benchmark::State& state) {
  const std::vector<uint8_t> key(32, 7);
  const std::vector<uint8_t> plain(static_cast<size_t>(state.range(0)), 0x42);
  std::vector<uint8_t> sealed;
  for (auto _ : state) {
    CryptoLib::Instance().EncryptAes256Gcm(key.data(), plain.size(), plain.data(), sealed);
    benchmark::DoNotOptimize(sealed.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Aes256GcmSeal)->Arg(4096)->Arg(1 << 20);

void BM_Aes256GcmOpen(benchmark::State& state) {
  const std::vector<uint8_t> key(32, 7);
  const std::vector<uint8_t> plain(static_cast<size_t>(state.range(0)), 0x42);
  std::vector<uint8_t> sealed, opened;
  CryptoLib::Instance().EncryptAes256Gcm(key.data(), plain.size(), plain.data(), sealed);
  for (auto _ : state) {
    CryptoLib::Instance().DecryptAes256Gcm(key.data(), sealed.size(), sealed.data(), opened);
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Aes256GcmOpen)->Arg(4096)->Arg(1 << 20);

void BM_DeflateJson16MiB(benchmark::State& state) {
  const Buffer input(JsonText(16 << 20));
  Buffer output;
  for (auto _ : state) {
    CompressLib::CompressBuffer(input, output, static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(output.GetData());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (16 << 20));
  state.counters["ratio"] = static_cast<double>(input.GetSize()) / static_cast<double>(output.GetSize());
}
BENCHMARK(BM_DeflateJson16MiB)->Arg(6)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Lz4Writer1KiBRecords(benchmark::State& state) {
  const std::string text = JsonText(1 << 20);
  constexpr size_t kRecord = 1024;
  for (auto _ : state) {
    auto writer = Lz4Writer::ForDocumentLog();
    CryptoBuffer buffer;
    for (size_t at = 0; at + kRecord <= text.size(); at += kRecord)
      writer->Write(text.data() + at, kRecord, buffer);
    writer->Flush(buffer, true);
    benchmark::DoNotOptimize(buffer.data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_Lz4Writer1KiBRecords)->Unit(benchmark::kMicrosecond);

}  // namespace
