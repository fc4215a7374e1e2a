#pragma once

// Events read back from the event tests' recorded documents, and generated rule sets of the
// shapes real policies use, shared by the rules engine's benchmarks.

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Event.h"

namespace RuleMix {

inline std::string RecordedText(const char* file) {
  std::ifstream in(std::string(NORVANE_SOURCE_DIR) + "/endpoint/events/tests/data/documents/" +
                   file + ".json");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::shared_ptr<Event> FromText(const std::string& text, EventType type) {
  std::shared_ptr<Event> event;
  if (type == EventType::Process) event = MakeProcessEvent(false);
  if (type == EventType::File) event = MakeFileEvent(false);
  if (type == EventType::Network) event = MakeNetworkEvent(false);
  if (event->ReadKdsJson(text) != StatusCode::Success) return nullptr;
  return event;
}

inline std::shared_ptr<Event> Recorded(const char* file, EventType type) {
  return FromText(RecordedText(file), type);
}

// The recorded documents, each copied with other pids and names into a mix of 64 events.
inline std::vector<std::shared_ptr<Event>> RecordedMix() {
  const struct {
    const char* file;
    EventType type;
  } recorded[] = {{"process-exec-session-on", EventType::Process},
                  {"process-exec-session-off", EventType::Process},
                  {"process-fork-exec-end", EventType::Process},
                  {"process-exec-diagnostic", EventType::Process},
                  {"file-rename", EventType::File},
                  {"network-connection", EventType::Network}};
  std::vector<std::shared_ptr<Event>> events;
  for (int copy = 0; events.size() < 64; ++copy) {
    for (const auto& r : recorded) {
      std::shared_ptr<Event> event = Recorded(r.file, r.type);
      if (!event) return {};
      event->SetPid(1000 + copy);
      if (copy % 3 == 1) event->SetProcessName("name" + std::to_string(copy));
      events.push_back(event);
    }
  }
  return events;
}

// The end-to-end benchmark's workload as the engine sees it: per step an exec of /bin/true
// named by its index, or a file created, renamed and deleted in the bench folder, from a
// worker of a shell; now and then a connection. `count` events, ids and pids all distinct.
inline std::vector<std::shared_ptr<Event>> RoadMix(size_t count) {
  const std::string exec = RecordedText("process-exec-session-on");
  const std::string file = RecordedText("file-rename");
  const std::string network = RecordedText("network-connection");
  std::vector<std::shared_ptr<Event>> events;
  for (size_t i = 0; events.size() < count; ++i) {
    const std::string step = "e2ebench4242r1-" + std::to_string(i);
    // A connection comes from the last curl run, so the sequences of curl and a connection end.
    const size_t owner = i % 8 == 7 ? i - i % 24 : i;
    const int32_t pid = 20000 + static_cast<int32_t>(owner % 5000);
    std::shared_ptr<Event> event;
    if (i % 8 < 3) {
      event = FromText(exec, EventType::Process);
      if (!event) return {};
      auto& process = static_cast<ProcessEvent&>(*event);
      process.SetProcessName(i % 24 == 0 ? "curl" : "true");
      process.SetProcessPath(FileSystemPath(i % 24 == 0 ? "/usr/bin/curl" : "/bin/true"));
      process.SetArgs(TextList{i % 24 == 0 ? "curl" : "/bin/true", step});
      process.SetCommandLine((i % 24 == 0 ? "curl " : "/bin/true ") + step);
      process.SetParentProcessName(i % 5 == 0 ? "bash" : "bench_EndToEndBench");
      process.SetUniquePid("entity-" + std::to_string(pid));
    } else if (i % 8 < 7) {
      event = FromText(file, EventType::File);
      if (!event) return {};
      auto& changed = static_cast<FileEvent&>(*event);
      const std::string name = step + (i % 8 == 6 ? ".r" : ".c");
      changed.SetFilePath(FileSystemPath("/opt/bench-files/" + name));
      changed.SetFileName(name);
      changed.SetProcessName("bench_EndToEndBench");
      changed.SetUniquePid("entity-" + std::to_string(pid));
    } else {
      event = FromText(network, EventType::Network);
      if (!event) return {};
      auto& connection = static_cast<NetworkEvent&>(*event);
      connection.SetDestinationIpAddress("10." + std::to_string(i % 7) + "." +
                                         std::to_string(i % 250) + ".9");
      connection.SetProcessName(i % 16 == 7 ? "curl" : "sshd");
      connection.SetDestinationPort(i % 16 == 7 ? 443 : 22);
      connection.SetUniquePid("entity-" + std::to_string(pid));
    }
    event->SetPid(pid);
    event->SetTimestamp(133800000000000000ull + i * 10000);  // a millisecond apart
    event->ApplyDefaults(true);
    events.push_back(event);
  }
  return events;
}

// n rules mixing equality, wildcards, in-lists, caseless in~ and ":", argument in-lists,
// string calls, cidrmatch and sequences by entity with a maxspan. Ten of the first hundred
// name what a few events of the road mix carry (mostly the curl runs and their connections),
// so rules match now and then, as detections do; more rules add none.
inline std::vector<std::pair<std::string, std::string>> RealisticRules(int n) {
  std::vector<std::pair<std::string, std::string>> rules;
  for (int i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    const bool hit = i % 10 == 3 && i < 100;
    std::string text;
    switch (i % 12) {
      case 0:
        text = "process where process.name == \"" +
               (hit ? std::string("curl") : "tool" + k) + "\"";
        break;
      case 1:
        text = "process where process.executable like~ \"" +
               (hit ? std::string("/USR/BIN/CURL*") : "/opt/app" + k + "/*") + "\"";
        break;
      case 2:
        text = "process where process.name in (\"a" + k + "\", \"b" + k + "\", \"" +
               (hit ? "curl" : "c" + k) + "\")";
        break;
      case 3:
        text = "process where process.name in~ (\"Nc" + k + "\", \"" +
               (hit ? std::string("CURL") : "Socat" + k) + "\", \"ncat" + k + "\")";
        break;
      case 4:
        text = "file where file.name : \"" + (hit ? std::string("*R1-1?0.R") : "*.evil" + k) + "\"";
        break;
      case 5:
        text = "process where process.args in (\"--pass" + k + "\", \"-e" + k + "\", \"" +
               (hit ? "e2ebench4242r1-" + std::to_string(i * 3) : "--token" + k) + "\")";
        break;
      case 6:
        text = "network where cidrmatch(destination.ip, \"" +
               (hit ? std::string("10.3.0.0/16") : "172." + std::to_string(16 + i % 16) + "." +
                                                       std::to_string(i % 250) + ".0/24") +
               "\")";
        break;
      case 7:
        text = "process where stringcontains~(process.command_line, \"" +
               (hit ? std::string("CURL E2E") : "base64 -d" + k) + "\")";
        break;
      case 8:
        text = "file where startswith(file.path, \"" +
               (hit ? std::string("/opt/bench-files/e2ebench4242r1-10") : "/etc/cron" + k + "/") + "\")";
        break;
      case 9:
        text = "process where endswith(process.executable, \"" +
               (hit ? std::string("/curl") : "/miner" + k) + "\") and process.parent.name != \"x\"";
        break;
      case 10:
        text = "process where process.args : \"" +
               (hit ? std::string("*R1-77*") : "*--rev" + k + "*") + "\"";
        break;
      default:
        text = "sequence by process.entity_id with maxspan=30s [process where process.name == \"" +
               (hit ? std::string("curl") : "s" + k) + "\"] [network where destination.port == " +
               std::to_string(hit ? 443 : 10000 + i) + "]";
    }
    rules.emplace_back("r" + k, text);
  }
  return rules;
}

// The rules as one engine artifact.
inline std::string Artifact(const std::vector<std::pair<std::string, std::string>>& rules) {
  std::string artifact = "{\"rules\":[";
  bool first = true;
  for (const auto& [id, text] : rules) {
    std::string quoted;
    for (char c : text) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    artifact += std::string(first ? "" : ",") + "{\"rule\":{\"id\":\"" + id + "\",\"name\":\"" +
                id + "\"},\"query\":\"" + quoted + "\"}";
    first = false;
  }
  return artifact + "]}";
}

}  // namespace RuleMix
