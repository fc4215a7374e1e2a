#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "InstallPaths.h"
#include "support/LogCapture.h"
#include "VaultConfig.h"
#include "support/FakePeer.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kSealPolicy = R"({"revision":"5"})";
constexpr const char* kUpgrading = R"({"state":"upgrading"})";
constexpr const char* kUnenrolled = R"({"state":"unenrolled"})";

// The vault's own files, with writes that can be made to fail.
class SwitchableStore : public VaultStore {
 public:
  explicit SwitchableStore(const std::string& directory) : files_(directory) {}
  StatusCode HasKey(const std::string& key, bool& present) override { return files_.HasKey(key, present); }
  StatusCode ReadKey(const std::string& key, std::string& value, std::string& time) override {
    return files_.ReadKey(key, value, time);
  }
  StatusCode WriteKey(const std::string& key, const std::string& value) override {
    if (failWrites) return failure;
    return files_.WriteKey(key, value);
  }
  bool failWrites = false;
  StatusCode failure = StatusCode::IoError;

 private:
  VaultLibStore files_;
};

class VaultSealTest : public testing::Test {
 protected:
  void SetUp() override {
    InstallLib::SetInstallRoot(root_.Path());
    store_ = std::make_shared<SwitchableStore>(root_.Path() + "/vault");
    vault().SetStore(store_);
    vault().SetSealTimeout(150ms);
    ASSERT_EQ(vault().WriteConfig(kSealPolicy), 0);
  }
  void TearDown() override {
    vault().SetStore(nullptr);
    InstallLib::SetInstallRoot("");
  }
  static VaultConfig& vault() { return VaultConfig::Instance(); }
  static bool Sealed() {
    std::lock_guard locked(vault().SealLock());
    return vault().CheckSealTimeout();
  }
  static std::string Stored() {
    std::string text, time;
    EXPECT_EQ(vault().ReadConfig(text, time), 0);
    return text;
  }

  TempDir root_;
  std::shared_ptr<SwitchableStore> store_;
};

TEST_F(VaultSealTest, ASealReplacesTheStoredTextAndRefusesWritesAndSecondSeals) {
  struct Case {
    const char* state;
    bool restoreAfterTimeout;
  };
  for (const Case& c : {Case{kUnenrolled, false}, Case{kUpgrading, true}}) {
    SetUp();
    ASSERT_EQ(vault().SealConfig(c.state, c.restoreAfterTimeout), 0) << c.state;
    EXPECT_TRUE(Sealed());
    EXPECT_EQ(Stored(), c.state);
    EXPECT_EQ(vault().WriteConfig(kSealPolicy), StatusCode::ReadOnly) << c.state;
    EXPECT_EQ(vault().SealConfig(kUnenrolled, false), StatusCode::ReadOnly) << c.state;
    EXPECT_EQ(Stored(), c.state) << "neither the write nor the second seal changed it";
  }
}

TEST_F(VaultSealTest, AnUpgradeSealComesOffOnceItsTimeOutAfterADisconnectionHasPassed) {
  ASSERT_EQ(vault().SealConfig(kUpgrading, true), 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(Sealed()) << "the time-out starts at the disconnection, not at the seal";

  vault().StartSealDeadline();
  std::this_thread::sleep_for(100ms);
  vault().StartSealDeadline();  // a second disconnection does not move the deadline
  EXPECT_FALSE(vault().TakeSealRestored());
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(Sealed());
  EXPECT_EQ(Stored(), kSealPolicy);
  EXPECT_TRUE(vault().TakeSealRestored());
  EXPECT_FALSE(vault().TakeSealRestored()) << "the mark is taken once";

  EXPECT_EQ(vault().WriteConfig(R"({"revision":"6"})"), 0);
  EXPECT_EQ(vault().SealConfig(kUpgrading, true), 0) << "a new seal is possible";
}

TEST_F(VaultSealTest, AnUnenrollSealHoldsAfterADisconnection) {
  ASSERT_EQ(vault().SealConfig(kUnenrolled, false), 0);
  vault().StartSealDeadline();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(Sealed());
  EXPECT_EQ(Stored(), kUnenrolled);
  EXPECT_FALSE(vault().TakeSealRestored());
}

TEST_F(VaultSealTest, ARestoreThatCannotWriteKeepsTheSealUntilItCan) {
  ASSERT_EQ(vault().SealConfig(kUpgrading, true), 0);
  vault().StartSealDeadline();
  std::this_thread::sleep_for(200ms);
  store_->failWrites = true;
  EXPECT_TRUE(Sealed());
  EXPECT_FALSE(vault().TakeSealRestored());
  store_->failWrites = false;
  EXPECT_FALSE(Sealed());
  EXPECT_EQ(Stored(), kSealPolicy);
  EXPECT_TRUE(vault().TakeSealRestored());
}

TEST_F(VaultSealTest, AFailedSealWriteLeavesTheConfigurationUnsealed) {
  store_->failWrites = true;
  EXPECT_EQ(vault().SealConfig(kUpgrading, true), StatusCode::IoError);
  store_->failWrites = false;
  EXPECT_FALSE(Sealed());
  EXPECT_EQ(Stored(), kSealPolicy);
}

TEST_F(VaultSealTest, SealingAFreshInstallKeepsTheDefaultConfigurationToRestore) {
  vault().SetStore(std::make_shared<SwitchableStore>(root_.Path() + "/fresh"));
  vault().SetSealTimeout(1ms);
  ASSERT_EQ(vault().SealConfig(kUpgrading, true), 0);
  vault().StartSealDeadline();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(Sealed());
  EXPECT_EQ(Stored(), VaultConfig::DefaultConfig());
}

TEST_F(VaultSealTest, TheDeadlineIsNineHundredSecondsOfTheMonotonicClockFromTheFirstArming) {
  vault().SetStore(store_);  // the default time-out again
  std::chrono::steady_clock::time_point now{std::chrono::hours(5)};
  vault().SetSealClock([&now] { return now; });
  ASSERT_EQ(vault().SealConfig(kUpgrading, true), 0);
  now += 3600s;
  EXPECT_TRUE(Sealed()) << "not armed before the disconnection";
  vault().StartSealDeadline();
  now += 899s;
  vault().StartSealDeadline();
  EXPECT_TRUE(Sealed());
  now += 1s;
  EXPECT_FALSE(Sealed());
  EXPECT_EQ(Stored(), kSealPolicy);

  // A new seal drops a restore nobody has taken yet.
  ASSERT_EQ(vault().SealConfig(kUnenrolled, false), 0);
  EXPECT_FALSE(vault().TakeSealRestored());
  vault().StartSealDeadline();
  now += 100000s;
  EXPECT_TRUE(Sealed());
}

TEST_F(VaultSealTest, ARestoreNamesAnUnavailableVault) {
  vault().SetStore(store_);
  std::chrono::steady_clock::time_point now{std::chrono::hours(5)};
  vault().SetSealClock([&now] { return now; });
  ASSERT_EQ(vault().SealConfig(kUpgrading, true), 0);
  vault().StartSealDeadline();
  now += 900s;
  struct Case {
    StatusCode failure;
    const char* logged;
  };
  for (const Case& c :
       {Case{StatusCode::InvalidState,
             "Zivededi config seal timeout, unable to restore saved config: vault unavailable"},
        Case{StatusCode::IoError, "Zivededi config seal timeout, unable to restore saved config"}}) {
    store_->failWrites = true;
    store_->failure = c.failure;
    LogCapture logs({LogError});
    EXPECT_TRUE(Sealed()) << c.logged;
    ASSERT_EQ(logs.Lines().size(), 1u) << c.logged;
    EXPECT_NE(logs.Lines()[0].find(c.logged), std::string::npos) << logs.Lines()[0];
    EXPECT_EQ(logs.Count("vault unavailable"), c.failure == StatusCode::InvalidState ? 1u : 0u);
  }
  store_->failWrites = false;
  EXPECT_FALSE(Sealed());
}

TEST_F(VaultSealTest, AnEmptyStoredTextIsSavedAsTheDefaultConfiguration) {
  ASSERT_EQ(vault().WriteConfig(""), 0);
  vault().SetSealTimeout(0s);
  ASSERT_EQ(vault().SealConfig(kUpgrading, true), 0);
  vault().StartSealDeadline();
  EXPECT_FALSE(Sealed());
  EXPECT_EQ(Stored(), VaultConfig::DefaultConfig());
}

}  // namespace
