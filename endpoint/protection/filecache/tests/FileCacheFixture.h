#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "FileCache.h"
#include "support/ScratchDir.h"

// cache.db in a fresh owner-only folder of its own; stopped at the end.
class FileCacheFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    FileCache::GetSettings().stateDirectory = state_.Path();
    db_ = FileCache::DatabasePath();
  }
  void TearDown() override {
    FileCache::Stop();
    FileCache::GetSettings().stateDirectory.clear();
  }

  std::shared_ptr<Database> Current() {
    ReadLocked locked(FileCache::State().lock);
    return FileCache::State().current;
  }

  // A row made now is later, in whole seconds, than the file's last change only once the
  // clock has passed that second.
  static void WaitPastChangeSecond(const std::string& path) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (time(nullptr) <= st.st_ctime && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GT(time(nullptr), st.st_ctime);
  }

  ScratchDir state_;
  ScratchDir files_;
  std::string db_;
};
