#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "Mutex.h"
#include "PolicyResponseActions.h"
#include "ResponseActions.h"
#include "ResponseActionsState.h"
#include "ScanResponseAction.h"
#include "Value.h"
#include "support/ResponseActionsFixture.h"

namespace {

constexpr uint64_t kNfsMagic = 0x6969;

// Files below a folder named "nfs" lie on an NFS mount; the rest on ext4.
StatusCode InjectedFileSystem(const std::string& path, uint64_t& type) {
  type = path.find("/nfs/") != std::string::npos ? kNfsMagic : 0xEF53;
  return StatusCode::Success;
}

class ScanResponseActionTest : public ResponseActionsFixture {
 protected:
  void SetUp() override {
    ResponseActionsFixture::SetUp();
    ScanResponseAction::ResetForTest();
    Install(true);
    tree = root / "tree";
    std::filesystem::create_directories(tree + "/nfs");
    root.Put("tree/ext4.txt", "a");
    root.Put("tree/nfs/remote.txt", "b");
    std::filesystem::create_symlink(tree + "/ext4.txt", tree + "/link.txt");
  }
  void TearDown() override {
    ResponseActions::Stop();
    ScanResponseAction::ResetForTest();
    ResponseActionsFixture::TearDown();
  }
  void Install(bool detection, std::function<void(const std::string&)> onScan = nullptr) {
    ScanResponseAction::Hooks hooks;
    hooks.productionDetection = [detection] { return detection; };
    hooks.fileSystemType = &InjectedFileSystem;
    hooks.scanFile = [this, onScan](const std::string& path) {
      {
        ScopedLock locked(mutex);
        scanned.push_back(path);
      }
      if (onScan) onScan(path);
    };
    ScanResponseAction::SetHooks(std::move(hooks));
  }
  void Order(const std::string& id, const std::string& path, int64_t received = 1700000000,
             const std::string& command = "scan", bool valid = true) {
    EXPECT_EQ(ScanResponseAction::Handle(command, "scan it", id, received, path, valid), StatusCode::Success);
  }
  std::vector<std::string> Scanned() {
    ScopedLock locked(mutex);
    return scanned;
  }
  std::vector<std::string> Codes() {
    std::vector<std::string> codes;
    for (const Value::Map& document : Responses()) codes.push_back(CodeOf(document));
    return codes;
  }
  std::string ScanDirectory() const { return root / "state/scan"; }

  std::string tree;
  Mutex mutex;
  std::vector<std::string> scanned;
};

TEST_F(ScanResponseActionTest, RefusedOrdersAreAnsweredAtOnce) {
  struct Case {
    const char* name;
    std::string path;
    bool detection;
    std::string command;
    bool valid;
    const char* code;
  };
  const Case cases[] = {
      {"invalid", tree, true, "scan", false, "ra_scan_error_invalid-input"},
      {"other command", tree, true, "scans", true, "ra_scans_error_failure"},
      {"relative", "tree", true, "scan", true, "ra_scan_error_invalid-input"},
      {"missing", tree + "/none", true, "scan", true, "ra_scan_error_not-found"},
      {"detection off", tree, false, "scan", true, "ra_scan_error_failure"},
      {"unsafe id", tree, true, "scan", true, "ra_scan_error_invalid-input"},
  };
  for (const Case& c : cases) {
    Install(c.detection);
    Order(std::string(c.name) == "unsafe id" ? "../escape" : c.name, c.path, 1700000000, c.command, c.valid);
  }
  const std::vector<Value::Map> documents = Responses();
  ASSERT_EQ(documents.size(), std::size(cases));
  for (size_t i = 0; i < documents.size(); ++i) {
    EXPECT_EQ(CodeOf(documents[i]), cases[i].code) << cases[i].name;
    EXPECT_EQ(Field(documents[i], "error.message"), "Action failed. Check Zivededi logs for details");
  }
  EXPECT_EQ(ScanResponseAction::QueuedCount(), 0u);
  EXPECT_FALSE(std::filesystem::exists(root / "state/escape"));
}

TEST_F(ScanResponseActionTest, QueueHoldsTenAndTheSameIdTwice) {
  for (int i = 0; i < 9; ++i) Order("scan-" + std::to_string(i), tree);
  Order("twice", tree);
  EXPECT_EQ(ScanResponseAction::QueuedCount(), 10u);
  Order("eleventh", tree);
  EXPECT_EQ(Codes(), std::vector<std::string>{"ra_scan_error_queue-quota"});
  EXPECT_TRUE(std::filesystem::exists(ScanDirectory() + "/scan-0/state.json"));

  ASSERT_TRUE(ScanResponseAction::RunNextScan());
  Order("twice", tree);
  EXPECT_TRUE(std::filesystem::is_directory(ScanDirectory() + "/twice-1"));
  ASSERT_TRUE(ScanResponseAction::RunNextScan());
  Order("twice", tree);
  EXPECT_EQ(Codes().back(), "ra_scan_error_failure") << "a third order with the id is refused";
}

TEST_F(ScanResponseActionTest, WalkPassesOnlyLocalRegularFilesAndALoneFileWhatever) {
  Order("tree", tree);
  Order("lone", tree + "/nfs/remote.txt");
  ASSERT_TRUE(ScanResponseAction::RunNextScan());
  EXPECT_EQ(Scanned(), std::vector<std::string>{tree + "/ext4.txt"});
  ASSERT_TRUE(ScanResponseAction::RunNextScan());
  EXPECT_EQ(Scanned().back(), tree + "/nfs/remote.txt");
  EXPECT_FALSE(ScanResponseAction::RunNextScan());
  EXPECT_EQ(Codes(), (std::vector<std::string>{"ra_scan_success_done", "ra_scan_success_done"}));
  const std::vector<Value::Map> documents = Responses();
  EXPECT_FALSE(documents[0].Contains("error"));
  EXPECT_EQ(Field(documents[0], "EndpointActions.data.comment"), "scan it");
  EXPECT_TRUE(std::filesystem::is_empty(ScanDirectory())) << "answered scans leave no directory";
}

TEST_F(ScanResponseActionTest, RestartAnswersOnlyTheScanCutMidWalkAndResumesTheRestInOrder) {
  Install(true, [](const std::string&) { ResponseActions::State().stopFlag.store(true); });
  Order("cut", tree, 1700000000);
  Order("later", tree, 1700000300);
  Order("earlier", tree, 1700000100);
  std::filesystem::create_directory(ScanDirectory() + "/corrupt");
  std::ofstream(ScanDirectory() + "/corrupt/state.json") << "{\"version\":1,";
  root.Put("state/scan/stray", "x");
  EXPECT_FALSE(ScanResponseAction::RunNextScan()) << "the stop cut the walk";
  EXPECT_TRUE(Codes().empty());

  // The agent starts again.
  ScanResponseAction::ResetForTest();
  ResponseActions::ResetStateForTest();
  Install(true);
  ASSERT_EQ(ScanResponseAction::ResumeTransactions(), StatusCode::Success);
  EXPECT_EQ(Codes(), std::vector<std::string>{"ra_scan_error_processing-interrupted"});
  EXPECT_EQ(Field(Responses()[0], "EndpointActions.action_id"), "cut");
  EXPECT_FALSE(std::filesystem::exists(ScanDirectory() + "/cut"));
  EXPECT_FALSE(std::filesystem::exists(ScanDirectory() + "/corrupt"));
  EXPECT_TRUE(std::filesystem::exists(ScanDirectory() + "/stray"));
  ASSERT_EQ(ScanResponseAction::QueuedCount(), 2u);
  ASSERT_TRUE(ScanResponseAction::RunNextScan());
  ASSERT_TRUE(ScanResponseAction::RunNextScan());
  const std::vector<Value::Map> documents = Responses();
  ASSERT_EQ(documents.size(), 3u);
  EXPECT_EQ(Field(documents[1], "EndpointActions.action_id"), "earlier");
  EXPECT_EQ(Field(documents[2], "EndpointActions.action_id"), "later");
  EXPECT_EQ(CodeOf(documents[2]), "ra_scan_success_done");
  EXPECT_EQ(Responses().size(), 3u) << "the corrupt one got no answer";
}

// An order that comes before the worker starts is stored and queued; the worker's resume finds
// its folder and must not queue it a second time.
TEST_F(ScanResponseActionTest, AnOrderAdmittedBeforeTheWorkerStartsIsScannedOnce) {
  Order("early", tree);
  ASSERT_EQ(ScanResponseAction::QueuedCount(), 1u);
  ASSERT_EQ(ScanResponseAction::ResumeTransactions(), StatusCode::Success);
  EXPECT_EQ(ScanResponseAction::QueuedCount(), 1u);
  ASSERT_TRUE(ScanResponseAction::RunNextScan());
  EXPECT_FALSE(ScanResponseAction::RunNextScan());
  EXPECT_EQ(Codes(), std::vector<std::string>{"ra_scan_success_done"});
}

// Actions arrive on the channel's thread while the scan worker walks; then the component stops.
TEST_F(ScanResponseActionTest, OrdersWhileTheWorkerWalksAndAStop) {
  std::filesystem::create_directory(tree + "/many");
  for (int i = 0; i < 40; ++i) root.Put("tree/many/f" + std::to_string(i), "x");
  std::atomic<int> walked{0};
  Install(true, [&walked](const std::string&) {
    ++walked;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  Value::Map response;
  ASSERT_EQ(ResponseActions::Configure(std::make_shared<PolicyResponseActions>(), ArtifactMap{}, response),
            StatusCode::Success);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; i < 30 && std::chrono::steady_clock::now() < deadline; ++i) {
    Order("walk-" + std::to_string(i), tree);
    ResponseActions::OnAgentConnection(i);
  }
  // Into the second scan's walk.
  while (walked.load() < 60 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ResponseActions::Stop();
  EXPECT_EQ(ResponseActions::State().workers[ResponseActions::ScanWorker].GetState(), Thread::Joined);
  EXPECT_GE(walked.load(), 60);
  // Every order was either answered or is still stored for the next start.
  size_t stored = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ScanDirectory())) stored += entry.is_directory();
  EXPECT_EQ(Responses().size() + stored, 30u);
}

}  // namespace
