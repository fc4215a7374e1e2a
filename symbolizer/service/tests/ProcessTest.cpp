// The frame-symbolizer program as a whole: exit statuses and one run against the test server.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "Executables.h"
#include "LeafFrames.h"
#include "TestServer.h"
#include "support/LocalHttp.h"
#include "support/Uploads.h"

namespace symbolizer {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::string TempPath(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/" + name + "." + std::to_string(getpid());
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class Program {
 public:
  // The service itself, or with a program in front (args[0] of the prefix) that runs it.
  explicit Program(std::vector<std::string> args, std::vector<std::string> prefix = {})
      : log_(TempPath("frame-symbolizer-" + std::to_string(++count_))) {
    args.insert(args.begin(), FRAME_SYMBOLIZER_PATH);
    args.insert(args.begin(), prefix.begin(), prefix.end());
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    unlink(log_.c_str());
  }
  void Signal(int signal) { kill(pid_, signal); }
  void SignalGroup(int signal) { kill(-pid_, signal); }
  // The exit status, or -1 when it did not end in time or ended by a signal.
  int Wait(std::chrono::seconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  std::string Output() const { return ReadAll(log_); }

 private:
  static inline int count_ = 0;
  std::string log_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

TEST(ProgramTest, ExitStatuses) {
  std::string badLimit = TempPath("bad-limit.yml");
  std::ofstream(badLimit) << "frame-symbolizer:\n  memory_limit: 10 parsecs\noutput:\n  trovex:\n    hosts: [\"http://127.0.0.1:1\"]\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* output;
  } cases[] = {
      {{"-h"}, 0, "-norvane"},
      {{"-no-such-flag"}, 2, "no-such-flag"},
      {{"-c", "/nonexistent/frame-symbolizer.yml"}, 1, "Failed to parse CLI flags"},
      {{"-c", badLimit}, 1, "unhandled size name: parsecs"},
      {{"-norvane"}, 1, "Failed to start service in Norvane Agent mode"},
  };
  for (const auto& c : cases) {
    Program program(c.args);
    EXPECT_EQ(program.Wait(), c.status) << c.args[0] << "\n" << program.Output();
    EXPECT_NE(program.Output().find(c.output), std::string::npos) << c.args[0] << "\n" << program.Output();
  }
  unlink(badLimit.c_str());
}

// The shipped example file, pointed at the test server: queued frames come back as stack-frame
// documents, the miss is queued again five minutes ahead, and SIGTERM flushes before exit 0.
TEST(ProgramTest, QueuedFramesBecomeStackFrameDocuments) {
  auto server = trovex::testserver::Server::Start();
  for (const char* alias : {kStackFramesIndex, kLeafFramesQueue}) server->SetAlias(alias, alias);
  symbols::FileID file{0x0102030405060708ULL, 0x1112131415161718ULL};
  // main in a.c over [0x1000, 0x1010): line 10 from 0x1000, 11 from 0x1004.
  std::string body = rangeQueryBody({symbols::FrameID{file, 0x1000}, symbols::FrameID{file, 0x1010}});
  auto ips = json::parse(body)["query"]["bool"]["filter"][0]["terms"]["Symbol.exec.pcrange"];
  json range = {{"Symbol.file.id", file.Base64()},   {"Symbol.function.name", "main"},
                {"Symbol.file.name", "a.c"},         {"Symbol.depth", 0},
                {"Symbol.linetable.base", 0x1000},   {"Symbol.linetable.length", 0x10},
                {"Symbol.linetable.offsets", "AAQ"}, {"Symbol.linetable.lines", "Cgs"},
                {"Symbol.exec.pcrange", {{"gte", ips[0]}, {"lt", ips[1]}}}};
  server->PutDocument("profiling-symbols-global", "r1", range.dump());
  symbols::FrameID hit1{file, 0x1002}, hit2{file, 0x1008}, miss{file, 0x3000};
  server->PutDocument(kLeafFramesQueue, "q1",
                      LeafFrameSymbolizationData({hit1, hit2, miss}, 0, std::chrono::system_clock::now() - 10min));

  std::string expvar = TempPath("frame-symbolizer-expvar.sock");
  Program program({"-c", std::string(NORVANE_SOURCE_DIR) + "/symbolizer/examples/frame-symbolizer.yml", "-E",
                   "output.trovex.hosts=" + server->Url(), "-http.host", "unix://" + expvar});
  // The taken entry is deleted before its frames are resolved and handed to the bulk indexer,
  // whose 4 s interval has not passed yet: only the shutdown's flush writes the documents.
  ASSERT_TRUE(WaitFor([&] { return !server->Document(kLeafFramesQueue, "q1"); })) << program.Output();
  // The expvar endpoint, placed by -http.host, carries the service's counters.
  std::string metrics = testing::HttpOverUnix(expvar, "/");
  EXPECT_NE(metrics.find("\"symbols_app.indexing.bulk_indexer_failure_count\": 0"), std::string::npos) << metrics;
  program.Signal(SIGTERM);
  ASSERT_EQ(program.Wait(), 0) << program.Output();
  EXPECT_NE(access(expvar.c_str(), F_OK), 0) << "the socket goes with the service";
  EXPECT_NE(program.Output().find("Stopping on exit signal"), std::string::npos) << program.Output();

  struct Expect {
    symbols::FrameID frame;
    int line;
  } hits[] = {{hit1, 10}, {hit2, 11}};
  for (const auto& h : hits) {
    auto doc = server->Document(kStackFramesIndex, h.frame.String());
    ASSERT_TRUE(doc) << h.frame.String() << "\n" << program.Output();
    auto parsed = json::parse(*doc);
    EXPECT_EQ(parsed["Stackframe.function.name"], json::array({"main"})) << *doc;
    EXPECT_EQ(parsed["Stackframe.file.name"], json::array({"a.c"})) << *doc;
    EXPECT_EQ(parsed["Stackframe.line.number"], json::array({h.line})) << *doc;
  }
  EXPECT_FALSE(server->Document(kStackFramesIndex, miss.String()));

  // The one queue entry left holds the miss alone, count 1, due in five minutes.
  ASSERT_EQ(server->DocumentCount(kLeafFramesQueue), 1u);
  json requeued;
  for (const auto& r : server->Requests()) {
    if (r.path.find("_bulk") == std::string::npos) continue;
    std::istringstream lines(r.body);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Symbolization.retries") != std::string::npos) requeued = json::parse(line);
    }
  }
  ASSERT_TRUE(requeued.is_object());
  EXPECT_EQ(requeued["Stacktrace.frame.id"], json::array({miss.String()}));
  EXPECT_EQ(requeued["Symbolization.retries"], 1);
  auto parseTime = [](const std::string& text) {
    std::tm tm{};
    strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    return std::chrono::system_clock::from_time_t(timegm(&tm));
  };
  auto ahead = parseTime(requeued["Symbolization.time.next"]) - parseTime(requeued["Time.created"]);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(ahead), 300s);
  auto created = parseTime(requeued["Time.created"]);
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - created), 60s);
}

// With the database hanging, the shutdown ends within its time-out and says what it dropped.
TEST(ProgramTest, ShutdownWithTheDatabaseGoneIsBounded) {
  auto server = trovex::testserver::Server::Start();
  for (const char* alias : {kStackFramesIndex, kLeafFramesQueue}) server->SetAlias(alias, alias);
  symbols::FileID file{0x0102030405060708ULL, 0x1112131415161718ULL};
  server->PutDocument(kLeafFramesQueue, "q1",
                      LeafFrameSymbolizationData({symbols::FrameID{file, 0x1002}}, 0, std::chrono::system_clock::now() - 10min));
  Program program({"-c", std::string(NORVANE_SOURCE_DIR) + "/symbolizer/examples/frame-symbolizer.yml", "-E",
                   "output.trovex.hosts=" + server->Url(), "-E", "frame-symbolizer.shutdown_timeout=1s"});
  ASSERT_TRUE(WaitFor([&] { return !server->Document(kLeafFramesQueue, "q1"); })) << program.Output();
  server->InjectFault(trovex::testserver::Fault::Delay(8s, -1));
  const auto start = std::chrono::steady_clock::now();
  program.Signal(SIGTERM);
  const int status = program.Wait(20s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(status, -1) << program.Output();
  EXPECT_LT(took, 5s) << program.Output();
  EXPECT_NE(program.Output().find("not written"), std::string::npos) << program.Output();
  server->ClearFaults();
}

// SIGTERM while a range upload is half in: the upload is undone before the exit; when the
// database hangs past the shutdown time-out, the last line names the upload and what it leaves.
TEST(ProgramTest, AnUploadCutByAStopIsUndoneOrNamed) {
  const symbols::FileID file{0x0102030405060708ULL, 0x1112131415161718ULL};
  const std::string body = testing::ManyRangesFile(3000, 150);
  for (const bool hang : {false, true}) {
    SCOPED_TRACE(hang ? "database hanging" : "database answering");
    auto server = trovex::testserver::Server::Start();
    for (const char* alias : {kStackFramesIndex, kLeafFramesQueue, kPrivateSymbolsIndex}) server->SetAlias(alias, alias);
    Program program({"-c", std::string(NORVANE_SOURCE_DIR) + "/symbolizer/examples/frame-symbolizer.yml", "-E",
                     "output.trovex.hosts=" + server->Url(), "-E",
                     std::string("frame-symbolizer.shutdown_timeout=") + (hang ? "1s" : "60s")});
    std::string address;
    ASSERT_TRUE(WaitFor([&] {
      const std::string out = program.Output();
      const auto at = out.find("Service listening on ");
      if (at == std::string::npos) return false;
      address = out.substr(at + 21, out.find_first_of("\"\n ", at + 21) - at - 21);
      return true;
    })) << program.Output();
    const int fd = testing::ConnectTcp(address);
    ASSERT_GE(fd, 0) << address;
    const std::string request = testing::UploadRequest(
        "/api/symbols-ranges", {"FileID: " + file.Base64(), "Authorization: APIKey key"}, body);
    const size_t part = request.size() - body.size() / 3;
    ASSERT_EQ(send(fd, request.data(), part, MSG_NOSIGNAL), ssize_t(part));
    ASSERT_TRUE(WaitFor([&] { return server->DocumentCount(kPrivateSymbolsIndex) > 0; })) << program.Output();
    if (hang) server->InjectFault(trovex::testserver::Fault::Delay(8s, -1));
    program.Signal(SIGTERM);
    const int status = program.Wait(90s);
    close(fd);
    const std::string out = program.Output();
    if (!hang) {
      EXPECT_EQ(status, 0) << out;
      EXPECT_EQ(server->DocumentCount(kPrivateSymbolsIndex), 0u) << out;
      EXPECT_NE(out.find("ranges that a failed upload of " + file.Base64() + " had written"), std::string::npos) << out;
      continue;
    }
    const size_t left = server->DocumentCount(kPrivateSymbolsIndex);
    const std::string named = "uploads cut short, with what they leave stored: ranges for " + file.Base64() + ": ";
    const auto at = out.find(named);
    ASSERT_NE(at, std::string::npos) << out;
    const uint64_t told = std::stoull(out.substr(at + named.size()));
    EXPECT_GT(told, 0u) << out;
    EXPECT_LE(told, left) << out;
    server->ClearFaults();
  }
}

// Under the fake management agent: configured by its units alone, HEALTHY on the output unit
// once running, STOPPING on the exit signal, exit 0.
TEST(ProgramTest, RunsUnderTheManagementAgent) {
  auto server = trovex::testserver::Server::Start();
  const std::string units = TempPath("fake-agent-units.json");
  std::ofstream(units) << json{{"units",
                                {{{"id", "in"}, {"type", "INPUT"}, {"state", "HEALTHY"}, {"configStateIdx", "1"},
                                  {"config", {{"type", "frame-symbolizer"},
                                              {"source", {{"frame-symbolizer", {{"host", "127.0.0.1:0"}}}}}}}},
                                 {{"id", "out"}, {"type", "OUTPUT"}, {"state", "HEALTHY"}, {"configStateIdx", "1"},
                                  {"config", {{"type", "trovex"}, {"source", {{"hosts", {server->Url()}}}}}}}}},
                               {"agentInfo", {{"id", "agent-7"}}}}
                              .dump();
  Program program({"-norvane"}, {FAKE_AGENT_PATH, units});
  ASSERT_TRUE(WaitFor([&] { return program.Output().find("Service listening on") != std::string::npos; })) << program.Output();
  EXPECT_NE(program.Output().find("Connected to Norvane-Agent (agent-7)"), std::string::npos) << program.Output();
  // HEALTHY follows the listening line; a signal right away can replace it before a check-in
  // carries it, and the agent prints what it saw only at its end.
  std::this_thread::sleep_for(500ms);
  program.SignalGroup(SIGINT);  // as Ctrl-C: the agent stays to print what it saw
  ASSERT_EQ(program.Wait(), 0) << program.Output();
  const std::string out = program.Output();
  const auto healthy = out.find(R"("id":"out","type":"OUTPUT","configStateIdx":"1","state":"HEALTHY","message":"Symbolization service is running")");
  const auto stopping = out.find(R"("id":"out","type":"OUTPUT","configStateIdx":"1","state":"STOPPING","message":"Stopping process")");
  EXPECT_NE(healthy, std::string::npos) << out;
  EXPECT_NE(stopping, std::string::npos) << out;
  EXPECT_LT(healthy, stopping) << out;
  unlink(units.c_str());
}

}  // namespace
}  // namespace symbolizer
