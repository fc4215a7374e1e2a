#include <benchmark/benchmark.h>
#include <msgpack.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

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

// A process event as the agent emits it: about a hundred keys, four levels deep, 2 KB of JSON.
void BuildEvent(Value::Map& doc, uint64_t sequence) {
  doc.SetString("@timestamp", "2026-12-15T03:29:44.123456789Z");
  doc.SetString("message", "Endpoint process event");
  Value::Map agent;
  doc.GetOrAddMap("agent", agent);
  agent.SetString("id", "9f1c2d3e-4b5a-6978-8a9b-0c1d2e3f4a5b");
  agent.SetString("type", "endpoint");
  agent.SetString("version", "8.19.25");
  agent.SetString("build", "1a2b3c4d");
  Value::Map dataStream;
  doc.GetOrAddMap("data_stream", dataStream);
  dataStream.SetString("dataset", "endpoint.events.process");
  dataStream.SetString("namespace", "default");
  dataStream.SetString("type", "logs");
  Value::Map event;
  doc.GetOrAddMap("event", event);
  event.SetString("action", "exec");
  event.AppendString("category", "process");
  event.AppendString("type", "start");
  event.SetString("kind", "event");
  event.SetString("id", "NxkQ3vF1p2Lm9sT0aBcDeFgH");
  event.SetU64("sequence", sequence);
  event.SetString("created", "2026-12-15T03:29:44.123456789Z");
  event.SetString("module", "endpoint");
  event.SetString("dataset", "endpoint.events.process");
  event.SetU64("outcome_code", 0);
  Value::Map host;
  doc.GetOrAddMap("host", host);
  host.SetString("hostname", "build-worker-17");
  host.SetString("name", "build-worker-17");
  host.SetString("id", "4c4c4544-0042-3510-8052-b4c04f4e4d32");
  host.SetString("architecture", "x86_64");
  host.AppendString("ip", "10.20.30.40");
  host.AppendString("ip", "fe80::1c2d:3e4f:5a6b:7c8d");
  host.AppendString("mac", "00-50-56-c0-00-08");
  Value::Map os;
  host.GetOrAddMap("os", os);
  os.SetString("family", "debian");
  os.SetString("full", "Debian 12");
  os.SetString("kernel", "6.18.0-1-amd64 #1 SMP PREEMPT_DYNAMIC");
  os.SetString("name", "Linux");
  os.SetString("platform", "debian");
  os.SetString("type", "linux");
  os.SetString("version", "12");
  Value::Map process;
  doc.GetOrAddMap("process", process);
  process.SetU64("pid", 41234 + sequence % 100);
  process.SetString("name", "python3.11");
  process.SetString("executable", "/usr/bin/python3.11");
  process.SetString("command_line", "/usr/bin/python3.11 -m pytest -x tests/unit --maxfail=3");
  for (const char* arg : {"/usr/bin/python3.11", "-m", "pytest", "-x", "tests/unit", "--maxfail=3"})
    process.AppendString("args", arg);
  process.SetU64("args_count", 6);
  process.SetString("working_directory", "/home/builder/src/project");
  process.SetString("entity_id", "ZWY3ZjA1NjMtYjEyYi00YzdkLWE5ZmYtMDFhYmNkZWYwMTIz");
  process.SetString("start", "2026-12-15T03:29:44.100000000Z");
  process.SetBool("interactive", false);
  process.SetS64("exit_code", -1);
  process.SetDouble("cpu_pct", 12.5);
  Value::Map hash;
  process.GetOrAddMap("hash", hash);
  hash.SetString("md5", "d41d8cd98f00b204e9800998ecf8427e");
  hash.SetString("sha1", "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  hash.SetString("sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Value::Map parent;
  process.GetOrAddMap("parent", parent);
  parent.SetU64("pid", 41200);
  parent.SetString("name", "bash");
  parent.SetString("executable", "/usr/bin/bash");
  parent.SetString("command_line", "bash -c make test");
  parent.AppendString("args", "bash");
  parent.AppendString("args", "-c");
  parent.AppendString("args", "make test");
  parent.SetString("entity_id", "YjE3ZjA1NjMtYjEyYi00YzdkLWE5ZmYtMDFhYmNkZWYwMTIz");
  parent.SetU64("ppid", 1);
  Value::Map user;
  process.GetOrAddMap("user", user);
  user.SetU64("id", 1000);
  user.SetString("name", "builder");
  Value::Map group;
  user.GetOrAddMap("group", group);
  group.SetU64("id", 1000);
  group.SetString("name", "builder");
  Value::Map session;
  process.GetOrAddMap("session_leader", session);
  session.SetU64("pid", 40000);
  session.SetString("name", "sshd");
  session.SetString("entity_id", "MzE3ZjA1NjMtYjEyYi00YzdkLWE5ZmYtMDFhYmNkZWYwMTIz");
  Value::Map env;
  process.GetOrAddMap("env", env);
  env.SetString("PATH", "/usr/local/bin:/usr/bin:/bin");
  env.SetString("LANG", "C.UTF-8");
  env.SetString("HOME", "/home/builder");
  Value::Map elf;
  process.GetOrAddMap("elf", elf);
  elf.SetString("architecture", "x86-64");
  elf.SetString("byte_order", "little");
  elf.SetString("type", "dyn");
  elf.AppendU64("sections", 29);
  elf.AppendU64("sections", 31);
  Value::Map ecs;
  doc.GetOrAddMap("ecs", ecs);
  ecs.SetString("version", "8.10.0");
  Value::Map endpoint;
  doc.GetOrAddMap("Endpoint", endpoint);
  Value::Map policy;
  endpoint.GetOrAddMap("policy", policy);
  Value::Map applied;
  policy.GetOrAddMap("applied", applied);
  applied.SetString("id", "c3d4e5f6-a7b8-4c9d-8e0f-1a2b3c4d5e6f");
  applied.SetString("name", "Default Linux policy");
  applied.SetString("status", "success");
  applied.SetU64("version", 42);
}

std::string EventJson() {
  Value::Map doc;
  BuildEvent(doc, 1);
  return doc.ToJson();
}

// About 1 MB: the event repeated in a list.
std::string LargeJson() {
  Value::Map doc;
  for (int i = 0; i < 500; ++i) {
    Value::Map event;
    BuildEvent(event, static_cast<uint64_t>(i));
    doc.AppendMap("events", event);
  }
  return doc.ToJson();
}

int Collect(void* data, const char* bytes, size_t length) {
  static_cast<std::string*>(data)->append(bytes, length);
  return 0;
}

void BM_BuildEvent(benchmark::State& state) {
  uint64_t allocations = 0;
  uint64_t documents = 0;
  for (auto _ : state) {
    uint64_t before = gAllocations.load(std::memory_order_relaxed);
    Value::Map doc;
    BuildEvent(doc, documents);
    allocations += gAllocations.load(std::memory_order_relaxed) - before;
    ++documents;
    benchmark::DoNotOptimize(doc);
  }
  state.counters["allocs/doc"] = static_cast<double>(allocations) / static_cast<double>(documents);
  state.SetItemsProcessed(static_cast<int64_t>(documents));
}
BENCHMARK(BM_BuildEvent);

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
