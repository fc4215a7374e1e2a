#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AgentGlobals.h"
#include "ExecuteResponseAction.h"
#include "Hash.h"
#include "HubrikFileApi.h"
#include "InstallPaths.h"
#include "ResponseActionsState.h"
#include "TransactionStore.h"
#include "Value.h"
#include "support/FileApiServer.h"
#include "support/LogCapture.h"
#include "support/ResponseActionsFixture.h"
#include "support/ScratchDir.h"
#include "support/UnzipEntry.h"

namespace {

using ExecuteResponseAction::ExecuteTransaction;

constexpr int64_t kExecuteReceived = 1765000000;

std::vector<std::string> ExecuteFolderNames(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool ExecuteLogHas(const LogCapture& log, const std::string& part) {
  for (const std::string& line : log.Lines())
    if (line.find(part) != std::string::npos) return true;
  return false;
}

// Gone, or a zombie waiting for its new parent.
bool ExecuteProcessDead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool ExecuteWaitFor(const std::function<bool()>& condition, int seconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class ExecuteTest : public ResponseActionsFixture {
 protected:
  void SetUp() override {
    ResponseActionsFixture::SetUp();
    ExecuteResponseAction::ResetForTest();
    ResponseActions::State().timings.uploadWaitMs = 5;
    ResponseActions::State().timings.uploadTestModeWaitMs = 5;
  }
  void TearDown() override {
    // Jobs end on the stop flag.
    ResponseActions::State().stopFlag.store(true);
    ExecuteResponseAction::ResetForTest();
    ResponseActionsFixture::TearDown();
  }

  void Handle(const std::string& id, const std::string& line, uint64_t timeout = 30,
              bool valid = true) {
    ExecuteResponseAction::Handle("execute", "why", id, kExecuteReceived, line, timeout, valid);
  }

  // A stored state-2 transaction of its own directory.
  std::unique_ptr<ExecuteTransaction> Stored(const std::string& line, uint64_t timeout = 30) {
    auto transaction = std::make_unique<ExecuteTransaction>();
    std::string type;
    EXPECT_EQ(ResponseActions::MakeTypeDirectory("execute", type), 0);
    const std::string id = "exec-" + std::to_string(++made_);
    EXPECT_EQ(ResponseActions::MakeTransactionDirectory("execute", type, id, false,
                                                        transaction->directory),
              0);
    transaction->state = 2;
    transaction->actionId = id;
    transaction->commandLine = line;
    transaction->timeout = timeout;
    transaction->comment = "note";
    transaction->startedAt = "2026-12-16T09:00:00Z";
    EXPECT_EQ(ResponseActions::SaveState(*transaction), 0);
    return transaction;
  }

  static std::string TypeDirectory() { return InstallLib::GetStateDirectory() + "execute"; }

  // A work folder that cannot be made: its name is a link to nowhere.
  void BreakWorkDirectory() {
    std::filesystem::remove_all(ResponseActions::WorkDirectory());
    std::filesystem::create_symlink(files / "absent/deeper", ResponseActions::WorkDirectory());
  }

  // Passes of the process thread until the condition holds.
  bool PassUntil(const std::function<bool()>& condition) {
    return ExecuteWaitFor([&] {
      ExecuteResponseAction::ProcessPass();
      return condition();
    });
  }

  ScratchDir files;
  size_t made_ = 0;
};

// The response carries the last 2048 bytes of each stream, the archive all of it; the line runs
// in the work folder with nothing on its standard input.
TEST_F(ExecuteTest, TheCommandRunsInTheWorkFolderAndItsOutputIsPacked) {
  ASSERT_EQ(ResponseActions::CreateWorkDirectory(), 0);
  const std::string work = ResponseActions::WorkDirectory();
  std::filesystem::create_directories(work + "/placed");
  std::ofstream(work + "/placed/tool.txt") << "placed file\n";
  std::string numbers;
  for (int i = 1; i <= 600; ++i) {
    char word[8];
    std::snprintf(word, sizeof word, "%04d ", i);
    numbers += word;
  }
  ASSERT_EQ(numbers.size(), 3000u);
  struct Case {
    const char* name;
    std::string line;
    std::string out;
    std::string err;
    int32_t code;
  };
  const std::vector<Case> cases = {
      {"3000 bytes", "for i in $(seq 1 600); do printf '%04d ' $i; done", numbers, "", 0},
      {"both streams and an exit code", "echo out; echo err >&2; exit 3", "out\n", "err\n", 3},
      {"relative cd", "cd placed && cat tool.txt && pwd", "placed file\n" + work + "/placed\n", "", 0},
      {"stdin is empty", "cat; echo end", "end\n", "", 0},
      {"2048 bytes exactly", "head -c 2048 /dev/zero | tr '\\0' e >&2", "", std::string(2048, 'e'), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto transaction = Stored(c.line);
    ASSERT_EQ(ExecuteResponseAction::RunCommand(*transaction), 0);
    const auto tail = [](const std::string& text) {
      return text.size() > 2048 ? text.substr(text.size() - 2048) : text;
    };
    EXPECT_EQ(transaction->stdoutText, tail(c.out));
    EXPECT_EQ(transaction->stdoutTruncated, c.out.size() > 2048);
    EXPECT_EQ(transaction->stderrText, tail(c.err));
    EXPECT_EQ(transaction->stderrTruncated, c.err.size() > 2048);
    EXPECT_EQ(transaction->zipStdoutSize, c.out.size());
    EXPECT_EQ(transaction->zipStderrSize, c.err.size());
    EXPECT_FALSE(transaction->zipStdoutTruncated);
    EXPECT_FALSE(transaction->zipStderrTruncated);
    EXPECT_EQ(transaction->shellCode, c.code);
    EXPECT_EQ(transaction->shell, "bash");
    EXPECT_EQ(transaction->cwd, work);
    EXPECT_EQ(transaction->state, 3u);

    const std::string zip = transaction->directory + "/upload.zip";
    EXPECT_EQ(ExecuteFolderNames(transaction->directory),
              (std::vector<std::string>{"state.json", "upload.zip"}));
    EXPECT_EQ(UnzipEntry(zip, "stdout"), c.out);
    EXPECT_EQ(UnzipEntry(zip, "stderr"), c.err);
    EXPECT_EQ(UnzipEntry(zip, "upload.info"),
              "action.id: " + transaction->actionId + "\nexecute --command \"" + c.line +
                  "\" --timeout 30 --comment \"note\"");
    EXPECT_EQ(transaction->zipSize, std::filesystem::file_size(zip));
    DigestSet digests;
    ASSERT_EQ(Hash::HashFile(zip, digests, false, false, true), 0);
    EXPECT_EQ(transaction->zipSha256, digests.sha256);

    // State 3 on disk reads back as it was, without the command line.
    Value::Map stored;
    ASSERT_EQ(ResponseActions::LoadStateFile(transaction->directory, stored), 0);
    const std::string json = stored.ToJson();
    EXPECT_EQ(json.find("\"command\""), std::string::npos);
    ExecuteTransaction reread;
    ASSERT_EQ(reread.FromMap(stored), 0);
    EXPECT_EQ(reread.stdoutText, transaction->stdoutText);
    EXPECT_EQ(reread.shellCode, c.code);
    EXPECT_EQ(reread.zipSha256, transaction->zipSha256);
    EXPECT_EQ(reread.cwd, work);
  }
}

// A run that does not finish leaves no output files and no archive behind.
TEST_F(ExecuteTest, FailedRunsReturnTheirStatus) {
  struct Case {
    const char* name;
    std::function<void()> setUp;
    std::string line;
    uint64_t timeout;
    int32_t status;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"bash missing", [this] { ExecuteResponseAction::SetShellPath(files / "no-bash"); }, "true", 30,
       StatusCode::NotFound, "no-bash not found"},
      {"no work folder", [this] { BreakWorkDirectory(); }, "true", 30, StatusCode::IoError,
       "failed: I/O error"},
      {"time-out", [] {}, "sleep 30", 1, StatusCode::ProcessingTimedOut, "failed: Processing timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecuteResponseAction::SetShellPath(ExecuteResponseAction::kDefaultShell);
    std::filesystem::remove_all(ResponseActions::WorkDirectory());
    c.setUp();
    auto transaction = Stored(c.line, c.timeout);
    LogCapture log;
    EXPECT_EQ(ExecuteResponseAction::RunCommand(*transaction), c.status);
    EXPECT_TRUE(ExecuteLogHas(log, c.logged));
    EXPECT_EQ(ExecuteFolderNames(transaction->directory), (std::vector<std::string>{"state.json"}));
  }
}

// The time-out kills the command's whole group, a child the shell left running too.
TEST_F(ExecuteTest, TheTimeOutKillsTheGrandchildToo) {
  auto transaction = Stored("sleep 60 & echo $! > grandchild; wait", 1);
  EXPECT_EQ(ExecuteResponseAction::RunCommand(*transaction), StatusCode::ProcessingTimedOut);
  std::ifstream pidFile(ResponseActions::WorkDirectory() + "/grandchild");
  pid_t grandchild = 0;
  ASSERT_TRUE(pidFile >> grandchild);
  ASSERT_GT(grandchild, 1);
  EXPECT_TRUE(ExecuteWaitFor([grandchild] { return ExecuteProcessDead(grandchild); }, 10));
}

// What the handler answers at once; an accepted action waits in state 2 on disk, its command
// line in memory only.
TEST_F(ExecuteTest, AdmissionStoresTheActionOrAnswersAtOnce) {
  struct Case {
    std::string id;
    std::string line;
    bool valid;
    std::string code;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"missing parameters", "true", false, "ra_execute_error_invalid-input"},
      {"empty line", "", true, "ra_execute_error_invalid-input"},
      {"../escape", "true", true, "ra_execute_error_failure"},
      {"accepted", "echo secret-line", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const size_t before = Responses().size();
    Handle(c.id, c.line, 30, c.valid);
    const auto responses = Responses();
    ASSERT_EQ(responses.size(), before + (c.code.empty() ? 0 : 1));
    if (!c.code.empty()) {
      EXPECT_EQ(CodeOf(responses.back()), c.code);
    }
  }
  EXPECT_EQ(ExecuteResponseAction::PendingCount(), 1u);
  EXPECT_FALSE(std::filesystem::exists(InstallLib::GetStateDirectory() + "escape"));
  const std::vector<std::string> stored = ExecuteFolderNames(TypeDirectory());
  ASSERT_EQ(stored, (std::vector<std::string>{"accepted"}));
  Value::Map map;
  ASSERT_EQ(ResponseActions::LoadStateFile(TypeDirectory() + "/accepted", map), 0);
  uint32_t state = 0;
  uint64_t timeout = 0;
  EXPECT_EQ(map.GetU32("state", state), 0);
  EXPECT_EQ(map.GetU64("timeout", timeout), 0);
  EXPECT_EQ(state, 2u);
  EXPECT_EQ(timeout, 30u);
  const std::string json = map.ToJson();
  EXPECT_EQ(json.find("secret-line"), std::string::npos);
}

// Twelve at once: one job starts per pass up to ten; the eleventh waits for a pass that
// collected a finished job. Ten running refuse another action, ten archives waiting too.
TEST_F(ExecuteTest, TwelveQueuedRunTenAtATime) {
  ASSERT_EQ(ResponseActions::CreateWorkDirectory(), 0);
  const std::string line = "while [ ! -e release ]; do sleep 0.05; done; echo ran";
  for (int i = 0; i < 12; ++i) Handle("queued-" + std::to_string(i), line);
  EXPECT_TRUE(Responses().empty());
  EXPECT_EQ(ExecuteResponseAction::PendingCount(), 12u);
  for (size_t pass = 1; pass <= 10; ++pass) {
    ExecuteResponseAction::ProcessPass();
    EXPECT_EQ(ExecuteResponseAction::JobCount(), pass);
    EXPECT_EQ(ExecuteResponseAction::PendingCount(), 12 - pass);
  }
  ExecuteResponseAction::ProcessPass();
  EXPECT_EQ(ExecuteResponseAction::JobCount(), 10u);
  EXPECT_EQ(ExecuteResponseAction::PendingCount(), 2u);
  Handle("too-many", line);
  ASSERT_EQ(Responses().size(), 1u);
  EXPECT_EQ(CodeOf(Responses().back()), "ra_execute_error_to-many-requests");

  ASSERT_TRUE(std::ofstream(ResponseActions::WorkDirectory() + "/release") << "release");
  ASSERT_TRUE(PassUntil([] { return ExecuteResponseAction::UploadCount() > 0; }));
  // The pass that collected the first finished job started nothing before it.
  EXPECT_EQ(ExecuteResponseAction::PendingCount(), 2u);
  ExecuteResponseAction::ProcessPass();
  EXPECT_EQ(ExecuteResponseAction::PendingCount(), 1u);
  ASSERT_TRUE(PassUntil([] {
    return ExecuteResponseAction::UploadCount() == 12 && ExecuteResponseAction::JobCount() == 0;
  }));
  EXPECT_EQ(ExecuteResponseAction::PendingCount(), 0u);
  Handle("quota", line);
  ASSERT_EQ(Responses().size(), 2u);
  EXPECT_EQ(CodeOf(Responses().back()), "ra_execute_error_disk-quota");
}

// A job's failure is the action's answer: a time-out as such, anything else as failed
// processing; the directory goes with the answer.
TEST_F(ExecuteTest, FailedJobsAreAnsweredByKind) {
  struct Case {
    const char* name;
    std::function<void()> setUp;
    std::string line;
    uint64_t timeout;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"time-out", [] {}, "sleep 30", 1, "ra_execute_error_processing-timeout"},
      {"I/O error", [this] { BreakWorkDirectory(); }, "true", 30, "ra_execute_error_processing"},
      {"bash missing", [this] { ExecuteResponseAction::SetShellPath(files / "no-bash"); }, "true", 30,
       "ra_execute_error_processing"},
  };
  size_t answered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecuteResponseAction::SetShellPath(ExecuteResponseAction::kDefaultShell);
    std::filesystem::remove_all(ResponseActions::WorkDirectory());
    c.setUp();
    const std::string id = "job-" + std::to_string(answered);
    Handle(id, c.line, c.timeout);
    ASSERT_TRUE(PassUntil([&] { return Responses().size() > answered; }));
    ++answered;
    EXPECT_EQ(CodeOf(Responses().back()), c.code);
    EXPECT_EQ(Field(Responses().back(), "EndpointActions.action_id"), id);
    EXPECT_EQ(ExecuteResponseAction::UploadCount(), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(TypeDirectory()));
  }
}

// A restart: a command that may have run is answered as interrupted and not run again, packed
// output is uploaded (also when its upload had begun), a finished upload is answered; broken
// states and stray files are handled without an answer.
TEST_F(ExecuteTest, StoredTransactionsResumeWhereTheyStood) {
  auto interrupted = Stored("touch ran-again");
  auto packed = Stored("echo packed");
  ASSERT_EQ(ExecuteResponseAction::RunCommand(*packed), 0);
  packed->serverBusyCount = 2;
  ASSERT_EQ(ResponseActions::SaveState(*packed), 0);
  auto uploaded = Stored("echo uploaded");
  ASSERT_EQ(ExecuteResponseAction::RunCommand(*uploaded), 0);
  ASSERT_EQ(uploaded->CountFailure(ResponseActions::Done, "file-9"), 0);
  ASSERT_EQ(uploaded->state, 4u);
  auto unpacked = Stored("true");
  unpacked->state = 3;  // no archive facts
  ASSERT_EQ(ResponseActions::SaveState(*unpacked), 0);
  auto lost = Stored("echo lost");
  ASSERT_EQ(ExecuteResponseAction::RunCommand(*lost), 0);
  lost->state = 4;  // finished without a file id
  ASSERT_EQ(ResponseActions::SaveState(*lost), 0);
  auto later = Stored("true");
  {
    Value::Map map;
    ASSERT_EQ(later->ToMap(map), 0);
    ASSERT_EQ(map.SetU32("version", 2), 0);
    std::ofstream(later->directory + "/state.json", std::ios::trunc) << map.ToJson();
  }
  const std::string stray = files.Put("x", "");
  std::filesystem::copy_file(stray, TypeDirectory() + "/stray");

  LogCapture log;
  ASSERT_EQ(ExecuteResponseAction::ResumeTransactions(), 0);
  EXPECT_TRUE(ExecuteLogHas(log, "Unexpected file in 'execute' state directory: stray"));
  EXPECT_TRUE(std::filesystem::exists(TypeDirectory() + "/stray"));
  const auto responses = Responses();
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(CodeOf(responses[0]), "ra_execute_error_processing-interrupted");
  EXPECT_EQ(Field(responses[0], "EndpointActions.action_id"), interrupted->actionId);
  for (const auto* gone : {&interrupted, &unpacked, &lost, &later})
    EXPECT_FALSE(std::filesystem::exists((*gone)->directory)) << (*gone)->actionId;
  EXPECT_EQ(ExecuteResponseAction::PendingCount(), 0u);
  EXPECT_EQ(ExecuteResponseAction::UploadCount(), 2u);
  for (int i = 0; i < 3; ++i) ExecuteResponseAction::ProcessPass();
  EXPECT_EQ(ExecuteResponseAction::JobCount(), 0u);
  EXPECT_FALSE(std::filesystem::exists(ResponseActions::WorkDirectory() + "/ran-again"));

  // Listing order decides who goes first; the uploaded one needs no request.
  FileApiServer server(64);
  UseServer(server);
  EXPECT_TRUE(ExecuteResponseAction::UploadNext());
  EXPECT_TRUE(ExecuteResponseAction::UploadNext());
  EXPECT_FALSE(ExecuteResponseAction::UploadNext());
  const auto answered = Responses();
  ASSERT_EQ(answered.size(), 3u);
  std::vector<std::string> ids;
  for (size_t i = 1; i < answered.size(); ++i) {
    EXPECT_EQ(CodeOf(answered[i]), "ra_execute_success_done");
    ids.push_back(Field(answered[i], "EndpointActions.data.output.content.output_file_id"));
  }
  std::sort(ids.begin(), ids.end());
  ASSERT_EQ(server.Files().size(), 1u);
  EXPECT_EQ(ids, (std::vector<std::string>{"file-9", server.Files().begin()->first}));
  EXPECT_EQ(UnzipEntry(files.Put("got.zip", server.Files().begin()->second), "stdout"),
            "packed\n");
}

// Admitted, run, uploaded and answered once with every result key; the folder is gone and the
// file API holds the archive the response describes.
TEST_F(ExecuteTest, AnActionEndsInOneResponseWithItsResult) {
  FileApiServer server(64);
  UseServer(server);
  AgentGlobals::Instance().HostName.Set(std::string("host-3"));
  const std::string line = "printf out; printf err >&2; exit 3";
  Handle("golden", line, 20);
  ASSERT_TRUE(PassUntil([] { return ExecuteResponseAction::UploadCount() == 1; }));
  EXPECT_TRUE(ExecuteResponseAction::UploadNext());
  AgentGlobals::Instance().HostName.Set(std::string());

  const auto responses = Responses();
  ASSERT_EQ(responses.size(), 1u);
  Value::Map content;
  ASSERT_EQ(responses[0].GetAtPath("EndpointActions.data.output.content", content), 0);
  std::vector<std::string> keys;
  content.GetKeys(keys);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "cwd", "output_file_id",
                                            "output_file_stderr_truncated",
                                            "output_file_stdout_truncated", "shell", "shell_code",
                                            "stderr", "stderr_truncated", "stdout",
                                            "stdout_truncated", "zip_size"}));
  const auto uploadedFiles = server.Files();
  ASSERT_EQ(uploadedFiles.size(), 1u);
  const std::string& archive = uploadedFiles.begin()->second;
  int64_t shellCode = 0;
  uint32_t zipSize = 0;
  bool flag = true;
  EXPECT_EQ(Field(content, "code"), "ra_execute_success_done");
  EXPECT_EQ(Field(content, "stdout"), "out");
  EXPECT_EQ(Field(content, "stderr"), "err");
  EXPECT_EQ(Field(content, "shell"), "bash");
  EXPECT_EQ(Field(content, "cwd"), ResponseActions::WorkDirectory());
  EXPECT_EQ(Field(content, "output_file_id"), uploadedFiles.begin()->first);
  EXPECT_EQ(content.GetS64("shell_code", shellCode), 0);
  EXPECT_EQ(shellCode, 3);
  EXPECT_EQ(content.GetU32("zip_size", zipSize), 0);
  EXPECT_EQ(zipSize, archive.size());
  for (const char* key : {"stdout_truncated", "stderr_truncated", "output_file_stdout_truncated",
                          "output_file_stderr_truncated"}) {
    flag = true;
    EXPECT_EQ(content.GetBool(key, flag), 0) << key;
    EXPECT_FALSE(flag) << key;
  }
  EXPECT_EQ(Field(responses[0], "error.message"), "");

  Value::Map description;
  ASSERT_EQ(description.ParseJson(server.Seen().front().body, false), 0);
  EXPECT_EQ(Field(description, "src"), "endpoint");
  EXPECT_EQ(Field(description, "action_id"), "golden");
  EXPECT_EQ(Field(description, "agent_id"), "agent-7");
  EXPECT_EQ(Field(description, "host.hostname"), "host-3");
  EXPECT_EQ(Field(description, "file.name"), "upload.zip");
  EXPECT_EQ(Field(description, "file.compression"), "deflate");
  EXPECT_EQ(Field(description, "file.attributes[1]"), "compressed");
  EXPECT_EQ(Field(description, "file.hash.sha256"), FileApiServer::Hex(FileApiServer::Sha256Raw(archive)));
  EXPECT_EQ(Field(description, "contents[0].file_name"), "stdout");
  EXPECT_EQ(Field(description, "contents[1].file_name"), "stderr");
  uint64_t entrySize = 0;
  EXPECT_EQ(description.GetAtPath("contents[1].size", entrySize), 0);
  EXPECT_EQ(entrySize, 3u);
  const std::string saved = files.Put("golden.zip", archive);
  EXPECT_EQ(UnzipEntry(saved, "upload.info"),
            "action.id: golden\nexecute --command \"" + line + "\" --timeout 20 --comment \"why\"");
  EXPECT_TRUE(std::filesystem::is_empty(TypeDirectory()));
}

// The component's threads carry actions to their answers; a stop while a command runs answers
// nothing and leaves it stored, and the next start answers it as interrupted.
TEST_F(ExecuteTest, TheThreadsCarryActionsAndAStopKeepsWhatRuns) {
  FileApiServer server(64);
  UseServer(server);
  ResponseActions::Shared& shared = ResponseActions::State();
  const auto start = [&shared] {
    ASSERT_EQ(shared.workers[ResponseActions::ExecuteProcessWorker].Start(
                  &ExecuteResponseAction::ProcessThreadBody, nullptr),
              0);
    ASSERT_EQ(shared.workers[ResponseActions::ExecuteUploadWorker].Start(
                  &ExecuteResponseAction::UploadThreadBody, nullptr),
              0);
  };
  start();
  for (int i = 0; i < 3; ++i) Handle("threaded-" + std::to_string(i), "echo " + std::to_string(i));
  ASSERT_TRUE(ExecuteWaitFor([this] { return Responses().size() == 3; }));
  for (const auto& response : Responses()) EXPECT_EQ(CodeOf(response), "ra_execute_success_done");
  EXPECT_EQ(server.Files().size(), 3u);

  Handle("cut-short", "echo started > started; sleep 3");
  ASSERT_TRUE(ExecuteWaitFor([] {
    return std::filesystem::exists(ResponseActions::WorkDirectory() + "/started");
  }));
  ResponseActions::ResetStateForTest();
  EXPECT_EQ(Responses().size(), 3u);
  EXPECT_EQ(ExecuteResponseAction::JobCount(), 0u);
  const std::vector<std::string> left = ExecuteFolderNames(TypeDirectory());
  ASSERT_EQ(left, (std::vector<std::string>{"cut-short"}));

  ExecuteResponseAction::ResetForTest();
  ResponseActions::State().timings.roundWaitMs = 5;
  ResponseActions::State().timings.agentIdWaitMs = 1;
  UseServer(server);
  start();
  ASSERT_TRUE(ExecuteWaitFor([this] { return Responses().size() == 4; }));
  EXPECT_EQ(CodeOf(Responses().back()), "ra_execute_error_processing-interrupted");
  // The answer goes out before its folder is removed.
  EXPECT_TRUE(ExecuteWaitFor([] { return std::filesystem::is_empty(TypeDirectory()); }));
}

}  // namespace
