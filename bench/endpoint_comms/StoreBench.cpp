// Appends of event-like JSON documents to an encrypted, compressed store against a plain
// buffered append of the same record bytes, a walk of a closed store, and the latency of Sync.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "KeyInfo.h"
#include "TLogStore.h"

namespace {

KeyInfo Key() {
  KeyInfo key;
  for (int i = 0; i < 32; ++i) key.key[i] = static_cast<uint8_t>(1 + i);
  for (int i = 0; i < 16; ++i) key.iv[i] = static_cast<uint8_t>(0xA1 + i);
  return key;
}

std::string Id(uint64_t n) {
  char text[32];
  snprintf(text, sizeof text, "AAAAAAAA%016llu", static_cast<unsigned long long>(n));
  return text;
}

// Keys repeat from document to document, values (pids, paths, hashes, times) vary.
std::vector<std::string> Documents(size_t size, size_t count) {
  std::mt19937_64 random(size);
  std::vector<std::string> documents;
  const char* hex = "0123456789abcdef";
  for (size_t n = 0; n < count; ++n) {
    std::string hash;
    for (int i = 0; i < 64; ++i) hash += hex[random() % 16];
    std::string doc = "{\"@timestamp\":\"2026-12-15T13:" + std::to_string(10 + random() % 50) +
                      ":00." + std::to_string(random() % 1000000) +
                      "Z\",\"event\":{\"kind\":\"event\",\"category\":[\"process\"],\"type\":[\"start\"],"
                      "\"sequence\":" + std::to_string(n) + "},\"process\":{\"pid\":" +
                      std::to_string(random() % 65536) + ",\"executable\":\"/usr/bin/tool" +
                      std::to_string(random() % 100) + "\",\"hash\":{\"sha256\":\"" + hash +
                      "\"},\"args\":[";
    while (doc.size() + 40 < size) {
      doc += "\"--option-" + std::to_string(random() % 1000) + "=";
      for (int i = 0; i < 8; ++i) doc += static_cast<char>('a' + random() % 26);
      doc += "\",";
    }
    doc += "\"end\"]},\"host\":{\"os\":{\"type\":\"linux\"}}}";
    documents.push_back(doc);
  }
  return documents;
}

std::string ScratchPath(const char* name) {
  return std::string("/tmp/store-bench-") + std::to_string(getpid()) + "-" + name;
}

void StoreAppend(benchmark::State& state) {
  const std::vector<std::string> documents = Documents(static_cast<size_t>(state.range(0)), 256);
  const std::string path = ScratchPath("append.log");
  unlink(path.c_str());
  auto store = std::make_unique<TLogStore>();
  store->Open(path, Key(), false);
  uint64_t n = 0, bytes = 0, inFile = 0;
  for (auto _ : state) {
    const std::string& doc = documents[n % documents.size()];
    if (store->Append(Id(n), doc.data(), doc.size()) != StatusCode::Success) {
      state.SkipWithError("append failed");
      break;
    }
    bytes += doc.size() + StoreFormat::kRecordHeaderSize;
    inFile += doc.size();
    ++n;
    if (inFile > (64u << 20)) {  // keep the scratch file small
      state.PauseTiming();
      store.reset();
      unlink(path.c_str());
      store = std::make_unique<TLogStore>();
      store->Open(path, Key(), false);
      inFile = 0;
      state.ResumeTiming();
    }
  }
  store.reset();
  unlink(path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(static_cast<int64_t>(n));
}

// The same record bytes through a 64 KiB buffer straight to the file.
void PlainAppend(benchmark::State& state) {
  const std::vector<std::string> documents = Documents(static_cast<size_t>(state.range(0)), 256);
  const std::string path = ScratchPath("plain.log");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char> buffer;
  buffer.reserve(1 << 16);
  uint64_t n = 0, bytes = 0, inFile = 0;
  auto flush = [&] {
    if (write(fd, buffer.data(), buffer.size()) != static_cast<ssize_t>(buffer.size()))
      state.SkipWithError("write failed");
    buffer.clear();
  };
  for (auto _ : state) {
    const std::string& doc = documents[n % documents.size()];
    const std::string id = Id(n);
    char header[StoreFormat::kRecordHeaderSize] = {};
    const uint32_t length = static_cast<uint32_t>(doc.size());
    header[0] = static_cast<char>(length >> 24);
    header[1] = static_cast<char>(length >> 16);
    header[2] = static_cast<char>(length >> 8);
    header[3] = static_cast<char>(length);
    memcpy(header + 16, id.data(), 24);
    if (buffer.size() + sizeof header + doc.size() > buffer.capacity()) flush();
    buffer.insert(buffer.end(), header, header + sizeof header);
    buffer.insert(buffer.end(), doc.begin(), doc.end());
    bytes += doc.size() + sizeof header;
    inFile += doc.size();
    ++n;
    if (inFile > (64u << 20)) {
      state.PauseTiming();
      ftruncate(fd, 0);
      lseek(fd, 0, SEEK_SET);
      inFile = 0;
      state.ResumeTiming();
    }
  }
  flush();
  close(fd);
  unlink(path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(static_cast<int64_t>(n));
}

StatusCode Count(const uint8_t*, uint32_t length, const uint8_t*, int32_t*, void* total) {
  *static_cast<uint64_t*>(total) += length + StoreFormat::kRecordHeaderSize;
  return StatusCode::Success;
}

void Walk(benchmark::State& state) {
  const std::vector<std::string> documents = Documents(static_cast<size_t>(state.range(0)), 256);
  const std::string path = ScratchPath("walk.log");
  unlink(path.c_str());
  TLogStore store;
  store.Open(path, Key(), false);
  for (uint64_t n = 0; n < (16u << 20) / documents[0].size(); ++n)
    store.Append(Id(n), documents[n % documents.size()].data(), documents[n % documents.size()].size());
  store.Close(false);
  store.Open(path, Key(), true);
  uint64_t bytes = 0;
  for (auto _ : state) {
    if (store.ForEachRecord(Count, &bytes) != StatusCode::Success) state.SkipWithError("walk failed");
  }
  unlink(path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Ten appended documents, then the Sync that makes them survive a kill (filler and fsync).
void Sync(benchmark::State& state) {
  const std::vector<std::string> documents = Documents(1024, 64);
  const std::string path = ScratchPath("sync.log");
  unlink(path.c_str());
  TLogStore store;
  store.Open(path, Key(), false);
  uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 10; ++i, ++n)
      store.Append(Id(n), documents[n % documents.size()].data(), documents[n % documents.size()].size());
    state.ResumeTiming();
    if (store.Sync() != StatusCode::Success) state.SkipWithError("sync failed");
  }
  store.Close(true);
  unlink(path.c_str());
}

}  // namespace

BENCHMARK(StoreAppend)->Arg(1024)->Arg(16384);
BENCHMARK(PlainAppend)->Arg(1024)->Arg(16384);
BENCHMARK(Walk)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond);
BENCHMARK(Sync)->Unit(benchmark::kMicrosecond);
