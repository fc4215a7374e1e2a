// The whole service as a user runs it: beside the fake management agent, which serves the
// default configuration of the repository, on a throw-away install in a private mount namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DataStreamDocument.h"
#include "DocumentLogging.h"
#include "FileClient.h"
#include "KeptHostId.h"
#include "LogStorage.h"
#include "System.h"
#include "UnicodeString.h"
#include "Value.h"
#include "support/ArtifactServer.h"
#include "support/FileApiServer.h"
#include "support/LoopbackServer.h"
#include "support/UnzipEntry.h"
#include "AgentRun.h"

namespace {

using namespace e2e;

constexpr const char* kOutput = "/opt/Norvane/Zivededi/output/documents.ndjson";
constexpr const char* kDocumentLog = "/opt/Norvane/Zivededi/state/documents";

struct Document {
  std::string line;
  Value::Map map;
};

// Every whole line of the output parsed; a line that is no JSON object fails the test. A last
// line without its end is one the running service is still writing (the torn-line test looks
// at the file's end itself). Parsing thousands of lines under the sanitizers took most of a
// wait's time, so the lines parsed before are kept while the file still begins with them.
std::vector<Document> ReadDocuments() {
  static std::string parsed;
  static std::vector<Document> kept;
  std::string whole = ReadWhole(kOutput);
  whole.erase(whole.rfind('\n') == std::string::npos ? 0 : whole.rfind('\n') + 1);
  if (whole.size() < parsed.size() || whole.compare(0, parsed.size(), parsed) != 0) {
    parsed.clear();
    kept.clear();
  }
  std::istringstream lines(whole.substr(parsed.size()));
  std::string line;
  while (std::getline(lines, line)) {
    Document document{line, {}};
    EXPECT_EQ(document.map.ParseJson(line, false), StatusCode::Success) << line;
    kept.push_back(std::move(document));
  }
  parsed = std::move(whole);
  std::vector<Document> documents;
  documents.reserve(kept.size());
  for (Document& d : kept) documents.push_back({d.line, d.map.Share()});
  return documents;
}

std::string Text(const Value::Map& map, const char* path) {
  std::string text;
  map.GetAtPath(path, text);
  return text;
}

uint64_t Number(const Value::Map& map, const char* path) {
  uint64_t number = 0;
  map.GetAtPath(path, number);
  return number;
}

std::vector<std::string> Texts(const Value::Map& map, const char* parent, const char* key) {
  Value::Map holder;
  std::vector<std::string> texts;
  if (map.GetAtPath(parent, holder) == StatusCode::Success) holder.GetStringVector(key, texts);
  return texts;
}

bool HasAction(const Value::Map& map, const std::string& action) {
  for (const std::string& a : Texts(map, "event", "action")) {
    if (a == action) return true;
  }
  return false;
}

struct LoggedLineSink {
  std::set<std::string> lines;
  bool strict = true;
};

StatusCode TakeLoggedLine(const uint8_t* payload, uint32_t length, const uint8_t*, int32_t* stop,
                          void* sink) {
  *stop = 0;
  if (length == 0) return StatusCode::Success;
  auto* into = static_cast<LoggedLineSink*>(sink);
  Comms::DataStreamDocument document;
  if (Comms::DataStreamDocument::Unpack(payload, length, document) != StatusCode::Success ||
      document.rejected || !document.is_event) {
    if (into->strict) ADD_FAILURE() << "the document log holds a record that is no event document";
    return StatusCode::Success;
  }
  std::string line = Comms::FileClient::LineOf(document);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  into->lines.insert(line);
  return StatusCode::Success;
}

// What the service's document log holds, each document as the file output writes it. Beside a
// running service (not strict) a copy is read, since loading removes a store that does not read
// as one, and a record still being written is passed over.
std::set<std::string> LoggedLines(bool strict = true) {
  LoggedLineSink sink;
  sink.strict = strict;
  std::string directory = kDocumentLog;
  if (!strict) {
    directory += "-copy";
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    std::filesystem::copy(kDocumentLog, directory, std::filesystem::copy_options::recursive, ignored);
  }
  UnicodeString identifier;
  size_t length = 0;
  const char* text = nullptr;
  if (System::GenerateSystemUuid(identifier) != StatusCode::Success ||
      (text = identifier.GetUtf8(false, &length)) == nullptr) {
    ADD_FAILURE() << "no host identifier for the document log's key";
    return sink.lines;
  }
  KeyInfo key;
  EXPECT_EQ(LogStorage::GenerateKey(std::string(text, length), DocumentLogging::kIvDigestByte, key),
            StatusCode::Success);
  LogStorage storage;
  const StatusCode loaded = storage.LoadExisting(directory, key);
  if (strict) {
    EXPECT_EQ(loaded, StatusCode::Success);
  }
  storage.ForEachStore(TakeLoggedLine, &sink);
  storage.CloseAll();
  if (!strict) {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
  return sink.lines;
}

// Each line is parsed once: a wait reads the whole log again on every poll.
std::vector<Document> LoggedDocuments() {
  // Null for a line that is no JSON object.
  static std::map<std::string, std::unique_ptr<Value::Map>> parsed;
  std::vector<Document> documents;
  for (const std::string& line : LoggedLines(false)) {
    const auto [at, fresh] = parsed.try_emplace(line);
    if (fresh) {
      auto map = std::make_unique<Value::Map>();
      if (map->ParseJson(line, false) == StatusCode::Success) at->second = std::move(map);
    }
    if (at->second) documents.push_back({line, at->second->Share()});
  }
  return documents;
}

// The lines at warning or above that the service logged before the configuration applied,
// but for those whose text and level are fixed and that name a condition of this machine or of
// the run rather than a fault of the service.
std::vector<std::string> StartUpAlarms(const std::string& log) {
  static const char* const kAlarmLevels[] = {": warning: ", ": error: ", ": critical: ",
                                             ": alert: ", ": emergency: "};
  static const char* const kConditions[] = {
      // No hardware identifier file the host id could use.
      "Failed to retrieve hardware id",
      // The virtual machine refuses the score even to root.
      "/oom_score_adj : Permission denied",
      // A process ended while the connection scan walked its descriptors.
      "] does not exist?!",
      // The state report of a start, until the configuration applies.
      "Zivededi is setting status to STARTING",
      // The agent's first configuration, before the channel holds its key.
      "Accepting a signed document without checking its signature: no key",
  };
  std::vector<std::string> alarms;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("Successfully applied policy") != std::string::npos) break;
    const auto inLine = [&](const char* text) { return line.find(text) != std::string::npos; };
    const bool alarm = std::any_of(std::begin(kAlarmLevels), std::end(kAlarmLevels), inLine);
    const bool known = std::any_of(std::begin(kConditions), std::end(kConditions), inLine);
    if (alarm && !known) alarms.push_back(line);
  }
  return alarms;
}

// What one workload did, and the tests of the documents that show it.
struct Workload {
  std::string tag;
  std::vector<pid_t> execs;
  std::string created, renamed;
  uint16_t listenPort = 0, clientPort = 0;
};

std::string Unique(const char* what) {
  static int count = 0;
  return std::string("e2e-") + what + "-" + std::to_string(getpid()) + "-" +
         std::to_string(time(nullptr)) + "-" + std::to_string(++count);
}

pid_t RunTrue(const std::string& argument) {
  pid_t pid = -1;
  RunToEnd({"/bin/true", argument.c_str()}, &pid);
  return pid;
}

void RunExecs(Workload& work, int count) {
  for (int i = 0; i < count; ++i) work.execs.push_back(RunTrue(work.tag));
}

void RunFiles(Workload& work) {
  work.created = std::string(kFiles) + "/" + work.tag + ".created";
  work.renamed = std::string(kFiles) + "/" + work.tag + ".renamed";
  const int fd = open(work.created.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "x", 1), 1);
  close(fd);
  ASSERT_EQ(rename(work.created.c_str(), work.renamed.c_str()), 0);
  ASSERT_EQ(unlink(work.renamed.c_str()), 0);
}

void RunLoopbackTcp(Workload& work) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  work.listenPort = ntohs(address.sin_port);
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  sockaddr_in local{};
  length = sizeof local;
  ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&local), &length), 0);
  work.clientPort = ntohs(local.sin_port);
  const int served = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(served, 0);
  ASSERT_EQ(write(client, "ping", 4), 4);
  char buffer[4];
  ASSERT_EQ(read(served, buffer, sizeof buffer), 4);
  close(client);
  close(served);
  close(listener);
}

// The documents of one workload found in the output so far, by what they show.
struct Found {
  std::set<pid_t> execs;
  bool created = false, renamed = false, deleted = false, connection = false, closed = false;
  std::string connectionLines;
  bool All(const Workload& work, bool network) const {
    return execs.size() == work.execs.size() && created == !work.created.empty() &&
           renamed == !work.created.empty() && deleted == !work.created.empty() &&
           (!network || (connection && closed));
  }
};

Found Look(const std::vector<Document>& documents, const Workload& work) {
  Found found;
  char* resolved = realpath("/bin/true", nullptr);
  const std::string executable = resolved != nullptr ? resolved : "/bin/true";
  free(resolved);
  for (const Document& d : documents) {
    const std::string index = Text(d.map, "@metadata.index");
    if (index == "logs-endpoint.events.process-default" && HasAction(d.map, "exec") &&
        Texts(d.map, "process", "args") == std::vector<std::string>{"/bin/true", work.tag}) {
      EXPECT_EQ(Text(d.map, "process.executable"), executable) << d.line;
      found.execs.insert(static_cast<pid_t>(Number(d.map, "process.pid")));
    }
    if (index == "logs-endpoint.events.file-default" && !work.created.empty()) {
      const std::string path = Text(d.map, "file.path");
      if (HasAction(d.map, "creation") && path == work.created) found.created = true;
      if (HasAction(d.map, "rename") && path == work.renamed &&
          Text(d.map, "file.Ext.original.path") == work.created) {
        found.renamed = true;
      }
      if (HasAction(d.map, "deletion") && path == work.renamed) found.deleted = true;
    }
    if (index == "logs-endpoint.events.network-default" && work.listenPort != 0) {
      const uint64_t source = Number(d.map, "source.port");
      const uint64_t destination = Number(d.map, "destination.port");
      const bool ours = (source == work.clientPort && destination == work.listenPort) ||
                        (source == work.listenPort && destination == work.clientPort);
      if (ours && Text(d.map, "network.transport") == "tcp" &&
          Text(d.map, "source.address") == "127.0.0.1" &&
          Text(d.map, "destination.address") == "127.0.0.1") {
        found.connection = true;
        // Alone or folded into the connection's own document, the end is there.
        if (HasAction(d.map, "disconnect_received")) found.closed = true;
        found.connectionLines += d.line + "\n";
      }
    }
  }
  for (pid_t pid : found.execs) {
    EXPECT_NE(std::find(work.execs.begin(), work.execs.end(), pid), work.execs.end())
        << "an exec document names pid " << pid << ", which the workload never started";
  }
  return found;
}

// Every line carries the index of its own data stream; event ids are counted.
std::map<std::string, int> CheckIndexesAndCountIds(const std::vector<Document>& documents) {
  std::map<std::string, int> ids;
  for (const Document& d : documents) {
    const std::string index = Text(d.map, "@metadata.index");
    EXPECT_EQ(index, Text(d.map, "data_stream.type") + "-" + Text(d.map, "data_stream.dataset") +
                         "-" + Text(d.map, "data_stream.namespace"))
        << d.line;
    if (Text(d.map, "event.kind") != "event") continue;
    const std::string category = Texts(d.map, "event", "category").empty()
                                     ? std::string()
                                     : Texts(d.map, "event", "category")[0];
    EXPECT_EQ(Text(d.map, "data_stream.dataset"), "endpoint.events." + category) << d.line;
    ++ids[Text(d.map, "event.id")];
  }
  return ids;
}

size_t Repeated(const std::map<std::string, int>& ids) {
  size_t repeated = 0;
  for (const auto& [id, count] : ids) repeated += static_cast<size_t>(count - 1);
  return repeated;
}

constexpr const char* kWorkFolder = "/opt/Norvane/Zivededi/state/response_actions";

std::set<std::string> KeysAt(const Value::Map& map, const char* path) {
  Value::Map holder;
  std::vector<std::string> keys;
  if (map.GetAtPath(path, holder) == StatusCode::Success) holder.GetKeys(keys);
  return {keys.begin(), keys.end()};
}

// The management side of three file actions in one start: a get-file of a file of the test, a
// put-file of a script that the file API serves, then an execute that runs the placed script.
// The policy names one host for the file API and the user artifacts, so the file API server
// serves the run's user artifacts too.
class FileActions {
 public:
  FileActions()
      : tag_(Unique("actions")),
        wanted_(std::string(kFiles) + "/" + tag_ + ".txt"),
        wantedText_("the wanted file of " + tag_ + "\n"),
        script_("#!/bin/sh\necho \"placed script ran in $PWD\"\n"),
        scriptOutput_(std::string("placed script ran in ") + kWorkFolder + "\n"),
        userArtifacts_(RunArtifacts::Load(2, NORVANE_RUN_ARTIFACTS)),
        server_(256, [this](const HttpSeen& seen, size_t) { return Serve(seen); }) {}

  // Writes the wanted file and the actions; the options name the server and the actions.
  RunOptions Prepare() {
    std::ofstream(wanted_, std::ios::binary) << wantedText_;
    const auto action = [&](const std::string& command, const std::string& parameters) {
      return R"({"id":")" + Id(command) + R"(","signed":{"data":{"agents":["local-agent"],)" +
             R"("data":{"command":")" + command + R"(","comment":")" + tag_ +
             R"(","parameters":)" + parameters + "}}}}";
    };
    // The platform sends execute once put-file has answered; this line waits for the placed
    // file instead, bounded by the action's own time-out.
    const std::string line = std::string("for i in $(seq 1500); do [ -x ./") + kScriptName +
                             " ] && break; sleep 0.1; done; ./" + kScriptName;
    const std::string actions =
        "[" + action("get-file", R"({"path":")" + wanted_ + R"("})") + "," +
        action("upload", R"({"file_name":")" + std::string(kScriptName) + R"(","file_id":")" +
                             ScriptId() + R"(","file_sha256":")" +
                             FileApiServer::Hex(FileApiServer::Sha256Raw(script_)) +
                             R"(","file_size":)" + std::to_string(script_.size()) +
                             R"(,"overwrite":false})") +
        "," + action("execute", R"({"command":")" + line + R"(","timeout":300})") + "]";
    std::ofstream(kActionsFile, std::ios::binary | std::ios::trunc) << actions;
    return {.fileApiUrl = server_.Url(), .fileApiKey = kApiKey, .actionsFile = kActionsFile};
  }

  // Every action response of the three, by command.
  std::map<std::string, std::vector<const Document*>> Responses(const std::vector<Document>& documents) const {
    std::map<std::string, std::vector<const Document*>> responses;
    for (const Document& d : documents) {
      const std::string id = Text(d.map, "EndpointActions.action_id");
      for (const char* command : kCommands) {
        if (id == Id(command)) responses[command].push_back(&d);
      }
    }
    return responses;
  }
  bool AllAnswered(const std::vector<Document>& documents) const {
    return Responses(documents).size() == std::size(kCommands);
  }

  // Each action answered once, successfully, with the keys of its result; what they name arrived.
  void Check(const std::vector<Document>& documents, const std::string& log) {
    const auto responses = Responses(documents);
    const auto uploads = Uploads();
    for (const char* command : kCommands) {
      SCOPED_TRACE(command);
      const auto found = responses.find(command);
      ASSERT_NE(found, responses.end());
      ASSERT_EQ(found->second.size(), 1u);
      const Value::Map& r = found->second[0]->map;
      const std::string& line = found->second[0]->line;
      EXPECT_EQ(Text(r, "EndpointActions.data.command"), command) << line;
      EXPECT_EQ(Text(r, "EndpointActions.data.comment"), tag_) << line;
      EXPECT_EQ(Text(r, "EndpointActions.data.output.content.code"), std::string("ra_") + command + "_success_done")
          << line;
      EXPECT_FALSE(r.Contains("error")) << line;
    }
    const Value::Map& got = responses.at("get-file")[0]->map;
    EXPECT_EQ(KeysAt(got, "EndpointActions.data.output.content"),
              (std::set<std::string>{"code", "zip_size", "contents"}));
    EXPECT_EQ(Text(got, "EndpointActions.data.output.content.contents[0].path"), wanted_);
    EXPECT_EQ(Text(got, "EndpointActions.data.output.content.contents[0].sha256"),
              FileApiServer::Hex(FileApiServer::Sha256Raw(wantedText_)));
    EXPECT_EQ(Number(got, "EndpointActions.data.output.content.contents[0].size"), wantedText_.size());
    const auto gotArchive = uploads.find(Id("get-file"));
    ASSERT_NE(gotArchive, uploads.end()) << "no get-file archive reached the file API";
    EXPECT_EQ(Number(got, "EndpointActions.data.output.content.zip_size"), gotArchive->second.bytes.size());
    EXPECT_EQ(UnzipEntry(gotArchive->second.path, tag_ + ".txt"), wantedText_);
    EXPECT_EQ(gotArchive->second.info,
              "action.id: " + Id("get-file") + "\nget-file --path \"" + wanted_ + "\" --comment \"" + tag_ + "\"");

    const Value::Map& put = responses.at("upload")[0]->map;
    EXPECT_EQ(KeysAt(put, "EndpointActions.data.output.content"),
              (std::set<std::string>{"code", "path", "disk_free_space"}));
    const std::string placed = std::string(kWorkFolder) + "/" + kScriptName;
    EXPECT_EQ(Text(put, "EndpointActions.data.output.content.path"), placed);
    int64_t free = -1;
    EXPECT_EQ(put.GetAtPath("EndpointActions.data.output.content.disk_free_space", free), StatusCode::Success);
    EXPECT_GT(free, 0);
    EXPECT_EQ(ReadWhole(placed), script_);
    struct stat placedStat{};
    ASSERT_EQ(stat(placed.c_str(), &placedStat), 0);
    EXPECT_NE(placedStat.st_mode & S_IXUSR, 0u);
    EXPECT_EQ(server_.Count("GET", "/api/hubrik/file/" + ScriptId()), 1u);

    const Value::Map& ran = responses.at("execute")[0]->map;
    EXPECT_EQ(KeysAt(ran, "EndpointActions.data.output.content"),
              (std::set<std::string>{"code", "stdout", "stdout_truncated", "stderr", "stderr_truncated",
                                     "shell", "shell_code", "cwd", "output_file_id", "zip_size",
                                     "output_file_stdout_truncated", "output_file_stderr_truncated"}));
    EXPECT_EQ(Text(ran, "EndpointActions.data.output.content.stdout"), scriptOutput_);
    EXPECT_EQ(Text(ran, "EndpointActions.data.output.content.stderr"), "");
    EXPECT_EQ(Text(ran, "EndpointActions.data.output.content.shell"), "bash");
    EXPECT_EQ(Text(ran, "EndpointActions.data.output.content.cwd"), kWorkFolder);
    int64_t code = -1;
    EXPECT_EQ(ran.GetAtPath("EndpointActions.data.output.content.shell_code", code), StatusCode::Success);
    EXPECT_EQ(code, 0);
    const auto output = uploads.find(Id("execute"));
    ASSERT_NE(output, uploads.end()) << "no execute archive reached the file API";
    EXPECT_EQ(Text(ran, "EndpointActions.data.output.content.output_file_id"), output->second.uploadId);
    EXPECT_EQ(Number(ran, "EndpointActions.data.output.content.zip_size"), output->second.bytes.size());
    EXPECT_EQ(UnzipEntry(output->second.path, "stdout"), scriptOutput_);
    EXPECT_EQ(output->second.info.rfind("action.id: " + Id("execute") + "\nexecute --command \"for i in", 0), 0u)
        << output->second.info;

    // The API key travels in the Authorization header of every file API request, and only there.
    size_t requests = 0;
    for (const HttpSeen& seen : server_.Seen()) {
      if (seen.target.rfind("/api/hubrik/", 0) != 0) continue;
      ++requests;
      EXPECT_EQ(HeaderValue(seen.head, "Authorization"), std::string("ApiKey ") + kApiKey) << seen.target;
    }
    EXPECT_GE(requests, 2u * 3u + 1u) << "two uploads of start, chunk and finish, and one download";
    EXPECT_EQ(log.find(kApiKey), std::string::npos) << "the API key is in the log";
  }

  // Once the service has ended: the channel acknowledged each action once, fake-agent says as
  // it ends, and no action was answered again.
  void CheckOnceAtTheEnd(const std::vector<Document>& documents, const std::string& log) const {
    const auto responses = Responses(documents);
    for (const char* command : kCommands) {
      SCOPED_TRACE(command);
      const auto found = responses.find(command);
      EXPECT_EQ(found == responses.end() ? 0u : found->second.size(), 1u);
      size_t acks = 0;
      std::istringstream lines(log);
      std::string line;
      while (std::getline(lines, line)) {
        if (line.rfind("fake-agent: action response ", 0) != 0 ||
            line.find("\"id\":\"" + Id(command) + "\"") == std::string::npos) {
          continue;
        }
        ++acks;
        EXPECT_EQ(line.find("\"status\":\"FAILED\""), std::string::npos) << line;
      }
      EXPECT_EQ(acks, 1u);
    }
  }

 private:
  static constexpr const char* kCommands[] = {"get-file", "upload", "execute"};
  static constexpr const char* kScriptName = "e2e-placed.sh";
  static constexpr const char* kActionsFile = "/opt/e2e-actions.json";
  static constexpr const char* kApiKey = "e2e-file-api-key";

  struct Upload {
    std::string uploadId, bytes, path, info;
  };

  std::string Id(const std::string& command) const { return tag_ + "-" + command; }
  std::string ScriptId() const { return tag_ + "-script"; }

  HttpReply Serve(const HttpSeen& seen) {
    if (seen.method != "GET") return {0, "", ""};
    if (seen.target == "/api/hubrik/file/" + ScriptId()) return {200, script_, ""};
    if (seen.target.rfind("/u/", 0) == 0) {
      const auto found = userArtifacts_.find(seen.target.substr(3));
      return found == userArtifacts_.end() ? HttpReply{404, "", ""} : HttpReply{200, found->second.content, ""};
    }
    return {0, "", ""};
  }

  // The finished uploads by the action id their upload.info names, each kept as a file for unzip.
  std::map<std::string, Upload> Uploads() {
    std::map<std::string, Upload> uploads;
    for (const auto& [id, bytes] : server_.Files()) {
      const std::string path = "/opt/e2e-" + id + ".zip";
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
      const std::string info = UnzipEntry(path, "upload.info");
      const std::string prefix = "action.id: ";
      const size_t end = info.find('\n');
      if (info.rfind(prefix, 0) != 0 || end == std::string::npos) continue;
      uploads[info.substr(prefix.size(), end - prefix.size())] = {id, bytes, path, info};
    }
    return uploads;
  }

  const std::string tag_, wanted_, wantedText_, script_, scriptOutput_;
  const std::map<std::string, ServedArtifact> userArtifacts_;
  FileApiServer server_;
};

// The start also plays the file actions of the management service (FileActions): they run
// beside the workload and are checked once its documents are in.
TEST_F(EndToEnd, TheWorkloadReachesTheOutputFileOnceAndAStopExitsZero) {
  const std::string log = "/opt/e2e-service.log";
  FileActions actions;
  auto run = Start(log, actions.Prepare());
  if (HasFailure()) return;
  // A healthy start reads as one: nothing at warning or above.
  for (const std::string& alarm : StartUpAlarms(ReadWhole(log))) ADD_FAILURE() << alarm;

  // The CPU limit holds the service in this test's own group, not the default one.
  ASSERT_TRUE(run->WaitForLog("applied aggregate CPU usage limit", kStartMs)) << ReadWhole(log);
  if (ReadWhole(log).find("Successfully applied aggregate CPU usage limit") != std::string::npos) {
    const std::string groups = ReadWhole("/proc/" + std::to_string(run->ServicePid()) + "/cgroup");
    EXPECT_NE(groups.find("/" + OwnGroupName() + "\n"), std::string::npos) << groups;
    EXPECT_EQ(groups.find(std::string("/") + "norvaneendpoint\n"), std::string::npos) << groups;
  }

  Workload work{Unique("first"), {}, {}, {}, 0, 0};
  RunExecs(work, 1);
  RunFiles(work);
  RunLoopbackTcp(work);

  std::vector<Document> documents;
  Found found;
  const bool all = WaitUntil(
      [&] {
        documents = ReadDocuments();
        found = Look(documents, work);
        return found.All(work, true);
      },
      kDocumentsMs);
  EXPECT_TRUE(all) << "exec " << found.execs.size() << "/" << work.execs.size() << ", created "
                   << found.created << ", renamed " << found.renamed << ", deleted "
                   << found.deleted << ", connection " << found.connection << ", closed "
                   << found.closed << "\n"
                   << found.connectionLines;
  EXPECT_EQ(Repeated(CheckIndexesAndCountIds(documents)), 0u);
  // Documents other than events take the output queue: the policy response is one.
  const auto response = std::find_if(documents.begin(), documents.end(), [](const Document& d) {
    return Text(d.map, "@metadata.index") == "metrics-endpoint.policy-default";
  });
  ASSERT_NE(response, documents.end());
  EXPECT_EQ(Text(response->map, "Zivededi.policy.applied.status"), "success") << response->line;

  EXPECT_TRUE(WaitUntil(
      [&] {
        documents = ReadDocuments();
        return actions.AllAnswered(documents);
      },
      kDocumentsMs))
      << ReadWhole(log);
  actions.Check(documents, ReadWhole(log));
  EXPECT_EQ(Repeated(CheckIndexesAndCountIds(documents)), 0u);

  run->SignalService(SIGTERM);
  ASSERT_TRUE(run->Wait(95000)) << "the service did not stop";
  EXPECT_EQ(run->ExitCode(), 0) << ReadWhole(log);
  actions.CheckOnceAtTheEnd(ReadDocuments(), ReadWhole(log));
  // Every component took its turn in the application: the agent saw the policy healthy.
  EXPECT_NE(ReadWhole(log).find(R"("id":"endpoint-default","configStateIdx":"1","state":"HEALTHY")"),
            std::string::npos);
}

// A process that still runs and a connection still open are held for their ends when the stop
// comes, and the alert the demonstration program raised just before the stop waits in the
// output's batch. The stop hands them over before the output and the document log stop, and its
// final send writes them: they are in the output once the service has ended, and the next start
// sends none of them again.
TEST_F(EndToEnd, WhatIsHeldForItsEndAtAStopIsSentBeforeTheServiceEnds) {
  const std::string demo = std::string(kFiles) + "/norvane-demo";
  ASSERT_EQ(RunToEnd({"/bin/cp", "/bin/sleep", demo.c_str()}), 0);
  const std::string log = "/opt/e2e-service-held-0.log";
  auto run = Start(log);
  if (HasFailure()) return;

  struct Sleeper {
    pid_t pid = -1;
    ~Sleeper() {
      if (pid <= 0) return;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    void Start(const char* path, const char* name) {
      pid = fork();
      if (pid != 0) return;
      execl(path, name, "300", static_cast<char*>(nullptr));
      _exit(127);
    }
  } sleeper, demoRun;
  sleeper.Start("/bin/sleep", "sleep");
  ASSERT_GT(sleeper.pid, 0);
  struct Descriptors {
    std::vector<int> fds;
    ~Descriptors() {
      for (int fd : fds) close(fd);
    }
  } held;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  held.fds.push_back(listener);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  held.fds.push_back(client);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  sockaddr_in local{};
  length = sizeof local;
  ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&local), &length), 0);
  const int served = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(served, 0);
  held.fds.push_back(served);
  Workload open{Unique("held"), {}, {}, {}, ntohs(address.sin_port), ntohs(local.sin_port)};

  const auto isSleeperExec = [&](const Document& d) {
    return Text(d.map, "@metadata.index") == "logs-endpoint.events.process-default" &&
           HasAction(d.map, "exec") && Number(d.map, "process.pid") == uint64_t(sleeper.pid);
  };
  const auto isDemoAlert = [&](const Document& d) {
    return Text(d.map, "event.kind") == "alert" && Text(d.map, "rule.id") == "run-demo-exec" &&
           Number(d.map, "process.pid") == uint64_t(demoRun.pid);
  };
  const auto count = [](const std::vector<Document>& documents, const auto& which) {
    return std::count_if(documents.begin(), documents.end(), which);
  };
  // File events are never held: once the marker's are out, what came before has passed the
  // enrichment and waits in the aggregators.
  Workload marker{Unique("marker"), {}, {}, {}, 0, 0};
  RunFiles(marker);
  ASSERT_TRUE(WaitUntil([&] { return Look(ReadDocuments(), marker).All(marker, false); },
                        kDocumentsMs));
  const std::vector<Document> beforeStop = ReadDocuments();
  EXPECT_EQ(count(beforeStop, isSleeperExec), 0)
      << "the exec left before the stop: nothing was held";
  EXPECT_FALSE(Look(beforeStop, open).connection) << "the connection left before the stop";

  // The match is logged once its alert is queued; the output's one-second batch still holds it.
  demoRun.Start(demo.c_str(), "norvane-demo");
  ASSERT_GT(demoRun.pid, 0);
  ASSERT_TRUE(run->WaitForLog("id:         run-demo-exec", kDocumentsMs)) << ReadWhole(log);
  run->SignalService(SIGTERM);
  ASSERT_TRUE(run->Wait(95000)) << "the service did not stop";
  EXPECT_EQ(run->ExitCode(), 0);
  run.reset();
  const std::vector<Document> stopped = ReadDocuments();
  EXPECT_EQ(count(stopped, isSleeperExec), 1);
  EXPECT_EQ(count(stopped, isDemoAlert), 1);
  EXPECT_TRUE(Look(stopped, open).connection);
  // The alert went through the document log on its way out.
  const std::set<std::string> logged = LoggedLines();
  for (const Document& d : stopped) {
    if (isDemoAlert(d)) {
      EXPECT_EQ(logged.count(d.line), 1u) << "not in the document log: " << d.line;
    }
  }

  run = Start("/opt/e2e-service-held-1.log");
  if (HasFailure()) return;
  Workload after{Unique("after-held"), {}, {}, {}, 0, 0};
  RunExecs(after, 1);
  std::vector<Document> documents;
  EXPECT_TRUE(WaitUntil(
      [&] {
        documents = ReadDocuments();
        return Look(documents, after).All(after, false);
      },
      kDocumentsMs));
  EXPECT_EQ(count(documents, isSleeperExec), 1) << "the held exec was sent again";
  EXPECT_EQ(count(documents, isDemoAlert), 1) << "the alert was sent again";

  run->SignalService(SIGTERM);
  ASSERT_TRUE(run->Wait(95000));
  EXPECT_EQ(run->ExitCode(), 0);
}

// Killed while it writes the output file under a steady workload, the service leaves no torn
// line behind it once started again, and what it had written stays the file's beginning.
TEST_F(EndToEnd, AKillDuringAWorkloadLeavesNoTornLineAfterTheRestart) {
  auto run = Start("/opt/e2e-service-torn-0.log");
  if (HasFailure()) return;
  Workload steady{Unique("steady"), {}, {}, {}, 0, 0};
  std::atomic<bool> stop{false};
  std::thread workload([&] {
    for (int i = 0; i < 2000 && !stop.load(); ++i) RunExecs(steady, 1);
  });
  const bool flowing = WaitUntil([&] { return !Look(ReadDocuments(), steady).execs.empty(); },
                                 kDocumentsMs);
  if (flowing) run->SignalService(SIGKILL);
  stop.store(true);
  workload.join();
  ASSERT_TRUE(flowing) << "no document of the workload reached the output";
  ASSERT_TRUE(run->Wait(95000));
  EXPECT_EQ(run->ExitCode(), 128 + SIGKILL);
  run.reset();
  const std::string before = ReadWhole(kOutput);
  const std::set<std::string> logged = LoggedLines();
  ASSERT_FALSE(logged.empty()) << "the killed service's document log holds nothing";

  run = Start("/opt/e2e-service-torn-1.log");
  if (HasFailure()) return;
  Workload after{Unique("after"), {}, {}, {}, 0, 0};
  RunExecs(after, 3);
  EXPECT_TRUE(WaitUntil([&] { return Look(ReadDocuments(), after).All(after, false); },
                        kDocumentsMs));
  run->SignalService(SIGTERM);
  ASSERT_TRUE(run->Wait(95000));
  EXPECT_EQ(run->ExitCode(), 0);
  // ReadDocuments fails the test on any line that is no whole document.
  const std::vector<Document> documents = ReadDocuments();
  const std::string whole = ReadWhole(kOutput);
  ASSERT_FALSE(whole.empty());
  EXPECT_EQ(whole.back(), '\n');
  const size_t kept = before.rfind('\n') + 1;
  EXPECT_EQ(whole.compare(0, kept, before, 0, kept), 0) << "the restart changed what was written";
  EXPECT_EQ(documents.size(), static_cast<size_t>(std::count(whole.begin(), whole.end(), '\n')));
  // Nothing the document log held at the kill is lost: each of its documents is a line.
  std::set<std::string> written;
  for (const Document& d : documents) written.insert(d.line);
  size_t missing = 0;
  for (const std::string& line : logged) {
    if (written.count(line) == 0 && ++missing <= 3) ADD_FAILURE() << "never written: " << line;
  }
  EXPECT_EQ(missing, 0u) << "of " << logged.size() << " logged documents";
}

// A restart of the local run, its keys kept as `make run` keeps them, finds its stored
// configuration and the manifest it names as valid as the first start did.
TEST_F(EndToEnd, ARestartWithTheKeptKeysRaisesNoAlarmBeforeThePolicyApplies) {
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    const std::string log = "/opt/e2e-service-kept-" + std::to_string(start) + ".log";
    auto run = Start(log, {.keptKeys = true});
    if (HasFailure()) return;
    for (const std::string& alarm : StartUpAlarms(ReadWhole(log))) ADD_FAILURE() << alarm;
    run->SignalService(SIGTERM);
    ASSERT_TRUE(run->Wait(95000));
    EXPECT_EQ(run->ExitCode(), 0);
  }
  struct stat kept{};
  ASSERT_EQ(stat("/opt/e2e-artifact-key.pem", &kept), 0);
  EXPECT_EQ(kept.st_mode & 07777, 0600u);
}

// Events accepted while the output is blocked survive the end of the service, killed or stopped,
// and are sent after its restart.
TEST_F(EndToEnd, AcceptedEventsAreSentAfterAKillOrAStopAndTheRestart) {
  const struct {
    const char* name;
    bool kill;
    int exitCode;
  } ends[] = {
      {"kill -9", true, 128 + SIGKILL},
      {"stop command", false, 0},
  };
  int started = 0;
  auto run = Start("/opt/e2e-service-0.log");
  if (HasFailure()) return;
  std::vector<Document> documents;
  for (const auto& end : ends) {
    SCOPED_TRACE(end.name);
    Workload first{Unique("kept"), {}, {}, {}, 0, 0};
    RunExecs(first, 1);
    ASSERT_TRUE(WaitUntil([&] { return Look(ReadDocuments(), first).All(first, false); },
                          kDocumentsMs));
    const std::string before = ReadWhole(kOutput);

    // A folder at the output's path: the file client fails and backs off.
    const std::string aside = std::string(kOutputFolder) + "/aside.ndjson";
    ASSERT_EQ(rename(kOutput, aside.c_str()), 0);
    ASSERT_EQ(mkdir(kOutput, 0700), 0);
    Workload second{Unique("replayed"), {}, {}, {}, 0, 0};
    RunExecs(second, 20);
    RunFiles(second);
    // Accepted means in the document log; on loaded cores that can take many seconds.
    ASSERT_TRUE(WaitUntil([&] { return Look(LoggedDocuments(), second).All(second, false); },
                          kDocumentsMs))
        << "the workload never reached the document log";
    if (end.kill) {
      run->SignalService(SIGKILL);
    } else {
      EXPECT_EQ(RunToEnd({NORVANE_ENDPOINT_BINARY, "stop"}), 0);
    }
    ASSERT_TRUE(run->Wait(95000));
    EXPECT_EQ(run->ExitCode(), end.exitCode);
    run.reset();
    ASSERT_EQ(rmdir(kOutput), 0);
    ASSERT_EQ(rename(aside.c_str(), kOutput), 0);

    run = Start("/opt/e2e-service-" + std::to_string(++started) + ".log");
    if (HasFailure()) return;
    Found found;
    EXPECT_TRUE(WaitUntil(
        [&] {
          documents = ReadDocuments();
          found = Look(documents, second);
          return found.All(second, false);
        },
        kDocumentsMs))
        << "exec " << found.execs.size() << "/" << second.execs.size() << ", created "
        << found.created << ", renamed " << found.renamed << ", deleted " << found.deleted;
    // No start erases the file: what the run before wrote is still its beginning.
    EXPECT_EQ(ReadWhole(kOutput).compare(0, before.size(), before), 0);
  }
  // At most the one batch in flight at each end comes twice.
  EXPECT_LE(Repeated(CheckIndexesAndCountIds(documents)), 2u * 3200u);

  run->SignalService(SIGTERM);
  ASSERT_TRUE(run->Wait(95000));
  EXPECT_EQ(run->ExitCode(), 0);
}

// The host facts of the envelope, read back from the output: every document names the host,
// and the metadata and metrics documents come after the policy and again on request.
TEST_F(EndToEnd, EveryDocumentCarriesTheHostFactsAndMetadataIsSentOnRequest) {
  const std::string log = "/opt/e2e-service-host.log";
  auto run = Start(log);
  if (HasFailure()) return;
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  std::string lowered = name;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  const auto count = [](const std::vector<Document>& documents, const char* action) {
    return std::count_if(documents.begin(), documents.end(),
                         [&](const Document& d) { return Text(d.map, "event.action") == action; });
  };
  std::vector<Document> documents;
  ASSERT_TRUE(WaitUntil(
      [&] {
        documents = ReadDocuments();
        return count(documents, "endpoint_metadata") >= 1 && count(documents, "endpoint_metrics") >= 1;
      },
      kDocumentsMs))
      << ReadWhole(log);
  EXPECT_TRUE(run->WaitForLog("Sending endpoint metadata, reason: policy changed", kStartMs));

  for (const Document& d : documents) {
    std::string shown = Text(d.map, "host.name");
    for (char& c : shown) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(shown, lowered) << d.line;
    const std::string index = Text(d.map, "@metadata.index");
    if (index.rfind("logs-endpoint.events.", 0) == 0) continue;
    // The documents about the agent itself carry the extended host section.
    EXPECT_EQ(Text(d.map, "host.hostname"), name) << d.line;
    EXPECT_FALSE(Text(d.map, "host.os.full").empty()) << d.line;
    EXPECT_FALSE(Text(d.map, "host.os.kernel").empty()) << d.line;
    EXPECT_FALSE(Text(d.map, "host.os.family").empty()) << d.line;
    EXPECT_FALSE(Texts(d.map, "host", "ip").empty()) << d.line;
  }
  const auto metadata = std::find_if(documents.begin(), documents.end(), [](const Document& d) {
    return Text(d.map, "event.action") == "endpoint_metadata";
  });
  ASSERT_NE(metadata, documents.end());
  EXPECT_EQ(Text(metadata->map, "Zivededi.status"), "enrolled") << metadata->line;
  EXPECT_EQ(Text(metadata->map, "Zivededi.policy.applied.status"), "success") << metadata->line;
  EXPECT_FALSE(Texts(metadata->map, "Zivededi", "capabilities").empty()) << metadata->line;

  // The local command asks for one more pair.
  const long before = count(documents, "endpoint_metadata");
  EXPECT_EQ(RunToEnd({NORVANE_ENDPOINT_BINARY, "send", "metadata"}), 0);
  EXPECT_TRUE(WaitUntil(
      [&] {
        documents = ReadDocuments();
        return count(documents, "endpoint_metadata") > before &&
               count(documents, "endpoint_metrics") > before;
      },
      kDocumentsMs))
      << ReadWhole(log);
  EXPECT_TRUE(run->WaitForLog("Sending endpoint metadata, reason: off-schedule send request", kStartMs));

  run->SignalService(SIGTERM);
  ASSERT_TRUE(run->Wait(95000)) << "the service did not stop";
  EXPECT_EQ(run->ExitCode(), 0) << ReadWhole(log);
}

// Where nothing identifies the host (no hardware id, no root device link, no /etc/machine-id,
// as in a minimal root), the service makes a host id of its own on its first start and finds it
// again on the next, and the document log of the first start reads back under its key.
TEST_F(EndToEnd, AHostWithoutAnyIdentifierStartsOnAnIdOfItsOwnAndKeepsIt) {
  std::ifstream mounts("/proc/self/mounts");
  std::string device, point, rest;
  while (mounts >> device >> point && std::getline(mounts, rest)) {
    if (point == "/" && device.find("overlay") != std::string::npos)
      GTEST_SKIP() << "an overlay root identifies the host by its layers";
  }
  const std::string empty = "/opt/e2e-empty";
  std::ofstream(empty).close();
  for (const char* hidden : {"/etc/machine-id", "/sys/class/dmi/id/product_uuid",
                             "/sys/devices/virtual/dmi/id/product_uuid", "/sys/hypervisor/uuid",
                             "/sys/devices/virtual/dmi/id/board_asset_tag"}) {
    if (access(hidden, F_OK) != 0) continue;
    ASSERT_EQ(mount(empty.c_str(), hidden, nullptr, MS_BIND, nullptr), 0)
        << hidden << ": " << strerror(errno);
  }
  if (access("/dev/disk", F_OK) == 0) {
    ASSERT_EQ(mount("norvane-e2e-disk", "/dev/disk", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
  }
  const std::string kept = "/opt/Norvane/Zivededi/state/host-id";
  std::string id;
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    const std::string log = "/opt/e2e-service-no-id-" + std::to_string(start) + ".log";
    auto run = Start(log);
    if (HasFailure()) return;
    const std::string logged = ReadWhole(log);
    EXPECT_EQ(logged.find("Failed to generate document log key"), std::string::npos);
    EXPECT_EQ(logged.find("made a host id of its own in " + kept) != std::string::npos, start == 0)
        << logged;
    EXPECT_EQ(logged.find("using the host id kept in " + kept) != std::string::npos, start == 1)
        << logged;
    struct stat info {};
    ASSERT_EQ(lstat(kept.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, 0u);
    if (start == 0) id = ReadWhole(kept);
    EXPECT_EQ(ReadWhole(kept), id);
    run->SignalService(SIGTERM);
    ASSERT_TRUE(run->Wait(95000)) << "the service did not stop";
    EXPECT_EQ(run->ExitCode(), 0) << ReadWhole(log);
  }
  KeptHostId::SetPath(kept);
  const std::set<std::string> logged = LoggedLines();
  KeptHostId::SetPath("");
  EXPECT_FALSE(logged.empty()) << "the document log does not read back under the kept id";
}

}  // namespace
