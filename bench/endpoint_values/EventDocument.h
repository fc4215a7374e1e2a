#pragma once

#include <cstdint>
#include <string>

#include "Value.h"

// The documents the JSON benchmarks share.
namespace bench_documents {

// A process event as the agent emits it: about a hundred keys, four levels deep, 2 KB of JSON.
inline void BuildEvent(Value::Map& doc, uint64_t sequence) {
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

inline std::string EventJson() {
  Value::Map doc;
  BuildEvent(doc, 1);
  return doc.ToJson();
}

// About 1 MB: the event repeated in a list.
inline std::string LargeJson() {
  Value::Map doc;
  for (int i = 0; i < 500; ++i) {
    Value::Map event;
    BuildEvent(event, static_cast<uint64_t>(i));
    doc.AppendMap("events", event);
  }
  return doc.ToJson();
}

}  // namespace bench_documents
