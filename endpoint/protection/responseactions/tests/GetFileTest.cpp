#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "AgentGlobals.h"
#include "GetFileResponseAction.h"
#include "Hash.h"
#include "InstallPaths.h"
#include "ResponseActionsCommon.h"
#include "ResponseActionsState.h"
#include "TransactionStore.h"
#include "Value.h"
#include "support/FileApiServer.h"
#include "support/LogCapture.h"
#include "support/ResponseActionsFixture.h"
#include "support/ScratchDir.h"
#include "support/UnzipEntry.h"

namespace {

using GetFileResponseAction::GetFileTransaction;

constexpr int64_t kGetFileReceived = 1765000000;

std::vector<std::string> GetFileUnzipNames(const std::string& archive) {
  const std::string command = "unzip -Z1 '" + archive + "' 2>/dev/null";
  std::vector<std::string> names;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[1024];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::string name(line);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    names.push_back(name);
  }
  pclose(pipe);
  return names;
}

bool GetFileLogHas(const LogCapture& log, const std::string& part) {
  for (const std::string& line : log.Lines())
    if (line.find(part) != std::string::npos) return true;
  return false;
}

std::string GetFileSha256Hex(const std::string& data) {
  DigestSet digests;
  Hash::ComputeDigests(data.data(), data.size(), digests, false, false, true);
  return digests.sha256;
}

class GetFileTest : public ResponseActionsFixture {
 protected:
  void SetUp() override {
    ResponseActionsFixture::SetUp();
    GetFileResponseAction::ResetForTest();
    ResponseActions::State().timings.uploadWaitMs = 5;
    ResponseActions::State().timings.uploadTestModeWaitMs = 5;
  }
  void TearDown() override {
    GetFileResponseAction::ResetForTest();
    ResponseActionsFixture::TearDown();
  }

  void Handle(const std::string& id, const std::string& path, bool valid = true) {
    GetFileResponseAction::Handle("get-file", "why", id, kGetFileReceived, path, valid);
  }

  // A stored state-2 transaction of its own directory for path.
  std::unique_ptr<GetFileTransaction> Stored(const std::string& path) {
    auto transaction = std::make_unique<GetFileTransaction>();
    std::string type;
    EXPECT_EQ(ResponseActions::MakeTypeDirectory("get-file", type), 0);
    const std::string id = "get-" + std::to_string(++made_);
    EXPECT_EQ(ResponseActions::MakeTransactionDirectory("get-file", type, id, false,
                                                        transaction->directory),
              0);
    transaction->state = 2;
    transaction->actionId = id;
    transaction->path = path;
    transaction->comment = "x";
    transaction->startedAt = "2026-12-16T09:00:00Z";
    EXPECT_EQ(ResponseActions::SaveState(*transaction), 0);
    return transaction;
  }

  static std::string Zip(const GetFileTransaction& transaction) {
    return transaction.directory + "/upload.zip";
  }

  ScratchDir files;
  size_t made_ = 0;
};

// The archive writer: entries named by their path's last component, an old archive replaced,
// lists of different lengths refused with the archive left alone, the password a setting.
TEST_F(GetFileTest, ZipFilesReplacesTheArchiveUnderThePasswordSetting) {
  const std::string archive = files / "out.zip";
  const std::string one = files.Put("one", "first");
  const std::string two = files.Put("two", "second");
  ASSERT_EQ(ResponseActionsCommon::ZipFiles(archive, {one}, {"old/name"}), 0);
  EXPECT_EQ(GetFileUnzipNames(archive), (std::vector<std::string>{"name"}));
  EXPECT_EQ(ResponseActionsCommon::ZipFiles(archive, {one, two}, {"a"}), -2);
  EXPECT_EQ(GetFileUnzipNames(archive), (std::vector<std::string>{"name"}));
  {
    std::lock_guard locked(ResponseActions::State().settingsMutex);
    ResponseActions::State().settings.archivePassword = "other";
  }
  ASSERT_EQ(ResponseActionsCommon::ZipFiles(archive, {one, two}, {"x/first.txt", "second"}), 0);
  EXPECT_EQ(GetFileUnzipNames(archive), (std::vector<std::string>{"first.txt", "second"}));
  EXPECT_EQ(UnzipEntry(archive, "second", "other"), "second");
  // ZipCrypto checks a password by one byte of its header, so one wrong password in 256 passes
  // that check and unzip prints garbage: what matters is that it never prints the content.
  EXPECT_NE(UnzipEntry(archive, "second"), "second");
  EXPECT_NE(ResponseActionsCommon::ZipFiles(archive, {files / "none"}, {"none"}), 0);
}

// What the admission answers at once; an accepted action is stored and answered later.
TEST_F(GetFileTest, AdmissionChecksThePathBeforeStoring) {
  ResponseActions::State().getFileMaxBytes.store(1000);
  const std::string fifo = files / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(files / "folder");
  struct Case {
    const char* name;
    std::string path;
    bool valid;
    std::string code;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"relative", "etc/passwd", true, "ra_get-file_error_invalid-input"},
      {"invalid parameters", files.Put("a", "a"), false, "ra_get-file_error_invalid-input"},
      {"missing", files / "none", true, "ra_get-file_error_not-found"},
      {"folder", files / "folder", true, "ra_get-file_error_is-directory"},
      {"pipe", fifo, true, "ra_get-file_error_too-big"},
      {"one byte over", files.Put("big", std::string(1001, 'b')), true, "ra_get-file_error_too-big"},
      {"at the limit", files.Put("limit", std::string(1000, 'l')), true, ""},
      {"empty", files.Put("empty", ""), true, ""},
  };
  size_t accepted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Responses().size();
    Handle(std::string("id-") + c.name[0] + std::to_string(accepted), c.path, c.valid);
    const auto responses = Responses();
    if (c.code.empty()) {
      ++accepted;
      EXPECT_EQ(responses.size(), before);
      EXPECT_EQ(GetFileResponseAction::PendingCount(), accepted);
    } else {
      ASSERT_EQ(responses.size(), before + 1);
      EXPECT_EQ(CodeOf(responses.back()), c.code);
      EXPECT_EQ(GetFileResponseAction::PendingCount(), accepted);
    }
  }
  // The accepted ones wait in state 2 on disk.
  std::string type;
  ASSERT_EQ(ResponseActions::MakeTypeDirectory("get-file", type), 0);
  size_t stored = 0;
  for (const auto& entry : std::filesystem::directory_iterator(type)) {
    Value::Map map;
    ASSERT_EQ(ResponseActions::LoadStateFile(entry.path().string(), map), 0);
    uint32_t state = 0;
    map.GetU32("state", state);
    EXPECT_EQ(state, 2u);
    ++stored;
  }
  EXPECT_EQ(stored, accepted);
}

TEST_F(GetFileTest, TheEleventhInFlightIsRefused) {
  const std::string path = files.Put("f", "content");
  for (int i = 0; i < 10; ++i) Handle("in-flight-" + std::to_string(i), path);
  EXPECT_TRUE(Responses().empty());
  Handle("eleventh", path);
  const auto responses = Responses();
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(CodeOf(responses[0]), "ra_get-file_error_disk-quota");
  EXPECT_EQ(GetFileResponseAction::PendingCount(), 10u);
}

// The archive holds the file under the requested name and the description text; unzip opens
// both with the password and nothing without it.
TEST_F(GetFileTest, TheArchiveHoldsTheFileAndItsDescription) {
  const std::string content = "hosts content\n127.0.0.1 localhost\n";
  const std::string path = files.Put("hosts.txt", content, 0640);
  auto transaction = Stored(path);
  transaction->actionId = "abc";
  ASSERT_EQ(GetFileResponseAction::ProcessFile(*transaction), 0);
  EXPECT_EQ(GetFileUnzipNames(Zip(*transaction)),
            (std::vector<std::string>{"hosts.txt", "upload.info"}));
  EXPECT_EQ(UnzipEntry(Zip(*transaction), "hosts.txt"), content);
  EXPECT_EQ(UnzipEntry(Zip(*transaction), "upload.info"),
            "action.id: abc\nget-file --path \"" + path + "\" --comment \"x\"");
  EXPECT_EQ(UnzipEntry(Zip(*transaction), "hosts.txt", "wrong"), "");
  // Only the archive and the state stay in the folder.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(transaction->directory))
    left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"state.json", "upload.zip"}));

  const auto& p = transaction->properties;
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(p.sha256, GetFileSha256Hex(content));
  EXPECT_EQ(p.size, content.size());
  EXPECT_EQ(p.fileName, "hosts.txt");
  EXPECT_EQ(p.fileExtension, ".txt");
  EXPECT_EQ(p.directory, files.Path());
  EXPECT_EQ(p.type, "file");
  EXPECT_EQ(p.targetPath, "");
  EXPECT_EQ(p.mode, "0640");
  EXPECT_EQ(p.inode, static_cast<int64_t>(info.st_ino));
  EXPECT_EQ(p.uid, static_cast<int64_t>(getuid()));
  EXPECT_EQ(p.created, "1970-01-01 00:00:00.000000000Z");
  EXPECT_EQ(p.mtime.size(), p.created.size());
  EXPECT_FALSE(p.mountpoint.empty());
  EXPECT_EQ(transaction->state, 3u);
  DigestSet zipDigests;
  ASSERT_EQ(Hash::HashFile(Zip(*transaction), zipDigests, false, false, true), 0);
  EXPECT_EQ(transaction->zipSha256, zipDigests.sha256);
  EXPECT_EQ(transaction->zipSize, std::filesystem::file_size(Zip(*transaction)));
  // State 3 is on disk with everything a resume needs.
  Value::Map stored;
  ASSERT_EQ(ResponseActions::LoadStateFile(transaction->directory, stored), 0);
  GetFileTransaction reread;
  ASSERT_EQ(reread.FromMap(stored), 0);
  EXPECT_EQ(reread.state, 3u);
  EXPECT_EQ(reread.zipSha256, transaction->zipSha256);
  EXPECT_EQ(reread.properties.sha256, p.sha256);
  EXPECT_EQ(reread.properties.mode, "0640");
}

// Links: each content resolves against the folder of its own link; the chain is bounded.
TEST_F(GetFileTest, LinksAreFollowedFromTheirOwnFolder) {
  std::filesystem::create_directories(files / "a");
  std::filesystem::create_directories(files / "b");
  const std::string target = files.Put("b/file", "target bytes", 0600);
  std::filesystem::create_symlink(target, files / "a/absolute");
  std::filesystem::create_symlink("../b/file", files / "a/relative");
  std::filesystem::create_symlink("relative", files / "a/hop");
  std::filesystem::create_symlink("loop2", files / "a/loop1");
  std::filesystem::create_symlink("loop1", files / "a/loop2");
  std::string previous = target;
  for (uint32_t i = 1; i <= GetFileResponseAction::kMaxLinksFollowed + 1; ++i) {
    const std::string link = files / ("a/chain" + std::to_string(i));
    std::filesystem::create_symlink(previous, link);
    previous = link;
  }
  const std::string chain40 =
      files / ("a/chain" + std::to_string(GetFileResponseAction::kMaxLinksFollowed));
  const std::string chain41 =
      files / ("a/chain" + std::to_string(GetFileResponseAction::kMaxLinksFollowed + 1));
  struct stat info {};
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  struct Case {
    std::string link;
    bool sent;
  };
  for (const Case& c : {Case{files / "a/absolute", true}, Case{files / "a/relative", true},
                        Case{files / "a/hop", true}, Case{chain40, true}, Case{chain41, false},
                        Case{files / "a/loop1", false}}) {
    SCOPED_TRACE(c.link);
    auto transaction = Stored(c.link);
    const int32_t status = GetFileResponseAction::ProcessFile(*transaction);
    if (!c.sent) {
      EXPECT_NE(status, 0);
      EXPECT_FALSE(std::filesystem::exists(Zip(*transaction)));
      continue;
    }
    ASSERT_EQ(status, 0);
    const auto& p = transaction->properties;
    EXPECT_EQ(p.type, "symlink");
    EXPECT_EQ(std::filesystem::canonical(p.targetPath), std::filesystem::canonical(target));
    EXPECT_EQ(p.inode, static_cast<int64_t>(info.st_ino));
    EXPECT_EQ(p.mode, "0600");
    EXPECT_EQ(p.sha256, GetFileSha256Hex("target bytes"));
    const std::string entry = std::filesystem::path(c.link).filename().string();
    EXPECT_EQ(UnzipEntry(Zip(*transaction), entry), "target bytes");
  }
}

// What is sent is what was read once: a file that became a pipe or a link to a device, or grew
// past the limit after its admission, is refused, not sent in part.
TEST_F(GetFileTest, TheFileIsReadAsOneSnapshotWithinTheLimit) {
  ResponseActions::State().getFileMaxBytes.store(100);
  const std::string grown = files.Put("grown", std::string(101, 'g'));
  const std::string swapped = files / "swapped";
  ASSERT_EQ(mkfifo(swapped.c_str(), 0600), 0);
  const std::string device = files / "device";
  std::filesystem::create_symlink("/dev/zero", device);
  for (const std::string& path : {grown, swapped, device}) {
    SCOPED_TRACE(path);
    auto transaction = Stored(path);
    LogCapture log;
    EXPECT_NE(GetFileResponseAction::ProcessFile(*transaction), 0);
    EXPECT_FALSE(std::filesystem::exists(Zip(*transaction)));
    EXPECT_FALSE(std::filesystem::exists(transaction->directory + "/upload.copy"));
    EXPECT_TRUE(GetFileLogHas(log, "Processing file " + path + " failed: "));
  }
}

// Without a running quarantine manager a file in a quarantine folder goes as it lies.
TEST_F(GetFileTest, WithoutAQuarantineManagerTheFileIsSentUnchanged) {
  std::filesystem::create_directories(files / ".nquarantine");
  const std::string path = files.Put(".nquarantine/0123abcd", "stored form");
  auto transaction = Stored(path);
  LogCapture log;
  ASSERT_EQ(GetFileResponseAction::ProcessFile(*transaction), 0);
  EXPECT_TRUE(GetFileLogHas(log, "from quarantine " + path + " failed: Object is not initialized"));
  EXPECT_EQ(UnzipEntry(Zip(*transaction), "0123abcd"), "stored form");
  EXPECT_EQ(transaction->properties.sha256, GetFileSha256Hex("stored form"));
}

// Admitted, processed, uploaded, answered once with the properties; the folder is gone.
TEST_F(GetFileTest, AnActionEndsInOneResponseWithTheFileProperties) {
  FileApiServer server(64);
  UseServer(server);
  AgentGlobals::Instance().HostName.Set(std::string("host-9"));
  const std::string content(300, 'q');
  const std::string path = files.Put("report.log", content);
  Handle("end-to-end", path);
  EXPECT_TRUE(GetFileResponseAction::ProcessNext());
  EXPECT_EQ(GetFileResponseAction::PendingCount(), 0u);
  EXPECT_EQ(GetFileResponseAction::UploadCount(), 1u);
  EXPECT_TRUE(GetFileResponseAction::UploadNext());
  EXPECT_EQ(GetFileResponseAction::UploadCount(), 0u);

  const auto responses = Responses();
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(CodeOf(responses[0]), "ra_get-file_success_done");
  Value::Map output;
  ASSERT_EQ(responses[0].GetAtPath("EndpointActions.data.output.content", output), 0);
  uint32_t zipSize = 0;
  EXPECT_EQ(output.GetU32("zip_size", zipSize), 0);
  Value::Map properties;
  ASSERT_EQ(output.GetMapFromArray("contents", 0, properties), 0);
  std::vector<std::string> keys;
  properties.GetKeys(keys);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"accessed", "created", "directory", "file_extension",
                                            "file_name", "gid", "inode", "mode", "mountpoint",
                                            "mtime", "path", "sha256", "size", "target_path",
                                            "type", "uid"}));
  EXPECT_EQ(Field(properties, "sha256"), GetFileSha256Hex(content));
  EXPECT_EQ(Field(properties, "path"), path);

  // The server got the archive the response describes, and the description first.
  const auto uploaded = server.Files();
  ASSERT_EQ(uploaded.size(), 1u);
  EXPECT_EQ(uploaded.begin()->second.size(), zipSize);
  Value::Map description;
  ASSERT_EQ(description.ParseJson(server.Seen().front().body, false), 0);
  EXPECT_EQ(Field(description, "src"), "endpoint");
  EXPECT_EQ(Field(description, "action_id"), "end-to-end");
  EXPECT_EQ(Field(description, "agent_id"), "agent-7");
  EXPECT_EQ(Field(description, "host.hostname"), "host-9");
  EXPECT_EQ(Field(description, "file.name"), "upload.zip");
  EXPECT_EQ(Field(description, "file.hash.sha256"), GetFileSha256Hex(uploaded.begin()->second));
  EXPECT_EQ(Field(description, "contents[0].sha256"), GetFileSha256Hex(content));
  std::string type;
  ASSERT_EQ(ResponseActions::MakeTypeDirectory("get-file", type), 0);
  EXPECT_TRUE(std::filesystem::is_empty(type));
  AgentGlobals::Instance().HostName.Set(std::string());
}

// Failures after the admission: processing gives -277, the upload its own status.
TEST_F(GetFileTest, LaterFailuresAnswerWithTheirCodes) {
  FileApiServer server(64, [](const HttpSeen&, size_t) -> HttpReply { return {401, "{}", ""}; });
  UseServer(server);
  const std::string vanishing = files.Put("vanishing", "v");
  Handle("processing", vanishing);
  ASSERT_EQ(unlink(vanishing.c_str()), 0);
  EXPECT_TRUE(GetFileResponseAction::ProcessNext());
  Handle("refused", files.Put("kept", "k"));
  EXPECT_TRUE(GetFileResponseAction::ProcessNext());
  EXPECT_TRUE(GetFileResponseAction::UploadNext());
  const auto responses = Responses();
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(CodeOf(responses[0]), "ra_get-file_error_processing");
  EXPECT_EQ(CodeOf(responses[1]), "ra_get-file_error_not-permitted");
  EXPECT_EQ(Field(responses[1], "EndpointActions.data.output.content.contents[0].file_name"), "kept");
  std::string type;
  ASSERT_EQ(ResponseActions::MakeTypeDirectory("get-file", type), 0);
  EXPECT_TRUE(std::filesystem::is_empty(type));
}

// A restart: waiting ones are processed again, packed ones uploaded, unreadable ones removed
// without an answer; a stop during the upload keeps the transaction.
TEST_F(GetFileTest, StoredTransactionsResumeWhereTheyStood) {
  auto waiting = Stored(files.Put("w", "w"));
  auto packed = Stored(files.Put("p", "p"));
  ASSERT_EQ(GetFileResponseAction::ProcessFile(*packed), 0);
  auto broken = Stored(files.Put("b", "b"));
  broken->state = 3;  // a packed state without its archive facts
  ASSERT_EQ(ResponseActions::SaveState(*broken), 0);
  ASSERT_EQ(GetFileResponseAction::ResumeTransactions(), 0);
  EXPECT_EQ(GetFileResponseAction::PendingCount(), 1u);
  EXPECT_EQ(GetFileResponseAction::UploadCount(), 1u);
  EXPECT_TRUE(std::filesystem::exists(waiting->directory));
  EXPECT_TRUE(std::filesystem::exists(packed->directory));
  EXPECT_FALSE(std::filesystem::exists(broken->directory));
  EXPECT_TRUE(Responses().empty());

  FileApiServer server(64);
  UseServer(server);
  ResponseActions::State().stopFlag.store(true);
  EXPECT_FALSE(GetFileResponseAction::UploadNext());
  EXPECT_TRUE(std::filesystem::exists(packed->directory));
  EXPECT_EQ(GetFileResponseAction::UploadCount(), 1u);
  EXPECT_TRUE(Responses().empty());
}

// The component's two threads carry an action from its admission to its answer.
TEST_F(GetFileTest, TheThreadsCarryAnActionToItsAnswer) {
  FileApiServer server(64);
  UseServer(server);
  ResponseActions::Shared& shared = ResponseActions::State();
  ASSERT_EQ(shared.workers[ResponseActions::GetFileProcessWorker].Start(
                &GetFileResponseAction::ProcessThreadBody, nullptr),
            0);
  ASSERT_EQ(shared.workers[ResponseActions::GetFileUploadWorker].Start(
                &GetFileResponseAction::UploadThreadBody, nullptr),
            0);
  for (int i = 0; i < 3; ++i)
    Handle("threaded-" + std::to_string(i), files.Put("t" + std::to_string(i), std::string(200, 't')));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Responses().size() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto responses = Responses();
  ASSERT_EQ(responses.size(), 3u);
  for (const auto& response : responses) EXPECT_EQ(CodeOf(response), "ra_get-file_success_done");
  EXPECT_EQ(server.Files().size(), 3u);
}

}  // namespace
